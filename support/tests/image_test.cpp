/*
 * Checks the image layer from the outside: telling formats by their first bytes, reading sizes
 * from headers, decoding under limits, applying EXIF orientation, shrinking and encoding. Most
 * tests start from a generated picture with a red and a blue half, encode it, decode it again and
 * sample the red channel at chosen points, so a swapped side or size shows as a wrong number. JPEG
 * loses detail, so colours that may have passed through it are compared with thresholds, while
 * sizes are compared exactly. One test needs ImageMagick's convert on the path and uses its
 * verdict on whole and cut files as the reference.
 */
#include "support/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

using namespace support::image;
using namespace std::string_literals;

namespace {

// A picture whose left half is red and right half blue, so a rotation or mirror shows in the corners.
Image halves(Size size, bool alpha = false) {
    const int channels = alpha ? 4 : 3;
    // The bytes start at zero and the loop never writes p[1], so green stays 0 throughout.
    Bytes pixels(std::size_t{size.width} * size.height * channels);
    for (std::uint32_t y = 0; y < size.height; ++y)
        for (std::uint32_t x = 0; x < size.width; ++x) {
            std::uint8_t* p = &pixels[(std::size_t{y} * size.width + x) * channels];
            // Integer division puts the middle column of an odd width in the blue half: for width
            // 5, columns 0 and 1 are red.
            const bool left = x < size.width / 2;
            p[0] = left ? 255 : 0;
            p[2] = left ? 0 : 255;
            // The right half gets alpha 0 but keeps blue 255, a hidden colour that the resize test
            // relies on.
            if (alpha) p[3] = left ? 255 : 0;
        }
    return Image::from_pixels(size, alpha, pixels);
}

// Encodes through gdk-pixbuf's own savers, for formats our layer only reads.
Bytes save_as(const Image& image, const char* type) {
    const Bytes px = image.pixels();
    const Size s = image.size();
    const int channels = image.has_alpha() ? 4 : 3;
    // The pixbuf borrows px rather than copying it, and no destroy callback is given, so px must
    // stay alive until the unref below. Rows are passed as tightly packed, width times channels
    // with no padding.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, image.has_alpha(), 8,
                                                 static_cast<int>(s.width), static_cast<int>(s.height),
                                                 static_cast<int>(s.width) * channels, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize length = 0;
    const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, type, nullptr, nullptr);
    g_object_unref(pixbuf);
    // A failed save yields an empty result instead of an error; the decode test asserts that the
    // bytes are not empty, so the format concerned is named there.
    if (!ok) return {};
    // Copied out first, because the buffer belongs to GLib and has to be released with g_free.
    Bytes out(buffer, buffer + length);
    g_free(buffer);
    return out;
}

// Inserts an EXIF segment right after the JPEG start marker carrying only the orientation tag.
Bytes with_orientation(const Bytes& jpeg, std::uint8_t orientation) {
    // The segment length counts its own two bytes but not the marker: 2 + 6 identifier + 8 TIFF
    // header + 2 entry count + 12 entry + 4 next offset = 34, or 0x22. Adding an entry means
    // raising both the length and the entry count.
    const std::uint8_t exif[] = {
        0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,                  // APP1, length 34, identifier
        'M',  'M',  0,    42,   0,   0,   0,   8,                          // big-endian TIFF header, directory at 8
        0,    1,                                                           // one entry
        0x01, 0x12, 0,    3,    0,   0,   0,   1,   0, orientation, 0, 0,  // orientation, SHORT, count 1
        0,    0,    0,    0,                                               // no next directory
    };
    // The start marker is two bytes long, so the input must hold at least that many.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), std::begin(exif), std::end(exif));
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The red channel at (x, y) of a decoded picture.
int red_at(const Image& image, std::uint32_t x, std::uint32_t y) {
    // rgba() gives four bytes a pixel even for a picture without alpha, which is why the index
    // uses a fixed 4.
    const Bytes px = image.rgba();
    return px[(std::size_t{y} * image.size().width + x) * 4];
}

const Bytes tiny_gif = {'G',  'I', 'F', '8', '9',  'a',  1, 0, 1, 0,    0x80, 0, 0,    0xFF, 0xFF,
                        0xFF, 0,   0,   0,   0x21, 0xF9, 4, 1, 0, 0,    0,    0, 0x2C, 0,    0,
                        0,    0,   1,   0,   1,    0,    0, 2, 2, 0x44, 1,    0, 0x3B};

}  // namespace

