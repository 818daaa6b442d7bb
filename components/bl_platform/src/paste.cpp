#include "bl_platform/paste.hpp"

#include <mutex>

#include <fmt/format.h>

#include "bl_platform/selection.hpp"
#include "support/image.hpp"

namespace bl_platform::paste {

namespace {

using selection::Clipboard;
using selection::Offer;
using selection::Which;

// The largest picture read from another application, encoded.
constexpr std::size_t max_picture_bytes = 64 * 1024 * 1024;

// Every image format that the decoder knows, best first.
constexpr std::string_view picture_targets[] = {"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp",
                                                "image/tiff"};

// The one clipboard client of the process, created by the first operation that finds none; a failed creation is
// tried again by the next operation.
template <class F>
auto with_clipboard(F&& operation) -> decltype(operation(std::declval<Clipboard&>())) {
    static std::mutex mutex;
    static std::unique_ptr<Clipboard> clipboard;
    std::lock_guard lock(mutex);
    if (!clipboard) {
        auto opened = Clipboard::open();
        if (!opened) return std::unexpected(Error{Error::Kind::Paste, fmt::format("clipboard unavailable: {}", opened.error().text)});
        clipboard = std::move(*opened);
    }
    return operation(*clipboard);
}

selection::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

bool is_reserved(unsigned char c) {
    constexpr std::string_view reserved = " \"#%;<>?[\\]^`{|}";
    return c < 0x21 || c > 0x7e || reserved.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> uri_list(std::span<const std::filesystem::path> paths) {
    std::string out;
    bool any = false;
    for (const auto& p : paths) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(p, ec);
        if (ec) continue;
        if (any) out += '\n';
        any = true;
        out += "file://";
        for (unsigned char c : resolved.native()) {
            if (is_reserved(c)) out += fmt::format("%{:02X}", c);
            else out += static_cast<char>(c);
        }
    }
    if (!any) return std::nullopt;
    return out;
}

Result<void> write_text(std::string_view text, bool secret) {
    return with_clipboard([&](Clipboard& c) -> Result<void> {
        for (auto which : {Which::Primary, Which::Clipboard}) {
            std::vector<Offer> offers{{"UTF8_STRING", bytes_of(text)}};
            if (secret) offers.push_back({"x-kde-passwordManagerHint", bytes_of("secret")});
            auto set = c.set(which, std::move(offers));
            if (!set) return set;
        }
        return {};
    });
}

Result<void> write_files(std::span<const std::filesystem::path> paths) {
    return with_clipboard([&](Clipboard& c) -> Result<void> {
        auto list = uri_list(paths);
        if (!list) return std::unexpected(Error{Error::Kind::Paste, "the content could not be converted for the clipboard"});
        return c.set(Which::Clipboard, {{"text/uri-list", bytes_of(*list)}});
    });
}

Result<void> write_image(std::span<const std::uint8_t> bytes) {
    auto image = support::image::Image::decode(bytes);
    if (!image) return std::unexpected(Error{Error::Kind::Paste, fmt::format("cannot decode image: {}", image.error().message())});
    auto size = image->size();
    auto rgba = image->rgba();
    return with_clipboard([&](Clipboard& c) -> Result<void> {
        auto png = support::image::Image::from_pixels(size, true, rgba).encode_png();
        if (!png) return std::unexpected(Error{Error::Kind::Paste, png.error().message()});
        return c.set(Which::Clipboard, {{"image/png", std::move(*png)}});
    });
}

Result<std::optional<std::vector<std::uint8_t>>> read_image() {
    struct Picture {
        support::image::Size size;
        std::vector<std::uint8_t> rgba;
    };
    auto picture = with_clipboard([&](Clipboard& c) -> Result<std::optional<Picture>> {
        auto fetched = c.fetch(Which::Clipboard, picture_targets, max_picture_bytes);
        if (!fetched || !*fetched) return std::nullopt;
        // The size in the header is checked against the decoder's limits before any pixel is decoded.
        auto image = support::image::Image::decode((*fetched)->bytes);
        if (!image) return std::nullopt;
        return Picture{image->size(), image->rgba()};
    });
    if (!picture || !*picture) return std::nullopt;
    auto& p = **picture;
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(p.size.width), p.size.height, &needed) ||
        __builtin_mul_overflow(needed, std::uint64_t{4}, &needed) || p.rgba.size() < needed)
        return std::unexpected(Error{Error::Kind::Paste, "clipboard picture has the wrong size"});
    p.rgba.resize(needed);
    auto png = support::image::Image::from_pixels(p.size, true, p.rgba).encode_png();
    if (!png) return std::unexpected(Error{Error::Kind::Paste, png.error().message()});
    return std::optional{std::move(*png)};
}

}  // namespace bl_platform::paste
