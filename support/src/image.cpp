/*
 * Recognises six picture formats by their leading bytes, decodes them through gdk-pixbuf under
 * size limits, and resizes or re-encodes the result as PNG or JPEG. Input goes through sniffing, a
 * header read and a limits check, then a walk over the file structure, before a loader sees it.
 * The parsers index the bytes directly and lean on length checks made in earlier steps, so that
 * order must be kept. An Image owns one pixbuf reference, and its const methods leave that pixbuf
 * as it is and hand back bytes or a new Image. Rejected input and failed encoding come back as an
 * Error inside a Result.
 */
#include "support/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

#include <fmt/format.h>

#include "support/glib.hpp"

namespace support::image {
namespace {

using Span = std::span<const std::uint8_t>;

// A loader must be closed before it is released or GLib warns; closing an already closed loader does nothing.
struct LoaderRelease {
    void operator()(GdkPixbufLoader* loader) const {
        // The null error argument discards whatever this last close reports; decode closes the
        // loader itself when it wants the error.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, LoaderRelease>;

// Input too short to hold the prefix at that offset gives false, so callers can probe a buffer of
// any length, even an empty one.
bool starts_with(Span bytes, std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    if (bytes.size() < at + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// None of these readers checks bounds: the caller must already know that the two, three or four
// bytes from at lie inside the span. Bytes are widened to 32 bits before shifting, so a high byte
// of 0x80 or more does not land in a sign bit.
std::uint32_t be16(Span b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t le16(Span b, std::size_t at) { return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8); }
std::uint32_t be32(Span b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le32(Span b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
std::uint32_t le24(Span b, std::size_t at) { return le16(b, at) | (std::uint32_t{b[at + 2]} << 16); }

// Eight signature bytes, a four-byte chunk length and the type IHDR come first, which puts the
// big-endian width at 16 and the height at 20; 24 bytes cover both.
std::optional<Size> png_size(Span b) {
    if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return Size{be32(b, 16), be32(b, 20)};
}

// Walks the marker segments up to the first start-of-frame, which carries the picture's size.
std::optional<Size> jpeg_size(Span b) {
    // The first two bytes are the start-of-image marker, which has no segment.
    std::size_t at = 2;
    while (at + 1 < b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {  // fill byte before a marker
            ++at;
            continue;
        }
        // From here on at points to the segment's length field, just past the marker.
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a segment
        // End of image or start of scan before any frame header means there is no size to be
        // found.
        if (marker == 0xD9 || marker == 0xDA || at + 2 > b.size()) return std::nullopt;
        const std::uint32_t length = be16(b, at);
        // The range C0 to CF holds the start-of-frame markers except for three: C4 defines Huffman
        // tables, C8 is reserved and CC defines arithmetic conditioning.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || at + 7 > b.size()) return std::nullopt;
            // After the two length bytes and one precision byte comes the height, then the width.
            // A segment starting 00 11 08 01 00 02 00 is therefore 512 wide and 256 high.
            return Size{be16(b, at + 5), be16(b, at + 3)};
        }
        // The length counts its own two bytes, so a smaller value is malformed.
        if (length < 2) return std::nullopt;
        at += length;
    }
    return std::nullopt;
}

// This is the logical screen size, stored little-endian straight after the six-byte signature.
std::optional<Size> gif_size(Span b) {
    if (b.size() < 10) return std::nullopt;
    return Size{le16(b, 6), le16(b, 8)};
}

std::optional<Size> bmp_size(Span b) {
    if (b.size() < 18) return std::nullopt;
    const std::uint32_t header = le32(b, 14);
    // The 12-byte header has 16-bit sizes, while headers of 40 bytes or more have signed 32-bit
    // ones, so the field offsets and the minimum length differ.
    if (header == 12) {
        if (b.size() < 22) return std::nullopt;
        return Size{le16(b, 18), le16(b, 20)};
    }
    if (header < 40 || b.size() < 26) return std::nullopt;
    // The height is negative for pictures stored top-down.
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    // INT32_MIN is refused because the negation below would overflow on it.
    if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
    return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height)};
}

std::optional<Size> webp_size(Span b) {
    // Thirty bytes reach the last size field of the three layouts: the RIFF header takes 12, the
    // first chunk's header 8, and its data starts at 20.
    if (b.size() < 30) return std::nullopt;
    if (std::memcmp(b.data() + 12, "VP8 ", 4) == 0) {
        if (!starts_with(b, {0x9D, 0x01, 0x2A}, 23)) return std::nullopt;
        // The top two bits of both fields are a scaling hint, so just the low 14 are the size.
        return Size{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    }
    if (std::memcmp(b.data() + 12, "VP8L", 4) == 0) {
        if (b[20] != 0x2F) return std::nullopt;
        const std::uint32_t bits = le32(b, 21);
        // Lossless files pack width and height as two 14-bit values, both stored less one: 0 means
        // 1 pixel and 16383 means 16384.
        return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (std::memcmp(b.data() + 12, "VP8X", 4) == 0) return Size{le24(b, 24) + 1, le24(b, 27) + 1};
    return std::nullopt;
}

// Reads the width and height tags of the first directory, in either byte order.
std::optional<Size> tiff_size(Span b) {
    if (b.size() < 8) return std::nullopt;
    const bool little = b[0] == 'I';
    auto u16 = [&](std::size_t at) { return little ? le16(b, at) : be16(b, at); };
    auto u32 = [&](std::size_t at) { return little ? le32(b, at) : be32(b, at); };
    // A 64-bit size_t keeps the sums below from wrapping, even with an offset near the 32-bit
    // maximum.
    const std::size_t dir = u32(4);
    if (dir + 2 > b.size()) return std::nullopt;
    const std::size_t count = u16(dir);
    std::optional<std::uint32_t> width, height;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = dir + 2 + i * 12;
        if (entry + 12 > b.size()) return std::nullopt;
        const std::uint32_t tag = u16(entry), type = u16(entry + 2);
        // Tags 256 and 257 are the width and the height.
        if (tag != 256 && tag != 257) continue;
        std::uint32_t value;
        // A 16-bit value sits in the first two bytes of the four-byte value field in either byte
        // order, so it must be read as 16 bits; reading 32 would shift it in big-endian files.
        if (type == 3) value = u16(entry + 8);
        else if (type == 4) value = u32(entry + 8);
        else return std::nullopt;
        (tag == 256 ? width : height) = value;
    }
    if (!width || !height) return std::nullopt;
    return Size{*width, *height};
}

// Whether the file holds all of its picture: the decoders fill what a cut-off file lacks with black or grey and
// report success, so the structure is walked to its end here before any decoding.

bool png_whole(Span b) {
    // Chunks start after the eight-byte signature. One takes 12 bytes besides its data: length,
    // type and checksum. Checksums are not compared here.
    std::size_t at = 8;
    while (at + 12 <= b.size()) {
        const std::size_t length = be32(b, at);
        // The loop condition guarantees at + 12 <= size, so this subtraction cannot go below zero;
        // comparing this way also avoids adding an unchecked length.
        if (length > b.size() - at - 12) return false;
        if (std::memcmp(b.data() + at + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;
}

// Entropy-coded data escapes every 0xFF byte, so the end-of-image marker after the first scan ends the picture.
bool jpeg_whole(Span b) {
    std::size_t at = 2;
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xDA) {
            // Segments before the scan are skipped by their length, since an embedded thumbnail in
            // one of them may hold its own end-of-image marker. The byte search starts once the
            // scan is reached.
            for (std::size_t i = at + 2; i + 1 < b.size(); ++i)
                if (b[i] == 0xFF && b[i + 1] == 0xD9) return true;
            return false;
        }
        at += 2 + be16(b, at + 2);
    }
    return false;
}

// Chunks padded to even sizes; the padding of the last one may be left off, as encoders do.
bool webp_whole(Span b) {
    if (b.size() < 12) return false;
    // The RIFF size leaves out its own eight-byte header.
    const std::size_t end = std::size_t{le32(b, 4)} + 8;
    std::size_t at = 12;
    while (at + 8 <= std::min(end, b.size())) {
        const std::size_t length = le32(b, at + 4);
        if (length > b.size() - at - 8) return false;
        at += 8 + length + (length & 1);
        // Take a 12-byte header and one chunk of length 5: at becomes 12 + 8 + 5 + 1 = 26. With a
        // RIFF size of 18, end is 26 too, and a file of 25 bytes passes because the padding byte
        // is subtracted again.
        if (at >= end) return at - (length & 1) <= b.size();
    }
    return false;
}

bool bmp_whole(Span b) {
    if (b.size() < 26) return false;
    const std::uint32_t header = le32(b, 14);
    // The offset from the start of the file to the pixel data.
    const std::uint64_t offset = le32(b, 10);
    const auto size = bmp_size(b);
    if (!size) return false;
    std::uint32_t bits = 0, compression = 0;
    if (header == 12) {
        bits = le16(b, 24);
    } else {
        if (b.size() < 38) return false;
        bits = le16(b, 28);
        compression = le32(b, 30);
    }
    // Width 3 at 24 bits is 72 bits, which (72 + 31) / 32 * 4 rounds up to 12 bytes a row; two
    // rows need 24 bytes after the offset.
    std::uint64_t data = 0;
    // Uncompressed rows (also with bit fields) are padded to four bytes; the compressed size is in the header.
    if (compression == 0 || compression == 3 || compression == 6)
        data = (std::uint64_t{size->width} * bits + 31) / 32 * 4 * size->height;
    else data = le32(b, 34);
    return offset + data <= b.size();
}

// The first directory, every value it points to, and every strip or tile where its offsets and byte counts say it
// lies.
bool tiff_whole(Span b) {
    // There is no length check before these reads: decode calls this after tiff_size has accepted
    // the header, which takes at least eight bytes.
    const bool little = b[0] == 'I';
    auto u16 = [&](std::uint64_t at) { return little ? le16(b, at) : be16(b, at); };
    auto u32 = [&](std::uint64_t at) { return little ? le32(b, at) : be32(b, at); };
    const std::uint64_t dir = u32(4);
    if (dir + 2 > b.size()) return false;
    const std::uint64_t count = u16(dir);
    // The last four bytes are the offset of the next directory. Once this passes, the entries can
    // be read without further checks.
    if (dir + 2 + count * 12 + 4 > b.size()) return false;
    // Bytes of one value of each field type, BYTE to DOUBLE.
    constexpr std::uint64_t type_bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    std::map<std::uint32_t, std::vector<std::uint64_t>> places;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = dir + 2 + i * 12;
        const std::uint32_t tag = u16(entry), type = u16(entry + 2);
        const std::uint64_t n = u32(entry + 4);
        // An unknown type counts as zero bytes, so an unfamiliar entry is skipped instead of
        // failing the file. The product is 64-bit and cannot wrap with a 32-bit n.
        const std::uint64_t bytes = n * (type < std::size(type_bytes) ? type_bytes[type] : 0);
        // Values of up to four bytes sit in the entry itself, larger ones at an offset: two SHORTs
        // are stored inline, three take six bytes and are pointed to.
        const std::uint64_t at = bytes <= 4 ? entry + 8 : u32(entry + 8);
        if (n > b.size() || at + bytes > b.size()) return false;
        // 273 and 279 are strip offsets and byte counts, 324 and 325 the same for tiles. Other
        // tags needed just the range check above.
        if (tag != 273 && tag != 279 && tag != 324 && tag != 325) continue;
        if (type != 3 && type != 4) return false;
        auto& list = places[tag];
        for (std::uint64_t k = 0; k < n; ++k) list.push_back(type == 3 ? u16(at + k * 2) : u32(at + k * 4));
    }
    for (auto [offsets, counts] : {std::pair{273u, 279u}, std::pair{324u, 325u}}) {
        // Indexing creates an empty list for a missing tag, so a file with strips and no tiles
        // compares empty with empty here. The reference stays valid when the next line inserts, as
        // std::map does not move its elements.
        const auto& o = places[offsets];
        const auto& c = places[counts];
        if (o.size() != c.size()) return false;
        for (std::size_t i = 0; i < o.size(); ++i)
            if (o[i] + c[i] > b.size()) return false;
    }
    // A directory that lists neither strips nor tiles has no picture data.
    return !places[273].empty() || !places[324].empty();
}

// Every block through the last one, each of an image's data sub-blocks to the empty one that ends them; the
// trailer byte may be missing.
bool gif_whole(Span b) {
    if (b.size() < 13) return false;
    // The signature and screen descriptor take 13 bytes. If the top flag bit is set a colour table
    // follows, with 2^(n+1) entries of three bytes for the low three bits n: n = 7 gives 3 << 8 =
    // 768 bytes.
    std::size_t at = 13 + ((b[10] & 0x80) ? 3u << ((b[10] & 7) + 1) : 0u);
    // Moves at past the empty sub-block, or returns false when the data runs out first.
    auto sub_blocks = [&] {
        while (at < b.size() && b[at] != 0) at += 1 + b[at];
        if (at >= b.size()) return false;
        ++at;
        return true;
    };
    bool image = false;
    while (at < b.size()) {
        switch (b[at]) {
            // The trailer counts as a good end once an image has been seen; bytes after it are not
            // looked at.
            case 0x3B: return image;
            case 0x21:
                // Skips the extension introducer and its label; the rest has the form of
                // sub-blocks.
                at += 2;
                if (!sub_blocks()) return false;
                break;
            case 0x2C:
                if (at + 11 > b.size()) return false;
                // Ten bytes of image descriptor, an optional local colour table sized like the
                // global one, then one byte for the minimum code size before the sub-blocks.
                at += 10 + ((b[at + 9] & 0x80) ? 3u << ((b[at + 9] & 7) + 1) : 0u) + 1;
                if (!sub_blocks()) return false;
                image = true;
                break;
            default: return false;
        }
    }
    return image && at == b.size();
}

bool whole(Format format, Span bytes) {
    switch (format) {
        case Format::Png: return png_whole(bytes);
        case Format::Jpeg: return jpeg_whole(bytes);
        case Format::Gif: return gif_whole(bytes);
        case Format::Webp: return webp_whole(bytes);
        case Format::Bmp: return bmp_whole(bytes);
        case Format::Tiff: return tiff_whole(bytes);
    }
    return false;
}

// Naming the loader makes gdk-pixbuf use the format found by sniff instead of detecting one
// itself, so the checks and the decoder agree on what the bytes are.
const char* loader_name(Format format) {
    switch (format) {
        case Format::Png: return "png";
        case Format::Jpeg: return "jpeg";
        case Format::Gif: return "gif";
        case Format::Webp: return "webp";
        case Format::Bmp: return "bmp";
        case Format::Tiff: return "tiff";
    }
    return "";
}

// Memory is counted at four bytes a pixel, even for pictures without alpha. The products are
// 64-bit because 70000 x 70000 is 4.9 billion and would already wrap in 32 bits.
bool within(Size size, const Limits& limits) {
    return size.width > 0 && size.height > 0 && size.width <= limits.max_width && size.height <= limits.max_height &&
           std::uint64_t{size.width} * size.height * 4 <= limits.max_memory &&
           std::uint64_t{size.width} * size.height <= limits.max_pixels;
}

Error unsupported(std::string detail) { return Error{Error::Kind::Unsupported, std::move(detail)}; }

// The loader states the size it found before it allocates; a header it reads differently from ours is caught here.
struct Prepared {
    Limits limits;
    bool over = false;
    int rows = 0;  // rows the loader has filled so far, from the top
};

void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
    auto* prepared = static_cast<Prepared*>(data);
    // Taking the maximum keeps the count from falling when an area higher up is updated again, as
    // in later passes of an interlaced picture.
    prepared->rows = std::max(prepared->rows, y + height);
}

// The signal has no return value to refuse a size with, so the handler raises a flag that decode
// checks after feeding the data.
void on_size_prepared(GdkPixbufLoader*, int width, int height, gpointer data) {
    auto* prepared = static_cast<Prepared*>(data);
    if (width <= 0 || height <= 0 ||
        !within(Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}, prepared->limits))
        prepared->over = true;
}

// The product sinc(x) * sinc(x / 3), cut off at three. Zero needs its own case, as the formula
// would divide 0 by 0. Some weights are negative, about -0.135 at x = 1.5, so filtered values can
// leave the range 0 to 255.
double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -3.0 || x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The source samples and normalised weights that make up each destination sample along one axis.
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

// Maps each target sample's centre back onto the source and weighs the samples within reach. For 4
// to 2, scale is 2 and reach 6; target 0 has its centre at 1.0 and takes source samples 0 to 3.
// The first index never falls as i grows, which resized needs to drop old rows.
std::vector<Taps> taps(int source, int target) {
    const double scale = static_cast<double>(source) / target;
    // When shrinking, the filter widens with the scale so every source sample contributes.
    const double stretch = std::max(scale, 1.0);
    const double reach = 3.0 * stretch;
    std::vector<Taps> out(static_cast<std::size_t>(target));
    for (int i = 0; i < target; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(center - reach)));
        const int hi = std::min(source - 1, static_cast<int>(std::ceil(center + reach)));
        Taps& t = out[static_cast<std::size_t>(i)];
        t.first = lo;
        double sum = 0.0;
        std::vector<double> w;
        for (int j = lo; j <= hi; ++j) {
            w.push_back(lanczos3((j + 0.5 - center) / stretch));
            sum += w.back();
        }
        // Dividing by the sum makes the weights add up to one, so a flat colour stays flat even at
        // the edges, where part of the filter is cut off.
        for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
    }
    return out;
}

// Clamping comes after rounding and before the cast, since the filter can overshoot: -13 becomes 0
// instead of wrapping to 243.
std::uint8_t clamp_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// gdk-pixbuf may pad rows, so code that fills the result has to step by its rowstride, not by
// width times channels.
GObjectPtr<GdkPixbuf> new_pixbuf(Size size, bool alpha) {
    return GObjectPtr<GdkPixbuf>(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, static_cast<int>(size.width), static_cast<int>(size.height)));
}

}  // namespace