TEST(ImageSniff, AcceptsOnlyTheRasterFormats) {
    struct Case {
        std::string bytes;
        std::optional<Format> expect;
    };
    // Entries with a zero byte need the s suffix; as plain literals they would end at the first
    // NUL, leaving just "RIFF" of the WebP case. The WAVE entry shows that the RIFF container
    // alone is not enough, and the short PNG entry that six of the eight signature bytes are not
    // either.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\nrest", Format::Png},
        {"\xff\xd8\xff\xe0", Format::Jpeg},
        {"GIF87a..", Format::Gif},
        {"GIF89a..", Format::Gif},
        {"RIFF\0\0\0\0WEBPVP8 "s, Format::Webp},
        {"BM......", Format::Bmp},
        {"II*\0"s, Format::Tiff},
        {"MM\0*"s, Format::Tiff},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        {"<?xml version=\"1.0\"?><svg/>", std::nullopt},
        {"RIFF\0\0\0\0WAVEfmt "s, std::nullopt},
        {"\x89PNG\r\n", std::nullopt},
        {"hello", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(sniff({data, c.bytes.size()}), c.expect) << c.bytes;
    }
}

TEST(ImageDecode, ReadsEveryAcceptedFormatWithTheHeaderSize) {
    // Width and height differ so that exchanging them would fail the size checks.
    const Image source = halves({6, 4});
    struct Case {
        const char* type;
        Bytes bytes;
    };
    const Case cases[] = {
        {"png", *source.encode_png()},     {"jpeg", *source.encode_jpeg(90)}, {"bmp", save_as(source, "bmp")},
        {"tiff", save_as(source, "tiff")}, {"webp", save_as(source, "webp")},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.type;
        const auto format = sniff(c.bytes);
        // Stops the test on an unknown format, since the next line dereferences the result.
        ASSERT_TRUE(format) << c.type;
        EXPECT_EQ(header_size(*format, c.bytes), (Size{6, 4})) << c.type;
        const auto image = Image::decode(c.bytes);
        ASSERT_TRUE(image) << c.type << ": " << image.error().message();
        EXPECT_EQ(image->size(), (Size{6, 4})) << c.type;
        EXPECT_GT(red_at(*image, 0, 0), 200) << c.type;
        EXPECT_LT(red_at(*image, 5, 0), 60) << c.type;
    }
    const auto gif = Image::decode(tiny_gif);
    ASSERT_TRUE(gif) << gif.error().message();
    EXPECT_EQ(gif->size(), (Size{1, 1}));
}

TEST(ImageDecode, RefusesOversizeFromTheHeaderBeforeDecoding) {
    // Only the signature and header of a 20001 x 10 picture: the pixel data is missing, so a decoder that ran
    // would fail differently.
    Bytes wide = *halves({4, 4}).encode_png();
    // 20001 as the big-endian number PNG stores: 0x4E * 256 + 0x21 = 19968 + 33.
    const std::uint8_t width[] = {0, 0, 0x4E, 0x21};
    // The width sits at byte 16, after the 8-byte signature and the header chunk's 4-byte length
    // and 4-byte type.
    std::memcpy(&wide[16], width, 4);
    // 33 bytes are the signature (8) plus the whole header chunk: length 4, type 4, data 13 and
    // checksum 4.
    wide.resize(33);
    const auto refused = Image::decode(wide);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Unsupported);

    // The limits are inclusive: 100 pixels pass a maximum of 100 and fail 99. Memory is charged at
    // four bytes a pixel although this picture has no alpha, so 40000 bytes suffice and 39999 do
    // not.
    const Bytes png = *halves({100, 100}).encode_png();
    EXPECT_FALSE(Image::decode(png, {.max_width = 99}));
    EXPECT_FALSE(Image::decode(png, {.max_memory = 100 * 100 * 4 - 1}));
    EXPECT_TRUE(Image::decode(png, {.max_width = 100, .max_height = 100, .max_memory = 100 * 100 * 4}));
}

