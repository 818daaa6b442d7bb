/*
 * Exercises the picture side of the notes store: processing raw bytes, storing and reading files
 * named by hash, finding references in note text and removing leftovers. Helpers build pictures in
 * memory with known colours or fixed noise, so expected sizes, pixels and error texts can be
 * written out. Tests that touch the disk work in a temporary folder of their own, and file age is
 * simulated by setting the modification time back. The tables compare results through error_of,
 * which turns success into the text "ok".
 */
#include "bl_notes/images.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "support/blake3.hpp"
#include "support/codec.hpp"
#include "support/image.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace images = bl_notes::images;
namespace img = support::image;
using images::Bytes;

namespace {

// An opaque picture, left half red and right half blue, so orientation shows in its corners.
img::Image halves(img::Size size) {
    Bytes px(std::size_t{size.width} * size.height * 3);
    for (std::size_t i = 0; i < px.size() / 3; ++i) {
        // The remainder is the pixel's column. At width 80, columns 0 to 39 are red and 40 to 79
        // blue; an odd width gives the extra column to blue.
        const bool left = i % size.width < size.width / 2;
        px[i * 3] = left ? 255 : 0;
        px[i * 3 + 2] = left ? 0 : 255;
    }
    return img::Image::from_pixels(size, false, px);
}

Bytes png_of(img::Size size) { return *halves(size).encode_png(); }

// RGBA noise that no PNG compresses under 1 MiB, with its right half fully transparent.
Bytes noisy_png(img::Size size) {
    // The fixed seed gives the same noise on each run, so the sizes that tests rely on do not
    // vary.
    std::mt19937 random(7);
    Bytes px(std::size_t{size.width} * size.height * 4);
    for (std::size_t i = 0; i < px.size() / 4; ++i) {
        const bool left = i % size.width < size.width / 2;
        // Transparent pixels get noise too. At 1000 x 600 that makes 1,800,000 random colour
        // bytes; the opaque half alone would have 900,000, which is under 1 MiB.
        for (int c = 0; c < 3; ++c) px[i * 4 + c] = static_cast<std::uint8_t>(random());
        px[i * 4 + 3] = left ? 255 : 0;
    }
    return *img::Image::from_pixels(size, true, px).encode_png();
}

// Puts an EXIF segment with only the orientation tag after the JPEG start marker.
Bytes with_orientation(const Bytes& jpeg, std::uint8_t orientation) {
    // The length 0x0022 is 34: it counts its own two bytes and the 32 after them, but not the
    // marker FF E1. "MM" makes the numbers big-endian, so the orientation is the second byte of
    // its two-byte value. Adding a tag means changing both the length and the entry count.
    const std::uint8_t exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M',         0, 42, 0, 0, 0, 8,
                                 0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0,   orientation, 0, 0,  0, 0, 0, 0};
    // The first two bytes are the start marker, which must stay in front; the rest of the JPEG
    // follows the new segment unchanged.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), std::begin(exif), std::end(exif));
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

img::Image decoded(const images::Picture& p) { return std::move(*img::Image::decode(p.bytes)); }

std::string hash_of(const Bytes& bytes) { return support::codec::hex(support::blake3(bytes)); }

std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// The stream is a temporary, so the file is flushed and closed before this returns and a later
// age() is not undone by a late write.
void write(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// Well-formed ids of 64 lower-case hex digits that are not computed from any content. They suit
// the tests of reading, references and cleaning, where names matter and contents are not compared
// with them.
const std::string hash_a(64, 'a'), hash_b(64, 'b'), hash_c(64, 'c'), hash_d(64, 'd'), hash_e(64, 'e');

}  // namespace

TEST(PictureProcess, RefusesWithTheFixedTexts) {
    Bytes wide_header = png_of({4, 4});
    // 0x4E21 is 20001. In a PNG the width is the four bytes at offset 16, after the 8-byte
    // signature and the header chunk's length and type; the height follows at offset 20.
    const std::uint8_t width_20001[] = {0, 0, 0x4E, 0x21};
    std::copy(std::begin(width_20001), std::end(width_20001), wide_header.begin() + 16);
    // 132 megapixels, inside every other limit: refused from its header before a pixel is decoded.
    Bytes huge_header = wide_header;
    const std::uint8_t side_11500[] = {0, 0, 0x2C, 0xEC, 0, 0, 0x2C, 0xEC};
    std::copy(std::begin(side_11500), std::end(side_11500), huge_header.begin() + 16);
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expect;
    };
    // The size case holds 20 * 1024 * 1024 + 1 bytes that are no picture either, so its text also
    // shows that size is judged before format. The 20001 px case has just 4 rows, so it is refused
    // for its width and not its area.
    const Case cases[] = {
        {"empty", {}, "the file is empty"},
        {"over 20 MB", Bytes(20971521, 0x89), "the file is over 20 MB"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "not a picture Brimlatch can read"},
        {"svg", Bytes(svg.begin(), svg.end()), "not a picture Brimlatch can read"},
        {"truncated header", Bytes(wide_header.begin(), wide_header.begin() + 14), "not a picture Brimlatch can read"},
        {"20001 px wide", wide_header, "not a picture Brimlatch can read"},
        {"11500 x 11500 px", huge_header, "not a picture Brimlatch can read"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(images::process(c.bytes)), c.expect) << c.name;
}

// A stream cut short is refused, not stored with its lower part blank.
TEST(PictureProcess, RefusesATruncatedPicture) {
    const Bytes whole = noisy_png({64, 64});
    // Makes sure the cut below stays inside the buffer and really drops data; the next line shows
    // that the whole picture is accepted, so the refusal comes from the cut.
    ASSERT_GT(whole.size(), 3000u);
    ASSERT_TRUE(images::process(whole));
    const auto cut = images::process(Bytes(whole.begin(), whole.begin() + 3000));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, bl_notes::Error::Kind::Invalid);
}