std::string Error::message() const {
    switch (kind) {
        case Kind::Unsupported: return fmt::format("unsupported picture: {}", detail);
        case Kind::Decode: return fmt::format("cannot decode the picture: {}", detail);
        case Kind::Encode: return fmt::format("cannot encode the picture: {}", detail);
    }
    return detail;
}

std::optional<Format> sniff(Span bytes) {
    if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
    if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return Format::Jpeg;
    if (starts_with(bytes, {'G', 'I', 'F', '8', '7', 'a'}) || starts_with(bytes, {'G', 'I', 'F', '8', '9', 'a'}))
        return Format::Gif;
    // RIFF is a container shared with other kinds of file, so the form type at offset 8 must match
    // as well.
    if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) return Format::Webp;
    if (starts_with(bytes, {'B', 'M'})) return Format::Bmp;
    if (starts_with(bytes, {'I', 'I', 42, 0}) || starts_with(bytes, {'M', 'M', 0, 42})) return Format::Tiff;
    return std::nullopt;
}

std::string_view media_type(Format format) {
    switch (format) {
        case Format::Png: return "image/png";
        case Format::Jpeg: return "image/jpeg";
        case Format::Gif: return "image/gif";
        case Format::Webp: return "image/webp";
        case Format::Bmp: return "image/bmp";
        case Format::Tiff: return "image/tiff";
    }
    return "";
}

