/*
 * Keeps pictures as files named by the hash of their encoded bytes, and finds, reads and removes
 * them. Input from add_base64 and add_file goes through process, which decodes, shrinks and
 * re-encodes it, and then to store. store_received takes bytes that are already encoded and checks
 * them against the hash they came with. Note bodies name a picture by the blimg: scheme and its
 * hash; clean gathers those references from the database first and then removes old files that no
 * note names.
 */
#include "bl_notes/images.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "bl_core/sql.hpp"
#include "support/blake3.hpp"
#include "support/codec.hpp"
#include "support/fs.hpp"
#include "support/image.hpp"
#include "support/text.hpp"

namespace bl_notes::images {
namespace {

namespace fs = std::filesystem;
namespace img = support::image;

// Bounds the input before decoding; too_big reports it as 20971520 / 1048576 = 20 MB.
constexpr std::size_t max_input = 20971520;
// A few hundred kilobytes of PNG can state a picture of a hundred megapixels or more, whose decoding takes
// seconds and a gigabyte; photographs stay well below this.
constexpr std::uint64_t max_pixels = 64'000'000;
constexpr std::uint32_t max_side = 1600;
// A PNG above this size is dropped and the picture encoded as JPEG instead.
constexpr std::size_t max_png = 1048576;
constexpr int jpeg_quality = 82;
// Bounds both what process and store_received accept and what read_file loads, so a stored picture
// can be read back; raising only the writing side would break that.
constexpr std::size_t max_file = 8388608;
constexpr std::string_view png_type = "image/png";
constexpr std::string_view jpeg_type = "image/jpeg";
constexpr std::string_view scheme = "blimg:";

std::unexpected<Error> bad(std::string text) { return std::unexpected(Error::invalid(std::move(text))); }
std::unexpected<Error> os_error(std::error_code ec) { return bad(ec.message()); }

const char* extension(std::string_view media_type) { return media_type == jpeg_type ? "jpg" : "png"; }

// Puts every pixel on white by its alpha, in integer arithmetic, and drops the alpha.
img::Image flatten(const img::Image& image) {
    const img::Bytes rgba = image.rgba();
    img::Bytes rgb(rgba.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3) {
        const unsigned a = rgba[i + 3];
        // The sum is at most 255 * 255, so the quotient fits a byte. Black at alpha 128 gives (0 +
        // 255 * 127) / 255 = 127; alpha 0 gives 255, and alpha 255 leaves the colour unchanged.
        for (int c = 0; c < 3; ++c) rgb[j + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 255 * (255 - a)) / 255);
    }
    return img::Image::from_pixels(image.size(), false, rgb);
}

std::unexpected<Error> os_error(const support::OsError& e) { return bad(e.text()); }

// The file's bytes; nothing when it does not exist.
Result<std::optional<Bytes>> read_file(const fs::path& path) {
    auto text = support::fs::read_file(path, max_file);
    if (!text) {
        // A missing file is an empty success, not an error, so that read can go on to the next
        // extension.
        if (text.error().not_found()) return std::optional<Bytes>();
        return os_error(text.error());
    }
    return std::optional<Bytes>(Bytes(text->begin(), text->end()));
}

std::string hash_of(std::span<const std::uint8_t> bytes) { return support::codec::hex(support::blake3(bytes)); }

std::unexpected<Error> too_big() { return bad(fmt::format("the file is over {} MB", max_input / 1048576)); }

Result<std::string> add(const fs::path& folder, std::span<const std::uint8_t> bytes) {
    auto picture = process(bytes);
    if (!picture) return std::unexpected(picture.error());
    auto stored = store(folder, *picture);
    if (!stored) return std::unexpected(stored.error());
    return std::move(picture->hash);
}

// The hash a picture's file name stands for: the part before the last dot.
std::optional<std::string> hash_of_name(const std::string& name) {
    const auto last = name.rfind('.');
    if (last == std::string::npos) return std::nullopt;
    std::string stem = name.substr(0, last);
    // A name with a further dot fails here, since its stem still holds a dot; clean therefore
    // deals with .tmp names before it asks for a hash.
    if (is_hash(stem)) return stem;
    return std::nullopt;
}

}  // namespace

