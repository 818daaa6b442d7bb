/*
 * Checks the program's clipboard against independent X clients. Text, file lists and pictures are
 * written in process and read back with xclip, while the reading side is fed by xclip or by a
 * scripted TestOwner. The last tests go below paste to Clipboard::fetch, where they can choose the
 * wanted targets and the byte limit, to cover silence, late answers and oversized content. Because
 * one X server serves the whole suite, the selections outlive each test, so a test takes ownership
 * itself before it reads.
 */
#include "bl_platform/paste.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "bl_platform/selection.hpp"
#include "support/image.hpp"
#include "support/temp_dir.hpp"
#include "x_session.hpp"

namespace paste = bl_platform::paste;
namespace image = support::image;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A valid PNG header that claims 100000 x 100000 pixels, with no pixels behind it.
const std::string huge("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0\0\0\0\0", 33);

// The process-wide clipboard client stays bound to the first display it meets, so the suite shares one server.
class Paste : public ::testing::Test {
protected:
    static void SetUpTestSuite() { x_ = new test_x::XServer(); }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }

    // A failed xclip run yields the marker text "xclip failed" rather than an error, so callers
    // can compare the result directly. A target the owner does not offer ends up there too.
    static std::string xclip_out(const std::string& selection, const std::string& target = "UTF8_STRING") {
        auto [status, out] = test_x::run({"xclip", "-o", "-selection", selection, "-target", target});
        return status == 0 ? out : "xclip failed";
    }

    // With -quiet xclip stays in the foreground, so the child itself is the selection owner and
    // the caller must hold on to it while its data is to be read. Waiting for the message on
    // stderr matters: without it a read could still reach the previous owner.
    static std::unique_ptr<test_x::Child> xclip_in(std::string data, std::string target) {
        auto c = std::make_unique<test_x::Child>(
            std::vector<std::string>{"xclip", "-i", "-quiet", "-selection", "clipboard", "-target", target},
            std::move(data));
        EXPECT_TRUE(c->stderr_shows("Waiting for selection requests"));
        return c;
    }

    // A picture of noise, so that its PNG stays about as large as its pixels.
    static image::Image noise(std::uint32_t w, std::uint32_t h) {
        // The fixed seed gives the same pixels on every run, so a failure can be repeated.
        std::mt19937 rng(7);
        // Widening w first keeps the product from being computed in 32 bits.
        Bytes px(std::size_t{w} * h * 4);
        for (auto& b : px) b = static_cast<std::uint8_t>(rng());
        return image::Image::from_pixels({w, h}, true, px);
    }

    static std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

    static test_x::XServer* x_;
};
test_x::XServer* Paste::x_ = nullptr;

}  // namespace

TEST_F(Paste, TextIsReadByOtherClientsFromBothSelections) {
    ASSERT_TRUE(paste::write_text("Grüße, Welt"));
    EXPECT_EQ(xclip_out("clipboard"), "Grüße, Welt");
    EXPECT_EQ(xclip_out("primary"), "Grüße, Welt");
    EXPECT_NE(xclip_out("clipboard", "TARGETS").find("UTF8_STRING"), std::string::npos);
}

TEST_F(Paste, TextIsReadUnderEveryTargetOtherProgramsAskFor) {
    struct Case {
        std::string text;
        std::string target;
        std::string served;  // "" for a target that is not offered
    };
    // The arrow in the second text has no Latin-1 code. That is why STRING is not offered for it
    // and TEXT falls back to UTF-8, while the first text goes out as Latin-1 under both.
    const std::string latin = "Grüße, Welt", wide = "Grüße → Welt";
    // Split in two because a hex escape swallows every hex digit after it: joined, "\xDFe" would
    // be read as one escape, \xDFE, which does not fit a char.
    const std::string latin1_bytes =
        "Gr\xFC\xDF"
        "e, Welt";
    const Case cases[] = {
        {latin, "UTF8_STRING", latin},
        {latin, "text/plain;charset=utf-8", latin},
        {latin, "STRING", latin1_bytes},
        {latin, "TEXT", latin1_bytes},
        {latin, "text/plain", latin},
        {wide, "UTF8_STRING", wide},
        {wide, "text/plain;charset=utf-8", wide},
        {wide, "STRING", ""},
        {wide, "TEXT", wide},
        {wide, "text/plain", wide},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(paste::write_text(c.text));
        auto listed = xclip_out("clipboard", "TARGETS");
        // The target has to match a whole line of the list. A plain search for "STRING" would
        // succeed inside "UTF8_STRING", and "text/plain" inside "text/plain;charset=utf-8". The
        // second test covers the first line, which has no newline before it.
        bool offered = (listed + "\n").find("\n" + c.target + "\n") != std::string::npos ||
                       listed.starts_with(c.target + "\n");
        EXPECT_EQ(offered, !c.served.empty()) << c.text << " " << c.target << ": " << listed;
        if (!c.served.empty()) EXPECT_EQ(xclip_out("clipboard", c.target), c.served) << c.text << " " << c.target;
    }
}