// The size is the stored one. decode applies the embedded orientation afterwards, so a 4000x3000
// header can end as a 3000x4000 Image.
std::optional<Size> header_size(Format format, Span bytes) {
    switch (format) {
        case Format::Png: return png_size(bytes);
        case Format::Jpeg: return jpeg_size(bytes);
        case Format::Gif: return gif_size(bytes);
        case Format::Webp: return webp_size(bytes);
        case Format::Bmp: return bmp_size(bytes);
        case Format::Tiff: return tiff_size(bytes);
    }
    return std::nullopt;
}

// Keeps the proportions and never enlarges. 4000x3000 in a 1000x1000 box compares 4000000 with
// 3000000, so the width is the tighter side and the result is 1000x750.
Size fit_within(Size size, Size box) {
    if (size.width <= box.width && size.height <= box.height) return size;
    const std::uint64_t w = size.width, h = size.height;
    // Compare the two scale factors box.width / w and box.height / h without rounding.
    if (w * box.height >= h * box.width) {
        // Adding half the divisor rounds to nearest in integers. For 1000x1 in 100x100 this gives
        // 1200 / 2000 = 0, which the next line raises to 1 so that no side vanishes.
        const std::uint64_t other = (2 * h * box.width + w) / (2 * w);
        return Size{box.width, static_cast<std::uint32_t>(std::max<std::uint64_t>(other, 1))};
    }
    const std::uint64_t other = (2 * w * box.height + h) / (2 * h);
    return Size{static_cast<std::uint32_t>(std::max<std::uint64_t>(other, 1)), box.height};
}