// Accepts exactly 64 lower-case hex digits; upper case is refused. Such text holds no dot or path
// separator, so callers check it before building a file name from it.
bool is_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<Picture> process(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return bad("the file is empty");
    if (bytes.size() > max_input) return too_big();
    auto decoded = img::Image::decode(
        bytes, {.max_width = 20000, .max_height = 20000, .max_memory = 536870912, .max_pixels = max_pixels});
    if (!decoded) {
        if (decoded.error().kind == img::Error::Kind::Unsupported) return bad("not a picture Brimlatch can read");
        return bad(decoded.error().detail);
    }
    img::Image image = std::move(*decoded);
    const img::Size fitted = img::fit_within(image.size(), {max_side, max_side});
    // Skipped when the size already fits, which spares a needless resampling.
    if (fitted != image.size()) image = image.resized(fitted);

    auto png = image.encode_png();
    if (!png) return bad(png.error().detail);
    if (png->size() <= max_png) {
        // The hash covers the encoded bytes rather than the input, so store_received can verify a
        // file from its content alone.
        std::string hash = hash_of(*png);
        return Picture{std::move(hash), std::move(*png), png_type};
    }
    // JPEG has no alpha channel, so transparency is put on white first.
    auto jpeg = flatten(image).encode_jpeg(jpeg_quality);
    if (!jpeg) return bad(jpeg.error().detail);
    if (jpeg->size() > max_file) return bad("the picture is still too big after shrinking");
    std::string hash = hash_of(*jpeg);
    return Picture{std::move(hash), std::move(*jpeg), jpeg_type};
}

Result<fs::path> store(const fs::path& folder, const Picture& picture) {
    const fs::path path = folder / fmt::format("{}.{}", picture.hash, extension(picture.media_type));
    std::error_code ec;
    // The name comes from the content, so an existing file is not written again. Its time is
    // renewed instead: clean would otherwise see an old file and could remove it before the note
    // that uses it is saved.
    if (fs::exists(fs::symlink_status(path, ec))) {
        fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
        if (ec) return os_error(ec);
        return path;
    }
    if (auto made = support::fs::make_private_dir(folder); !made) return os_error(made.error());
    // A reader never sees a half-written picture. The temporary name ("<hash>.<ext>.<unique>.tmp") keeps the hash
    // before its first dot, so the clean-up recognises a file a crash left behind.
    if (auto written = support::fs::write_atomically(path, picture.bytes, 0600); !written)
        return os_error(written.error());
    return path;
}

// Stores the bytes just as they came, since encoding them again could change them and with them
// the hash. The type is read from the leading bytes, because it decides the extension that read
// and exists look for.
Result<fs::path> store_received(const fs::path& folder, std::string_view hash, Bytes bytes) {
    if (!is_hash(hash) || bytes.empty() || bytes.size() > max_file) return bad("not a picture");
    const std::uint8_t png_signature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::string_view media_type;
    if (bytes.size() >= 8 && std::equal(std::begin(png_signature), std::end(png_signature), bytes.begin()))
        media_type = png_type;
    else if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) media_type = jpeg_type;
    else return bad("not a PNG or JPEG");
    if (hash_of(bytes) != hash) return bad("the picture does not match its id");
    return store(folder, Picture{std::string(hash), std::move(bytes), media_type});
}

Result<std::string> add_base64(const fs::path& folder, std::string_view base64) {
    const auto bytes = support::codec::unbase64(support::text::trim(base64));
    if (!bytes) return bad("not a picture");
    return add(folder, *bytes);
}