TEST_F(Paste, LargeTextGoesIncrementally) {
    // The odd length, 3145745 bytes, is no multiple of any even chunk size, so the transfer ends
    // with a partly filled chunk.
    std::string big(3 * 1024 * 1024 + 17, 'a');
    // Every 997th byte gets a letter from 'b' to 'u' (index 0 gives 'b', index 997 gives 's'), so
    // lost or swapped chunks change the text instead of vanishing among equal letters.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('b' + i % 20);
    // Below this threshold the test would pass without touching the incremental path.
    ASSERT_GT(big.size(), bl_platform::selection::incr_threshold);
    ASSERT_TRUE(paste::write_text(big));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(xclip_out("clipboard") == big);
}

TEST_F(Paste, ALaterOwnerTakesOverAndWeCanTakeItBack) {
    ASSERT_TRUE(paste::write_text("ours"));
    {
        auto theirs = xclip_in("theirs", "UTF8_STRING");
        EXPECT_EQ(xclip_out("clipboard"), "theirs");
    }
    ASSERT_TRUE(paste::write_text("ours again"));
    EXPECT_EQ(xclip_out("clipboard"), "ours again");
}

TEST_F(Paste, FilesAreOfferedAsEscapedUris) {
    support::TempDir dir;
    auto odd = dir / "a b#%;<>?[]\\^`{|}\"\xC3\xA9";
    std::ofstream(odd).put('x');
    auto missing = dir / "gone";
    // The missing file is dropped from the list without failing the write, so a single URI is
    // expected below.
    const std::filesystem::path both[] = {odd, missing};
    ASSERT_TRUE(paste::write_files(both));
    // The offered paths are resolved ones, so the expectation must be resolved as well in case the
    // temporary directory is reached through a symlink.
    auto base = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(xclip_out("clipboard", "text/uri-list"),
              "file://" + base + "/a%20b%23%25%3B%3C%3E%3F%5B%5D%5C%5E%60%7B%7C%7D%22%C3%A9");

    // A file manager pastes the files, a terminal their paths.
    const std::filesystem::path two[] = {odd, dir / "."};
    // The second entry, the directory with "/." appended, comes out as the bare directory path.
    // Entries are separated by one newline, with none after the last.
    ASSERT_TRUE(paste::write_files(two));
    const std::string uris = "file://" + base + "/a%20b%23%25%3B%3C%3E%3F%5B%5D%5C%5E%60%7B%7C%7D%22%C3%A9\nfile://" +
                             base;
    EXPECT_EQ(xclip_out("clipboard", "x-special/gnome-copied-files"), "copy\n" + uris);
    EXPECT_EQ(xclip_out("clipboard", "text/uri-list"), uris);
    const std::string paths = base + "/a b#%;<>?[]\\^`{|}\"\xC3\xA9\n" + base;
    EXPECT_EQ(xclip_out("clipboard", "UTF8_STRING"), paths);
    EXPECT_EQ(xclip_out("clipboard", "text/plain"), paths);

    // With no existing path left there is nothing to offer, and the write reports an error.
    const std::filesystem::path none[] = {missing};
    auto r = paste::write_files(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the content could not be converted for the clipboard");
    EXPECT_NE(xclip_out("clipboard", "text/uri-list"), "xclip failed");  // the earlier list is still offered
}

TEST_F(Paste, PicturesRoundTripThroughOtherClients) {
    auto picture = noise(40, 30);
    auto png = picture.encode_png();
    ASSERT_TRUE(png);
    ASSERT_TRUE(paste::write_image(*png));
    auto served = xclip_out("clipboard", "image/png");
    auto decoded = image::Image::decode(Bytes(served.begin(), served.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgba(), picture.rgba());

    auto owner = xclip_in(text_of(*png), "image/png");
    auto read = paste::read_image();
    // Two layers are checked: the outer result says whether reading worked, the inner one whether
    // there was a picture. Hence the double dereference below.
    ASSERT_TRUE(read && *read);
    auto back = image::Image::decode(**read);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba(), picture.rgba());
}

// A photo is offered as it is at once; its PNG is made only when a program asks for it, while the clipboard goes
// on answering others.
TEST_F(Paste, APictureIsOfferedAsItIsAndConvertedOnlyWhenAsked) {
    Bytes px(std::size_t{4000} * 3000 * 3);
    // Column, row and channel are mixed by XOR and cut to eight bits. Index 12004 is column 1, row
    // 1, channel 1, giving 1 ^ 1 ^ 85 = 85.
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<std::uint8_t>((i / 3 % 4000) ^ (i / 12000) ^ (i % 3 * 85));
    auto jpeg = image::Image::from_pixels({4000, 3000}, false, px).encode_jpeg(90);
    ASSERT_TRUE(jpeg);
    ASSERT_TRUE(paste::write_image(*jpeg));
    auto targets = xclip_out("clipboard", "TARGETS");
    EXPECT_NE(targets.find("image/jpeg"), std::string::npos) << targets;
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;

    // Started here but collected only by finish() below, so its PNG request overlaps the JPEG read
    // in between.
    test_x::Child png_reader({"xclip", "-o", "-selection", "clipboard", "-target", "image/png"}, "");
    // The JPEG itself is served while the PNG is still being made.
    EXPECT_TRUE(xclip_out("clipboard", "image/jpeg") == text_of(*jpeg));
    auto [status, png] = png_reader.finish();
    ASSERT_EQ(status, 0);
    auto converted = image::Image::decode(Bytes(png.begin(), png.end()));
    ASSERT_TRUE(converted) << converted.error().message();
    // JPEG is lossy, so the PNG is held against the decoded JPEG and not against the pixels it was
    // made from.
    EXPECT_EQ(converted->rgba(), image::Image::decode(*jpeg)->rgba());
    // Made once: a second program gets the same PNG.
    EXPECT_TRUE(xclip_out("clipboard", "image/png") == png);
}

TEST_F(Paste, LargePicturesAreReadIncrementally) {
    auto picture = noise(400, 400);
    auto png = picture.encode_png();
    ASSERT_TRUE(png);
    // The noise takes 640000 bytes as pixels and hardly shrinks as PNG, so pieces of 65536 bytes
    // make about ten of them.
    test_x::TestOwner owner(test_x::OwnerOptions{{{"image/png", text_of(*png)}}, true, 65536});
    auto read = paste::read_image();
    ASSERT_TRUE(read && *read);
    auto back = image::Image::decode(**read);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba(), picture.rgba());
}