void Image::PixbufUnref::operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }

Image::Image(std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf) : pixbuf_(std::move(pixbuf)) {}
// A moved-from Image no longer holds a pixbuf; assign to it or destroy it, but do not call its
// other methods.
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

// Works from the header alone, so an oversized picture is refused before any pixel memory is
// allocated for it.
Result<Format> check_header(Span bytes, const Limits& limits) {
    const auto format = sniff(bytes);
    if (!format) return std::unexpected(unsupported("not an accepted format"));
    const auto size = header_size(*format, bytes);
    if (!size) return std::unexpected(unsupported("unreadable header"));
    if (!within(*size, limits))
        return std::unexpected(unsupported(fmt::format("{}x{} is over the limits", size->width, size->height)));
    return *format;
}

Result<Image> Image::decode(Span bytes, const Limits& limits) {
    const auto format = check_header(bytes, limits);
    if (!format) return std::unexpected(format.error());
    if (!whole(*format, bytes)) return std::unexpected(Error{Error::Kind::Decode, "the picture data ends early"});

    GError* raw = nullptr;
    LoaderPtr loader(gdk_pixbuf_loader_new_with_type(loader_name(*format), &raw));
    if (!loader) return std::unexpected(unsupported(take_error_message(raw, "no decoder")));
    // The handlers keep a pointer to this local, which is destroyed before the loader. The loader
    // must be closed by then, because closing can still emit signals: a failed write closes it,
    // and the other paths reach the explicit close.
    Prepared prepared{limits};
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &prepared);
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &prepared);
    // A GIF whose blocks are all there but that lacks its one-byte trailer is taken whole, as other readers take it.
    static constexpr std::uint8_t gif_trailer = 0x3B;
    // back() needs at least one byte, which check_header has ensured by matching a signature.
    const bool add_trailer = *format == Format::Gif && bytes.back() != gif_trailer;
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw) ||
        (add_trailer && !gdk_pixbuf_loader_write(loader.get(), &gif_trailer, 1, &raw)) ||
        !gdk_pixbuf_loader_close(loader.get(), &raw)) {
        // Going over the limits takes precedence over the loader's own message, as the failure may
        // just follow from the size.
        if (prepared.over) {
            GErrorPtr dropped(raw);
            return std::unexpected(unsupported("over the limits"));
        }
        return std::unexpected(Error{Error::Kind::Decode, take_error_message(raw, "decoding failed")});
    }
    // A loader may finish without an error although the flag was raised.
    if (prepared.over) return std::unexpected(unsupported("over the limits"));
    // An animation gives its first still image; its loader reports no rows.
    GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader.get());
    const bool still = animation == nullptr || gdk_pixbuf_animation_is_static_image(animation);
    // Either pointer still belongs to the loader, so it is not released here and must not be used
    // once the loader is gone.
    GdkPixbuf* decoded = still ? gdk_pixbuf_loader_get_pixbuf(loader.get())
                               : gdk_pixbuf_animation_get_static_image(animation);
    if (decoded == nullptr) return std::unexpected(Error{Error::Kind::Decode, "no image in the data"});
    // Some loaders end a cut-off stream without an error and leave the missing rows as they were allocated.
    if (still && prepared.rows < gdk_pixbuf_get_height(decoded))
        return std::unexpected(Error{Error::Kind::Decode, "the picture data ends early"});
    // Returns a new reference: a transformed copy, or the same pixbuf when there is no orientation to apply.
    return Image(std::unique_ptr<GdkPixbuf, PixbufUnref>(gdk_pixbuf_apply_embedded_orientation(decoded)));
}