TEST(ImageDecode, RefusesTextTruncatedHeadersAndBrokenData) {
    const Bytes png = *halves({8, 8}).encode_png();
    const Bytes text = {'n', 'o', 't', 'e', 's'};
    EXPECT_EQ(Image::decode(text).error().kind, Error::Kind::Unsupported);
    // Twenty bytes end right after the width, before the height, so no size can be read. The 40
    // bytes further down hold the full 33-byte header, which moves the failure from Unsupported to
    // Decode.
    EXPECT_EQ(Image::decode(Bytes(png.begin(), png.begin() + 20)).error().kind, Error::Kind::Unsupported);
    const Bytes jpeg_head = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
    EXPECT_EQ(Image::decode(jpeg_head).error().kind, Error::Kind::Unsupported);
    EXPECT_EQ(Image::decode(Bytes(png.begin(), png.begin() + 40)).error().kind, Error::Kind::Decode);
}

// Pictures that ImageMagick makes, whole, cut short at several places and animated, in every format we read: we
// take exactly what ImageMagick takes, refuse the rest with words, and give an animation's first still image.
TEST(ImageDecode, TakesWhatImageMagickTakesAndRefusesPicturesCutShort) {
    support::TempDir dir;
    // Returns zero only if both the cd and convert succeed. The arguments reach the shell as
    // written, so names with special characters need their own quotes.
    auto magick = [&](const std::string& args) {
        return std::system(("cd '" + dir.path().string() + "' && convert " + args + " >/dev/null 2>&1").c_str());
    };
    // Fixed seeds make the pictures repeatable, and the two frames use different seeds so that
    // returning the second one would be noticed.
    const std::string still = "-seed 3 -size 160x120 plasma:",
                      frames = "-delay 10 -size 160x120 -seed 3 plasma: -seed 4 plasma: -loop 0";
    const std::pair<std::string, std::string> made[] = {
        {"baseline.jpg", still + " -quality 90"},
        {"progressive.jpg", still + " -interlace JPEG"},
        {"picture.png", still},
        {"picture.bmp", still},
        {"lossy.webp", still + " -define webp:lossless=false"},
        {"lossless.webp", still + " -define webp:lossless=true"},
        {"picture.gif", still},
        {"picture.tif", still},
        {"animated.webp", frames},
        {"animated.gif", frames},
    };
    auto read = [&](const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    int truncated = 0;
    for (const auto& [name, args] : made) {
        ASSERT_EQ(magick(args + " " + name), 0) << name << ": is ImageMagick installed?";
        const Bytes whole = read(name);
        // A file of 1000 bytes is tried at 1000, 999, 750, 500 and 32 bytes.
        for (std::size_t keep :
             {whole.size(), whole.size() - 1, whole.size() * 3 / 4, whole.size() / 2, std::size_t{32}}) {
            const std::string cut = "cut-" + std::to_string(keep) + "-" + name;
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before convert opens it.
            std::ofstream(dir / cut, std::ios::binary)
                .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(keep));
            // With -regard-warnings a mere warning about missing data also counts as a refusal;
            // null: throws the decoded picture away.
            const bool theirs = magick("-regard-warnings " + cut + " null:") == 0;
            const auto ours = Image::decode(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)));
            EXPECT_EQ(ours.has_value(), theirs) << cut << ": " << (ours ? "taken" : ours.error().message());
            if (!ours) {
                EXPECT_TRUE(ours.error().message().ends_with("the picture data ends early") ||
                            ours.error().message().ends_with("unreadable header"))
                    << cut << ": " << ours.error().message();
                // Adds one only for a shortened file, so a refused whole file does not count.
                truncated += keep < whole.size();
            } else if (name.starts_with("animated")) {
                // The reference is frame 0 of the whole file, even when a cut copy was accepted.
                // The quotes keep the shell from treating [0] as a pattern.
                ASSERT_EQ(magick("'" + name + "[0]' first.png"), 0);
                EXPECT_EQ(ours->rgba(), Image::decode(read("first.png"))->rgba()) << cut;
            }
        }
    }
    // Ten pictures with four cuts each give 40 shortened files. Without this floor the test could
    // pass with both sides accepting nearly everything.
    EXPECT_GE(truncated, 30);
}