TEST_F(Paste, WhatIsNoPictureReadsAsNone) {
    struct Case {
        std::string name;
        std::string target;
        std::string data;
    };
    const Case cases[] = {
        {"text only", "UTF8_STRING", "just words"},
        {"not a picture", "image/png", "garbage bytes"},
        {"crafted size", "image/png", huge},
    };
    // Each case must read as a success without a picture: a missing target and undecodable data
    // are both "none", not errors.
    for (const auto& c : cases) {
        auto owner = xclip_in(c.data, c.target);
        auto read = paste::read_image();
        ASSERT_TRUE(read) << c.name;
        EXPECT_FALSE(*read) << c.name;
    }
}

// Writing is stricter than reading: the oversized header that reads as "no picture" is an error
// here.
TEST_F(Paste, UndecodableBytesAreRefusedWithTheDecoderText) {
    for (const std::string& junk : {std::string("this is no image"), huge}) {
        auto r = paste::write_image(Bytes(junk.begin(), junk.end()));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with("cannot decode image: ")) << r.error().text;
        // Some reason from the decoder must follow the prefix.
        EXPECT_GT(r.error().text.size(), std::string("cannot decode image: ").size());
    }
}

TEST_F(Paste, AnOwnerThatNeverAnswersTimesOut) {
    auto clipboard = bl_platform::selection::Clipboard::open();
    ASSERT_TRUE(clipboard);
    test_x::TestOwner silent(test_x::OwnerOptions{{{"image/png", "x"}}, false});
    const std::string_view wanted[] = {"image/png"};
    auto r = (*clipboard)->fetch(bl_platform::selection::Which::Clipboard, wanted, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the clipboard owner did not answer in time");
    // A fetch that times out has asked once and does not retry.
    EXPECT_EQ(silent.requests(), 1);
    // After giving up, the next owner is read normally and the silent one's request does not get in the way.
    test_x::TestOwner answering(test_x::OwnerOptions{{{"image/png", "png bytes"}}});
    auto ok = (*clipboard)->fetch(bl_platform::selection::Which::Clipboard, wanted, 1024);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(text_of((*ok)->bytes), "png bytes");
}

TEST_F(Paste, ALateAnswerToAnEarlierRequestIsNotTaken) {
    auto clipboard = bl_platform::selection::Clipboard::open();
    ASSERT_TRUE(clipboard);
    test_x::OwnerOptions late{{{"image/png", "png bytes"}}};
    late.refuse_first_late = true;
    test_x::TestOwner owner(late);
    const std::string_view wanted[] = {"image/png"};
    auto first = (*clipboard)->fetch(bl_platform::selection::Which::Clipboard, wanted, 1024);
    // The first fetch must fail rather than report that nothing was offered.
    ASSERT_FALSE(first);
    // The refusal of the first request arrives while the second waits; taking it would read as "nothing offered".
    auto second = (*clipboard)->fetch(bl_platform::selection::Which::Clipboard, wanted, 1024);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(text_of((*second)->bytes), "png bytes");
}

TEST_F(Paste, ReadingTooMuchIsAnError) {
    auto clipboard = bl_platform::selection::Clipboard::open();
    ASSERT_TRUE(clipboard);
    const std::string_view wanted[] = {"UTF8_STRING"};
    // The content is one byte over the limit. In pieces of 100, ten of them reach exactly 1000 and
    // the eleventh passes it, so the limit has to hold for the total, not for a single piece.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{100}}) {
        test_x::TestOwner owner(test_x::OwnerOptions{{{"UTF8_STRING", std::string(1001, 'z')}}, true, chunk});
        auto r = (*clipboard)->fetch(bl_platform::selection::Which::Clipboard, wanted, 1000);
        ASSERT_FALSE(r) << chunk;
        EXPECT_EQ(r.error().text, "the clipboard content is larger than 1000 bytes");
    }
}