// The caller must supply height rows of width * 4 bytes with alpha or width * 3 without, packed
// with no padding between them; the length is not checked.
Image Image::from_pixels(Size size, bool alpha, Span pixels) {
    auto pixbuf = new_pixbuf(size, alpha);
    const std::size_t row = std::size_t{size.width} * (alpha ? 4 : 3);
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
    guchar* dst = gdk_pixbuf_get_pixels(pixbuf.get());
    for (std::size_t y = 0; y < size.height; ++y) std::memcpy(dst + y * stride, pixels.data() + y * row, row);
    // release passes the single reference from one smart pointer to the other without changing the
    // count.
    return Image(std::unique_ptr<GdkPixbuf, PixbufUnref>(pixbuf.release()));
}

Size Image::size() const {
    return Size{static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf_.get())),
                static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf_.get()))};
}

bool Image::has_alpha() const { return gdk_pixbuf_get_has_alpha(pixbuf_.get()) != 0; }

Bytes Image::pixels() const {
    const Size s = size();
    const std::size_t channels = static_cast<std::size_t>(gdk_pixbuf_get_n_channels(pixbuf_.get()));
    const std::size_t row = s.width * channels;
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf_.get()));
    // Unlike gdk_pixbuf_get_pixels, the read-only call does not force a pixbuf with immutable data
    // to make a writable copy.
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf_.get());
    Bytes out(row * s.height);
    // Copies row bytes, not stride bytes: the last row of a pixbuf may be allocated without its
    // padding.
    for (std::size_t y = 0; y < s.height; ++y) std::memcpy(out.data() + y * row, src + y * stride, row);
    return out;
}

