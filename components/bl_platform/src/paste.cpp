#include "bl_platform/paste.hpp"

#include <mutex>

#include <fmt/format.h>

#include "bl_platform/selection.hpp"
#include "support/image.hpp"
#include "support/utf8.hpp"

namespace bl_platform::paste {

namespace {

using selection::Clipboard;
using selection::Offer;
using selection::Which;

// The largest picture read from another application, encoded.
constexpr std::size_t max_picture_bytes = 64 * 1024 * 1024;

// Every image format that the decoder knows, best first.
constexpr std::string_view picture_targets[] = {"image/png", "image/jpeg", "image/webp",
                                                "image/gif", "image/bmp",  "image/tiff"};

// The one clipboard client of the process, created by the first operation that finds none; a failed creation is
// tried again by the next operation.
template <class F>
auto with_clipboard(F&& operation) -> decltype(operation(std::declval<Clipboard&>())) {
    static std::mutex mutex;
    static std::unique_ptr<Clipboard> clipboard;
    std::lock_guard lock(mutex);
    if (!clipboard) {
        auto opened = Clipboard::open();
        if (!opened)
            return std::unexpected(
                Error{Error::Kind::Paste, fmt::format("clipboard unavailable: {}", opened.error().text)});
        clipboard = std::move(*opened);
    }
    return operation(*clipboard);
}

selection::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Text under every target that programs ask for, as GTK offers it: STRING only when the text fits ISO 8859-1,
// and TEXT, which the owner may answer in an encoding of its choice, as STRING then and as UTF-8 otherwise.
std::vector<Offer> text_offers(std::string_view text) {
    std::vector<Offer> offers{{"UTF8_STRING", bytes_of(text)}, {"text/plain;charset=utf-8", bytes_of(text)}};
    auto latin1 = support::utf8::to_latin1(text);
    if (latin1) offers.push_back({"STRING", bytes_of(*latin1)});
    offers.push_back(latin1 ? Offer{"TEXT", bytes_of(*latin1), "STRING"}
                            : Offer{"TEXT", bytes_of(text), "UTF8_STRING"});
    offers.push_back({"text/plain", bytes_of(text)});
    return offers;
}

bool is_reserved(unsigned char c) {
    constexpr std::string_view reserved = " \"#%;<>?[\\]^`{|}";
    return c < 0x21 || c > 0x7e || reserved.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

namespace {

// The paths that can be resolved, in canonical form.
std::vector<std::filesystem::path> resolved(std::span<const std::filesystem::path> paths) {
    std::vector<std::filesystem::path> out;
    for (const auto& p : paths) {
        std::error_code ec;
        auto r = std::filesystem::canonical(p, ec);
        if (!ec) out.push_back(std::move(r));
    }
    return out;
}

std::string uris_of(std::span<const std::filesystem::path> canonical) {
    std::string out;
    for (const auto& p : canonical) {
        if (!out.empty()) out += '\n';
        out += "file://";
        for (unsigned char c : p.native()) {
            if (is_reserved(c)) out += fmt::format("%{:02X}", c);
            else out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> uri_list(std::span<const std::filesystem::path> paths) {
    auto canonical = resolved(paths);
    if (canonical.empty()) return std::nullopt;
    return uris_of(canonical);
}

Result<void> write_text(std::string_view text, bool secret) {
    return with_clipboard([&](Clipboard& c) -> Result<void> {
        for (auto which : {Which::Primary, Which::Clipboard}) {
            auto offers = text_offers(text);
            if (secret) offers.push_back({"x-kde-passwordManagerHint", bytes_of("secret")});
            auto set = c.set(which, std::move(offers));
            if (!set) return set;
        }
        return {};
    });
}

Result<void> write_files(std::span<const std::filesystem::path> paths) {
    return with_clipboard([&](Clipboard& c) -> Result<void> {
        auto canonical = resolved(paths);
        if (canonical.empty())
            return std::unexpected(Error{Error::Kind::Paste, "the content could not be converted for the clipboard"});
        auto uris = uris_of(canonical);
        // A file manager pastes the copied files, a terminal or an editor their paths.
        std::string lines;
        for (const auto& p : canonical) lines += (lines.empty() ? "" : "\n") + p.string();
        std::vector<Offer> offers{{"text/uri-list", bytes_of(uris)},
                                  {"x-special/gnome-copied-files", bytes_of("copy\n" + uris)}};
        for (auto& o : text_offers(lines)) offers.push_back(std::move(o));
        return c.set(Which::Clipboard, std::move(offers));
    });
}

Result<void> write_image(std::vector<std::uint8_t> bytes) {
    namespace image = support::image;
    auto format = image::check_header(bytes);
    if (!format)
        return std::unexpected(
            Error{Error::Kind::Paste, fmt::format("cannot decode image: {}", format.error().message())});
    // Decoding a photo and encoding it as PNG takes seconds: that happens only when a program asks for PNG, and
    // not on the caller's thread.
    auto stored = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::vector<Offer> offers{{std::string(image::media_type(*format)), *stored}};
    if (*format != image::Format::Png)
        offers.push_back({"image/png", {}, {}, [stored]() -> Result<std::vector<std::uint8_t>> {
                              auto decoded = image::Image::decode(*stored);
                              auto png = decoded ? decoded->encode_png() : std::unexpected(decoded.error());
                              if (!png) return std::unexpected(Error{Error::Kind::Paste, png.error().message()});
                              return std::move(*png);
                          }});
    return with_clipboard([&](Clipboard& c) { return c.set(Which::Clipboard, std::move(offers)); });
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