TEST(PictureProcess, ShrinksToTheLongerSide) {
    struct Case {
        img::Size in, out;
    };
    // The longer side becomes 1600 and the other follows in proportion: 3000 * 1600 / 4000 = 1200,
    // and 1600 * 1600 / 1601 is just over 1599. A longer side of exactly 1600 is left alone.
    const Case cases[] = {{{4000, 3000}, {1600, 1200}}, {{1600, 1601}, {1599, 1600}}, {{1600, 900}, {1600, 900}}};
    for (const auto& c : cases) {
        const auto picture = images::process(png_of(c.in));
        ASSERT_TRUE(picture) << picture.error().message();
        EXPECT_EQ(picture->media_type, "image/png");
        EXPECT_EQ(decoded(*picture).size(), c.out) << c.in.width << "x" << c.in.height;
        // The hash is that of the processed bytes, not of the bytes handed in.
        EXPECT_EQ(picture->hash, hash_of(picture->bytes));
    }
}

TEST(PictureProcess, TurnsAnExifRotatedPhotoUpright) {
    // Orientation 6 means the stored picture needs a quarter turn clockwise, which takes the red
    // left half to the top and turns 80 x 40 into 40 x 80.
    const Bytes rotated = with_orientation(*halves({80, 40}).encode_jpeg(95), 6);
    const auto picture = images::process(rotated);
    ASSERT_TRUE(picture) << picture.error().message();
    const img::Image upright = decoded(*picture);
    EXPECT_EQ(upright.size(), (img::Size{40, 80}));
    const Bytes px = upright.rgba();
    // The index is (row * width + column) * 4, giving the red channel at row 2, column 20. JPEG is
    // lossy, so the checks use bounds and rows far from the colour seam at row 40.
    EXPECT_GT(px[(2 * 40 + 20) * 4], 200);  // red on top
    EXPECT_LT(px[(77 * 40 + 20) * 4], 60);  // blue at the bottom
    // Decoding the result again finds no orientation left to apply.
    EXPECT_EQ(decoded(*images::process(picture->bytes)).size(), (img::Size{40, 80}));
}