// The result has four channels in either case; pictures without alpha get 255, so two pixels grow
// from 6 bytes to 8.
Bytes Image::rgba() const {
    if (has_alpha()) return pixels();
    const Bytes rgb = pixels();
    Bytes out(rgb.size() / 3 * 4);
    for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
        out[j] = rgb[i];
        out[j + 1] = rgb[i + 1];
        out[j + 2] = rgb[i + 2];
        out[j + 3] = 255;
    }
    return out;
}

// Separable resampling: each source row is filtered horizontally when the vertical pass first needs it, and rows
// no later output row needs are dropped, so only a window of rows is ever held beside the source and the result.
// With alpha the colour is premultiplied, so transparent pixels do not bleed their hidden colour into the edges.
Image Image::resized(Size target) const {
    // The target must be at least 1x1, as gdk-pixbuf creates no empty pixbuf; both sides must also
    // fit an int.
    const Size s = size();
    const bool alpha = has_alpha();
    const int channels = alpha ? 4 : 3;
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf_.get()));
    const int src_channels = gdk_pixbuf_get_n_channels(pixbuf_.get());
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf_.get());
    const auto across = taps(static_cast<int>(s.width), static_cast<int>(target.width));
    const auto down = taps(static_cast<int>(s.height), static_cast<int>(target.height));
    const std::size_t row_len = std::size_t{target.width} * static_cast<std::size_t>(channels);

    // Filtered rows by source row number. The ordering lets a whole leading range be erased, and
    // references returned by filtered_row stay valid while further rows are inserted.
    std::map<int, std::vector<float>> rows;
    auto filtered_row = [&](int y) -> const std::vector<float>& {
        auto found = rows.find(y);
        if (found != rows.end()) return found->second;
        std::vector<float> premultiplied(std::size_t{s.width} * static_cast<std::size_t>(channels));
        const guchar* line = src + static_cast<std::size_t>(y) * stride;
        for (std::size_t x = 0; x < s.width; ++x) {
            const guchar* p = line + x * static_cast<std::size_t>(src_channels);
            float* q = premultiplied.data() + x * static_cast<std::size_t>(channels);
            // Colour 200 at alpha 51 becomes 200 * 0.2 = 40, so it weighs a fifth of an opaque
            // pixel. Alpha itself is filtered unscaled.
            const float a = alpha ? p[3] / 255.0f : 1.0f;
            for (int c = 0; c < 3; ++c) q[c] = p[c] * a;
            if (alpha) q[3] = p[3];
        }
        std::vector<float> out(row_len, 0.0f);
        for (std::size_t x = 0; x < target.width; ++x) {
            const Taps& t = across[x];
            float* q = out.data() + x * static_cast<std::size_t>(channels);
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const float* p = premultiplied.data() + (static_cast<std::size_t>(t.first) + k) * channels;
                for (int c = 0; c < channels; ++c) q[c] += p[c] * t.weights[k];
            }
        }
        return rows.emplace(y, std::move(out)).first->second;
    };

    auto result = new_pixbuf(target, alpha);
    const auto out_stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(result.get()));
    guchar* out = gdk_pixbuf_get_pixels(result.get());
    std::vector<float> acc(row_len);
    for (std::size_t y = 0; y < target.height; ++y) {
        const Taps& t = down[y];
        // Later target rows never start above t.first, so rows before it are finished with.
        // Shrinking 1000 rows to 100 holds about 61 at a time.
        rows.erase(rows.begin(), rows.lower_bound(t.first));
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const auto& row = filtered_row(t.first + static_cast<int>(k));
            for (std::size_t i = 0; i < row_len; ++i) acc[i] += row[i] * t.weights[k];
        }
        guchar* line = out + y * out_stride;
        for (std::size_t x = 0; x < target.width; ++x) {
            const float* p = acc.data() + x * static_cast<std::size_t>(channels);
            guchar* q = line + x * static_cast<std::size_t>(channels);
            // Alpha is clamped before it is used as a divisor, because the filter can push it
            // outside 0 to 255.
            const float a = alpha ? std::clamp(p[3], 0.0f, 255.0f) : 255.0f;
            // Undoes the premultiplication: 40 * 255 / 51 is 200 again. Fully transparent pixels
            // become black, which avoids dividing by zero; without alpha the factor is one.
            for (int c = 0; c < 3; ++c) q[c] = a > 0.0f ? clamp_byte(p[c] * 255.0f / a) : 0;
            if (alpha) q[3] = clamp_byte(a);
        }
    }
    return Image(std::unique_ptr<GdkPixbuf, PixbufUnref>(result.release()));
}

