#pragma once
// Raster pictures from untrusted bytes: the format is recognised from its magic bytes alone (PNG, JPEG, GIF, WebP,
// BMP, TIFF; everything else, SVG included, is refused), the size is read from the header and checked against the
// caller's limits before any pixel is decoded, decoding goes through gdk-pixbuf with the embedded orientation
// applied, and the result can be shrunk with a Lanczos-3 filter and written as PNG or JPEG.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace support::image {

using Bytes = std::vector<std::uint8_t>;

enum class Format { Png, Jpeg, Gif, Webp, Bmp, Tiff };

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

struct Limits {
    std::uint32_t max_width = 20000;
    std::uint32_t max_height = 20000;
    // Bytes of the decoded picture, counted as four bytes a pixel.
    std::uint64_t max_memory = 536870912;
    // Width times height; a small file can state a huge picture, and its decoding takes the time and memory of it.
    std::uint64_t max_pixels = std::uint64_t{20000} * 20000;
};

struct Error {
    enum class Kind {
        Unsupported,  // no accepted format, a header that cannot be read, or a size over the limits
        Decode,       // the codec failed on the pixel data
        Encode,       // the codec failed to write the picture
    };
    Kind kind;
    std::string detail;  // the codec's own text, or what was refused

    std::string message() const;
};
template <class T>
using Result = std::expected<T, Error>;

// The format named by the first bytes, or nothing when they name none of the accepted ones.
std::optional<Format> sniff(std::span<const std::uint8_t> bytes);
// "image/png", "image/jpeg", ...
std::string_view media_type(Format format);
// Width and height as the header states them, without decoding; nothing when the header is short or malformed.
std::optional<Size> header_size(Format format, std::span<const std::uint8_t> bytes);

// The format, once the header's size is found within `limits`: what `decode` checks before it decodes anything,
// so a caller can refuse bytes at once and leave the decoding for later.
Result<Format> check_header(std::span<const std::uint8_t> bytes, const Limits& limits = {});

// The box-fitting rule used for shrinking: the limiting side becomes the box's side and the other is scaled by the
// same factor, rounded to the nearest pixel and at least 1. A picture already inside the box keeps its size.
Size fit_within(Size size, Size box);

// A decoded picture with 8-bit channels, RGB or RGBA.
class Image {
public:
    // Sniffs, checks the header against `limits`, decodes the first still image and applies the embedded (EXIF)
    // orientation so the result stands upright. Data that ends before the last row of the picture is a decoding
    // failure, not a picture with a blank lower part.
    static Result<Image> decode(std::span<const std::uint8_t> bytes, const Limits& limits = {});
    // Tightly packed rows of 3 (RGB) or 4 (RGBA) bytes a pixel; the byte count must match.
    static Image from_pixels(Size size, bool alpha, std::span<const std::uint8_t> pixels);

    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    ~Image();

    Size size() const;
    bool has_alpha() const;
    // Tightly packed rows, 4 bytes a pixel when the picture has alpha and 3 otherwise.
    Bytes pixels() const;
    // Tightly packed RGBA rows; opaque pictures get an alpha of 255.
    Bytes rgba() const;

    // A copy resampled to exactly `size` with a Lanczos filter of window 3 (alpha is resampled premultiplied).
    Image resized(Size size) const;
    // `resized` to `fit_within(size(), box)`, or a plain copy when it already fits.
    Image shrunk_to_fit(Size box) const;

    // PNG in the picture's own colour type with the codec's default compression.
    Result<Bytes> encode_png() const;
    // JPEG of the given quality (0-100). JPEG has no alpha: it is dropped, so a caller that cares about the
    // background flattens first.
    Result<Bytes> encode_jpeg(int quality) const;
    // A PNG no larger than `box`, for previews.
    Result<Bytes> thumbnail_png(Size box) const;

private:
    struct PixbufUnref {
        void operator()(GdkPixbuf* pixbuf) const;
    };
    explicit Image(std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf);
    std::unique_ptr<GdkPixbuf, PixbufUnref> pixbuf_;
};

}  // namespace support::image