TEST(ImageDecode, AppliesTheExifOrientation) {
    const Bytes jpeg = *halves({8, 4}).encode_jpeg(95);
    // 6: the stored picture must turn a quarter clockwise, so the red left half ends on top.
    const auto turned = Image::decode(with_orientation(jpeg, 6));
    ASSERT_TRUE(turned) << turned.error().message();
    EXPECT_EQ(turned->size(), (Size{4, 8}));
    // Rows 0 and 7 lie far from the seam, which falls between rows 3 and 4 after the turn, so JPEG
    // blur there does not matter.
    EXPECT_GT(red_at(*turned, 1, 0), 200);
    EXPECT_LT(red_at(*turned, 1, 7), 60);
    // 2: mirrored left to right.
    const auto mirrored = Image::decode(with_orientation(jpeg, 2));
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->size(), (Size{8, 4}));
    EXPECT_LT(red_at(*mirrored, 0, 1), 60);
    EXPECT_GT(red_at(*mirrored, 7, 1), 200);
}

TEST(ImageFit, Table) {
    struct Case {
        Size size, box, expect;
    };
    // The tighter side sets the scale: 4000x3000 shrinks by 0.4 to 1600x1200, and for 300x100 the
    // height 21.33 becomes 21. A picture that already fits is unchanged, and a side never drops to
    // zero: 3 * 0.08 = 0.24 gives 1.
    const Case cases[] = {
        {{4000, 3000}, {1600, 1600}, {1600, 1200}}, {{1600, 1601}, {1600, 1600}, {1599, 1600}},
        {{1600, 900}, {1600, 1600}, {1600, 900}},   {{20000, 3}, {1600, 1600}, {1600, 1}},
        {{300, 100}, {64, 64}, {64, 21}},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_within(c.size, c.box), c.expect) << c.size.width << "x" << c.size.height;
}

TEST(ImageResize, KeepsFlatColourAndTransparency) {
    const Image source = halves({400, 200}, true);
    const Image small = source.shrunk_to_fit({100, 100});
    EXPECT_EQ(small.size(), (Size{100, 50}));
    ASSERT_TRUE(small.has_alpha());
    // The samples come from row 25 of the 100x50 result, at columns 10 and 90 well inside each
    // half and at 49, the last red column. A filter reaching over the seam without weighting by
    // alpha would tint that last one blue.
    const Bytes px = small.rgba();
    const std::uint8_t* left = &px[(25 * 100 + 10) * 4];
    const std::uint8_t* right = &px[(25 * 100 + 90) * 4];
    EXPECT_EQ(left[0], 255);
    EXPECT_EQ(left[3], 255);
    EXPECT_EQ(right[3], 0);
    // The transparent half's hidden blue stays out of the opaque red half next to the seam.
    EXPECT_EQ(px[(25 * 100 + 49) * 4 + 2], 0);
}

TEST(ImageEncode, PngKeepsColourTypeAndJpegTakesQuality) {
    const Image rgba = halves({64, 64}, true);
    const auto png = Image::decode(*rgba.encode_png());
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->has_alpha());
    EXPECT_FALSE(Image::decode(*halves({64, 64}).encode_png())->has_alpha());

    // The source has alpha, which JPEG cannot store, so the decoded picture must report none.
    const auto low = rgba.encode_jpeg(10), high = rgba.encode_jpeg(95);
    ASSERT_TRUE(low && high);
    EXPECT_EQ(sniff(*low), Format::Jpeg);
    EXPECT_LT(low->size(), high->size());
    EXPECT_FALSE(Image::decode(*high)->has_alpha());

    // 640x320 in a 128 box scales by one fifth, giving 128x64.
    const auto thumb = halves({640, 320}).thumbnail_png({128, 128});
    ASSERT_TRUE(thumb);
    EXPECT_EQ(Image::decode(*thumb)->size(), (Size{128, 64}));
}