Image Image::shrunk_to_fit(Size box) const {
    const Size target = fit_within(size(), box);
    // The copy gives the new Image pixels of its own even when nothing is scaled, so this one
    // keeps its reference.
    if (target == size()) return Image(std::unique_ptr<GdkPixbuf, PixbufUnref>(gdk_pixbuf_copy(pixbuf_.get())));
    return resized(target);
}

namespace {

// keys and values are parallel arrays ended by a null pointer, or both null when there are no
// options.
Result<Bytes> save(GdkPixbuf* pixbuf, const char* type, char** keys, char** values) {
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* raw = nullptr;
    if (!gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &length, type, keys, values, &raw))
        return std::unexpected(Error{Error::Kind::Encode, take_error_message(raw, "encoding failed")});
    // gdk-pixbuf allocated the buffer, so it has to be freed here; owning it before the copy frees
    // it even if building the Bytes throws.
    GCharPtr owned(buffer);
    return Bytes(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + length);
}

}  // namespace

Result<Bytes> Image::encode_png() const { return save(pixbuf_.get(), "png", nullptr, nullptr); }

Result<Bytes> Image::encode_jpeg(int quality) const {
    // Clamped because the JPEG saver refuses a quality outside 0 to 100. The string must outlive
    // the save call, as values points into it.
    std::string level = std::to_string(std::clamp(quality, 0, 100));
    char key[] = "quality";
    char* keys[] = {key, nullptr};
    char* values[] = {level.data(), nullptr};
    if (!has_alpha()) return save(pixbuf_.get(), "jpeg", keys, values);
    // JPEG has no alpha, so the fourth byte is dropped without blending onto a background: a fully
    // transparent red pixel comes out solid red.
    const Bytes rgba_pixels = pixels();
    Bytes rgb(rgba_pixels.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < rgba_pixels.size(); i += 4, j += 3) std::memcpy(&rgb[j], &rgba_pixels[i], 3);
    const Image opaque = from_pixels(size(), false, rgb);
    return save(opaque.pixbuf_.get(), "jpeg", keys, values);
}

// A picture that already fits the box keeps its size, and PNG keeps any transparency.
Result<Bytes> Image::thumbnail_png(Size box) const { return shrunk_to_fit(box).encode_png(); }

}  // namespace support::image