// The size is checked before anything is read, so a dropped film is refused at once and never held in memory.
Result<std::string> add_file(const fs::path& folder, const fs::path& file) {
    auto bytes = support::fs::read_outside(file, max_input, support::fs::Links::Follow);
    if (!bytes) {
        // An oversized file gets the same message here as oversized bytes do in process.
        if (bytes.error().code == EFBIG) return too_big();
        return bad(bytes.error().message());
    }
    return add(folder, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

Result<std::optional<std::pair<Bytes, std::string_view>>> read(const fs::path& folder, std::string_view hash) {
    if (!is_hash(hash)) return bad("not a picture id");
    // Tries the PNG name first, then the JPEG one. An error on either ends the search; an empty
    // result means neither file is there.
    for (const std::string_view media_type : {png_type, jpeg_type}) {
        auto bytes = read_file(folder / fmt::format("{}.{}", hash, extension(media_type)));
        if (!bytes) return std::unexpected(bytes.error());
        if (*bytes) return std::optional(std::pair(std::move(**bytes), media_type));
    }
    return std::nullopt;
}

std::string data_url(std::span<const std::uint8_t> bytes, std::string_view media_type) {
    return fmt::format("data:{};base64,{}", media_type, support::codec::base64(bytes));
}

Result<std::optional<std::string>> read_data_url(const fs::path& folder, std::string_view hash) {
    auto found = read(folder, hash);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return data_url((*found)->first, (*found)->second);
}

bool exists(const fs::path& folder, std::string_view hash) {
    if (!is_hash(hash)) return false;
    // Errors from the file system are dropped, so a file that can't be examined counts as absent.
    std::error_code ec;
    for (const char* ext : {"png", "jpg"})
        if (fs::is_regular_file(folder / fmt::format("{}.{}", hash, ext), ec)) return true;
    return false;
}

std::vector<std::string> referenced(std::string_view text) {
    std::vector<std::string> out;
    for (auto at = text.find(scheme); at != std::string_view::npos; at = text.find(scheme, at + 1)) {
        // Near the end of the text this comes out shorter than 64 characters and is_hash refuses
        // it. With more than 64 hex digits, the first 64 count.
        const std::string_view digits = text.substr(at + scheme.size(), 64);
        if (!is_hash(digits)) continue;
        // Keeps one entry per hash, in order of first appearance.
        if (std::find(out.begin(), out.end(), digits) == out.end()) out.emplace_back(digits);
    }
    return out;
}

// Deleted notes count too, as the query doesn't filter on deleted_at: restore can bring such a
// note back, and its pictures must still be there.
Result<std::set<std::string>> in_use(bl_core::Conn& conn) {
    // The bodies are searched where the library holds them, none copied out: its instr() walks the text a
    // character at a time, which took longer than reading the rows.
    auto stmt = bl_core::Stmt::prepare(conn, "SELECT body FROM notes");
    if (!stmt) return std::unexpected(Error::from_core(stmt.error()));
    std::set<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(Error::from_core(row.error()));
        if (!*row) return out;
        for (auto& hash : referenced(stmt->text_view(0))) out.insert(std::move(hash));
    }
}

Result<std::size_t> clean(bl_core::Db& db, const fs::path& folder, std::chrono::nanoseconds min_age) {
    std::set<std::string> used;
    {
        auto conn = db.conn();
        if (!conn) return std::unexpected(Error::from_core(conn.error()));
        auto found = in_use(*conn);
        // A failure must end the clean-up here, because with an incomplete set pictures still in
        // use would be removed.
        if (!found) return std::unexpected(found.error());
        used = std::move(*found);
    }
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    // A folder that can't be opened, such as one not yet created, means nothing removed rather
    // than an error.
    if (ec) return 0;
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const std::string name = entries->path().filename().string();
        // A temporary file is never a picture a note can use, whatever hash its name starts with.
        if (!name.ends_with(".tmp")) {
            const auto hash = hash_of_name(name);
            // Files whose names don't carry a hash are left alone.
            if (!hash || used.contains(*hash)) continue;
        }
        const auto modified = entries->last_write_time(ec);
        // A modification time in the future gives no usable age, so the file stays.
        if (ec || modified > now) continue;
        // The age limit protects a picture stored before its note is saved, or referenced only
        // after the bodies were read. With a limit of one hour, a file changed 59 minutes ago
        // stays. A failed removal isn't counted and doesn't stop the walk.
        if (now - modified >= min_age && fs::remove(entries->path(), ec)) ++removed;
    }
    return removed;
}

}  // namespace bl_notes::images