TEST(PictureProcess, KeepsSmallTransparencyAndPutsLargeOnWhite) {
    Bytes px(16 * 16 * 4, 0);
    const auto small = images::process(*img::Image::from_pixels({16, 16}, true, px).encode_png());
    ASSERT_TRUE(small);
    EXPECT_EQ(small->media_type, "image/png");
    // Offset 3 is the alpha of the first pixel, still fully transparent.
    EXPECT_EQ(decoded(*small).rgba()[3], 0);

    const auto large = images::process(noisy_png({1000, 600}));
    ASSERT_TRUE(large) << large.error().message();
    EXPECT_EQ(large->media_type, "image/jpeg");
    const img::Image photo = decoded(*large);
    EXPECT_FALSE(photo.has_alpha());
    const Bytes rgba = photo.rgba();
    // Row 300, column 900 lies in the transparent right half, which starts at column 500.
    // Near-white there shows that the noise hidden under zero alpha did not come through.
    const std::size_t right = (300 * 1000 + 900) * 4;
    EXPECT_GT(rgba[right], 245);
    EXPECT_GT(rgba[right + 1], 245);
    EXPECT_GT(rgba[right + 2], 245);
}

TEST(PictureStore, SameBytesGiveOneFileAndAreRefreshed) {
    support::TempDir dir;
    // Neither folder level is made by the test, so store has to create both.
    const fs::path folder = dir / "data" / "note-images";
    const auto first = images::process(png_of({30, 20}));
    const auto second = images::process(png_of({30, 20}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->hash, second->hash);

    const auto path = images::store(folder, *first);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, folder / (first->hash + ".png"));
    EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);

    // The date matters because clean goes by age: storing a picture again must renew its time, or
    // a fresh paste of an old unreferenced picture could be removed. The 47 hours below leave an
    // hour of slack.
    age(*path, std::chrono::hours(48));
    const auto old_time = fs::last_write_time(*path);
    ASSERT_EQ(images::store(folder, *second), *path);
    EXPECT_GT(fs::last_write_time(*path), old_time + std::chrono::hours(47));
    // One entry means the second store added no duplicate and no temporary file stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(PictureStore, ReceivedBytesAreChecked) {
    support::TempDir dir;
    const Bytes jpeg_head = {0xFF, 0xD8, 0xFF};
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
    const Bytes png = png_of({3, 3});
    std::string upper = hash_of(png);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    struct Case {
        const char* name;
        std::string hash;
        Bytes bytes;
        std::string expect;
    };
    // Three leading bytes pass as a JPEG, so received data is not decoded here. The big case is 8
    // MiB plus one byte and also has the wrong hash, yet reports "not a picture", so the size
    // check comes before the comparison. The empty and gif cases carry their true hashes and fail
    // for their content alone.
    const Case cases[] = {
        {"jpeg head", hash_of(jpeg_head), jpeg_head, "ok"},
        {"png", hash_of(png), png, "ok"},
        {"too big", hash_of(jpeg_head), Bytes(8388609, 0xFF), "not a picture"},
        {"empty", hash_of({}), {}, "not a picture"},
        {"upper-case hash", upper, png, "not a picture"},
        {"gif", hash_of(gif), gif, "not a PNG or JPEG"},
        {"other hash", hash_of(jpeg_head), png, "the picture does not match its id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(images::store_received(dir.path(), c.hash, c.bytes)), c.expect) << c.name;
    EXPECT_TRUE(fs::exists(dir / (hash_of(jpeg_head) + ".jpg")));
    EXPECT_TRUE(images::exists(dir.path(), hash_of(png)));
}

TEST(PictureRead, PrefersPngAndChecksTheId) {
    support::TempDir dir;
    write(dir / (hash_a + ".png"), {1, 2});
    write(dir / (hash_a + ".jpg"), {3});
    write(dir / (hash_b + ".jpg"), {4});
    // Two layers: the outer result fails for a malformed id, while the inner optional is empty
    // when the id is well formed but has no file.
    const auto both = images::read(dir.path(), hash_a);
    ASSERT_TRUE(both && *both);
    EXPECT_EQ((*both)->first, (Bytes{1, 2}));
    EXPECT_EQ((*both)->second, "image/png");
    // The single byte 4 encodes as "BA==".
    EXPECT_EQ(*images::read_data_url(dir.path(), hash_b), "data:image/jpeg;base64,BA==");
    EXPECT_EQ(*images::read(dir.path(), hash_c), std::nullopt);
    EXPECT_EQ(*images::read_data_url(dir.path(), hash_c), std::nullopt);
    const std::string upper(64, 'A');
    EXPECT_EQ(error_of(images::read(dir.path(), upper)), "not a picture id");
    EXPECT_FALSE(images::exists(dir.path(), upper));
    EXPECT_FALSE(images::exists(dir.path(), hash_c));
    EXPECT_TRUE(images::exists(dir.path(), hash_b));
}

TEST(PictureAdd, DecodesStrictBase64) {
    support::TempDir dir;
    const Bytes png = png_of({5, 5});
    // White space around the text is accepted, but the second bad case below shows that a line
    // break inside it is not.
    const auto hash = images::add_base64(dir.path(), "\n " + support::codec::base64(png) + " \n");
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_TRUE(images::exists(dir.path(), *hash));
    const std::string text = support::codec::base64(png);
    // The first loses its last character, so its length is no multiple of four. "QR==" has stray
    // bits set after its one byte; the strict form of that byte is "QQ==".
    for (const std::string& bad :
         {text.substr(0, text.size() - 1), text.substr(0, 8) + "\n" + text.substr(8), std::string("QR==")})
        EXPECT_EQ(error_of(images::add_base64(dir.path(), bad)), "not a picture") << bad;
}

TEST(PictureReferences, Table) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V expect;
    };
    // A repeated id is listed once. The prefix may follow other letters, and 64 digits are taken
    // even if more hex digits come after. In the doubled prefix the failed first match must not
    // swallow the second.
    const Case cases[] = {
        {"![](blimg:" + hash_a + ") and ![](blimg:" + hash_b + ") and blimg:" + hash_a, {hash_a, hash_b}},
        {"blimg:" + std::string(64, 'A'), {}},
        {"blimg:" + std::string(63, 'a'), {}},
        {"xblimg:" + hash_c + "0123456", {hash_c}},
        {"blimg:blimg:" + hash_d, {hash_d}},
        {"no pictures", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(images::referenced(c.text), c.expect) << c.text;
}

TEST(PictureClean, RemovesOnlyOldUnreferencedPictureFiles) {
    support::TempDir dir;
    bl_notes::NotesModule module;
    const bl_core::Module* modules[] = {&module};
    auto db = std::move(*bl_core::Db::open(dir / "brimlatch.db", modules));
    {
        // The block releases this connection before clean works on the same database.
        auto c = std::move(*db->conn());
        ASSERT_TRUE(bl_core::exec(c,
                                  "INSERT INTO notes (id, body, created_at, updated_at, hlc, deleted_at) VALUES "
                                  "('live', '![](blimg:" +
                                      hash_a +
                                      ")', 1, 1, 'h', NULL), "
                                      "('tomb', '![](blimg:" +
                                      hash_b + ")', 1, 1, 'h', 9)"));
    }
    const fs::path folder = dir / "note-images";
    // A folder that does not exist yet counts as nothing to remove, not as an error.
    EXPECT_EQ(*images::clean(*db, folder, std::chrono::hours(24)), 0u);

    fs::create_directory(folder);
    const std::string names[] = {hash_a + ".png", hash_b + ".jpg", hash_c + ".png", hash_d + ".jpg", hash_e + ".tmp",
                                 hash_e + ".Ab12Cd.tmp", "notes.txt", hash_c + ".png.bak",
                                 // Left by writes that never finished: old ones go, whatever their name holds.
                                 hash_a + ".png.Xy12Zq.tmp", "left-over.tmp", hash_a + ".png.Young1.tmp"};
    for (const auto& name : names) {
        write(folder / name, {1});
        age(folder / name, std::chrono::hours(25));
    }
    // An unreferenced picture and an unfinished write, both one hour old, stay because they are
    // younger than the 24-hour limit.
    age(folder / (hash_d + ".jpg"), std::chrono::hours(1));
    age(folder / (hash_a + ".png.Young1.tmp"), std::chrono::hours(1));
    // The five are the old unreferenced hash_c picture and the four old .tmp files. The hash_b
    // picture stays although its note is marked deleted, since a deleted note's text still counts
    // as a reference.
    EXPECT_EQ(*images::clean(*db, folder, std::chrono::hours(24)), 5u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{hash_a + ".png", hash_a + ".png.Young1.tmp", hash_b + ".jpg",
                                              hash_c + ".png.bak", hash_d + ".jpg", "notes.txt"}));
}
