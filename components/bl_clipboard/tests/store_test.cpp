/*
 * Drives captures through ingestion into a database and a folder of picture files, then reads
 * rows, files and payloads back to check what each operation left. Cases that need history build
 * their own store, so ids start at 1 and can be written as literals. Times are plain integers
 * handed to each call, which makes repeats, ageing and clocks that go back reproducible. Where a
 * row must have a shape that a capture would not give it, SQL inserts it directly and the ordinary
 * read, prune or delete call then has to cope with it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bl_clipboard/service.hpp"
#include "bl_clipboard/store.hpp"
#include "fixture.hpp"
#include "support/codec.hpp"
#include "support/image.hpp"

using namespace bl_clipboard;
using bl_clipboard::testing::Store;
namespace fs = std::filesystem;

namespace {

// One outcome as text, so a table can say what each capture should do.
std::string render(const Result<Ingested>& r) {
    // An error has to be ruled out first, since the variant can be read only from a successful
    // result. What is neither Stored nor Bumped must then be a SkipReason, or std::get throws.
    if (!r) return "error: " + r.error().message();
    if (auto* s = std::get_if<Stored>(&*r)) return fmt::format("stored {}", s->entry.id);
    if (auto* b = std::get_if<Bumped>(&*r))
        return fmt::format("bumped {} count {} at {}", b->entry.id, b->entry.copy_count, b->entry.last_copied_at);
    return fmt::format("skipped {}", name(std::get<SkipReason>(*r)));
}

Capture text(std::string t) { return TextCapture{std::move(t)}; }
Capture files(std::vector<std::string> p) { return FilesCapture{std::move(p)}; }

void write_file(const fs::path& path, std::string_view bytes) {
    // An ofstream does not create missing folders, so the parent is made first.
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes can be seen
    // through the file system before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A 40 by 20 picture of one flat shade, three bytes a pixel, 2400 bytes before encoding. Callers
// rely on equal shades giving equal bytes, and so the same entry, and on different shades giving
// different pictures.
Bytes jpeg_bytes(std::uint8_t shade) {
    std::vector<std::uint8_t> pixels(40 * 20 * 3, shade);
    auto jpeg = support::image::Image::from_pixels({40, 20}, false, pixels).encode_jpeg(90);
    EXPECT_TRUE(jpeg) << jpeg.error().message();
    return *jpeg;
}

// The condition is pasted into the SQL as it stands, so it must be a complete expression; the
// default matches all rows. An aggregate without GROUP BY yields exactly one row even on an empty
// table, so one step is enough.
std::int64_t count_rows(bl_core::Conn& conn, std::string_view where = "1 = 1") {
    auto stmt = bl_core::Stmt::prepare(conn, fmt::format("SELECT count(*) FROM clip_entries WHERE {}", where));
    EXPECT_TRUE(stmt && stmt->step());
    return stmt->int64(0);
}

}  // namespace

// The steps share one history and depend on their order, because an outcome rests on what came
// before. "again" stored at 10000 is skipped as a repeat at 11000 but bumped at 12000. "A" at
// 21000 is bumped only 1000 after its own last copy, because "B" came in between: the repeat rule
// looks at the newest entry alone.
TEST(ClipIngest, CapturesToOutcomes) {
    struct Step {
        Capture capture;
        std::int64_t now;
        std::string expect;
    };
    // Exactly the largest text accepted: 1048576 bytes are stored, and one more byte gives
    // TooLarge.
    const std::string limit_text(1'048'576, 'x');
    // Blank text is refused, the ideographic and no-break spaces included, but spaces around real
    // text count as content, so "  hello\n" and "hello" are two entries. Kind is part of identity
    // too: the files /a and /b and the text "/a\n/b" stay apart, and a text that spells out
    // "files\n/a" does not match the file list holding /a.
    const Step steps[] = {
        {text("  hello\n"), 1'000, "stored 1"},
        {text("hello"), 5'000, "stored 2"},
        {text(" \t\n  "), 6'000, "skipped Empty"},
        {text("\u3000\u00a0"), 6'000, "skipped Empty"},
        {text(limit_text), 7'000, "stored 3"},
        {text(limit_text + "x"), 7'000, "skipped TooLarge"},
        {text("again"), 10'000, "stored 4"},
        {text("again"), 11'000, "skipped Repeat"},
        {text("again"), 12'000, "bumped 4 count 2 at 12000"},
        {text("A"), 20'000, "stored 5"},
        {text("B"), 20'500, "stored 6"},
        {text("A"), 21'000, "bumped 5 count 2 at 21000"},
        // A clock that went back counts as a repeat of the newest entry.
        {text("A"), 19'000, "skipped Repeat"},
        {files({"/a", "/b"}), 30'000, "stored 7"},
        {text("/a\n/b"), 31'000, "stored 8"},
        {files({"/a"}), 32'000, "stored 9"},
        {text("files\n/a"), 33'000, "stored 10"},
        {files({"/a"}), 40'000, "bumped 9 count 2 at 40000"},
        {files({}), 41'000, "skipped Empty"},
    };
    Store s;
    auto conn = s.conn();
    for (const auto& step : steps)
        EXPECT_EQ(render(ingest_capture(conn, s.blobs, step.capture, std::nullopt, step.now, service_limits)),
                  step.expect)
            << "at " << step.now;
    // Blankness is judged on the trimmed text, but what is kept is the text as it was copied.
    EXPECT_EQ(get(conn, 1)->preview, "  hello\n");
    // The bump at 12000 moved the last copy time and left the first one alone.
    EXPECT_EQ(get(conn, 4)->first_copied_at, 10'000);
}

TEST(ClipIngest, EntryRecordAndPreview) {
    Store s;
    auto conn = s.conn();
    std::string long_text;
    // Each é is two bytes in UTF-8, so 500 of them make 1000 bytes, and a mix-up of characters and
    // bytes shows in the numbers below.
    for (int i = 0; i < 500; ++i) long_text += "é";
    std::vector<std::string> many_paths(60, "/home/user/some/long/folder/name/file.txt");
    auto t = ingest_capture(conn, s.blobs, text(long_text), "editor", 5, service_limits);
    auto f = ingest_capture(conn, s.blobs, files(many_paths), std::nullopt, 6, service_limits);
    // These references point into the results t and f, which therefore have to stay alive to the
    // end of the test.
    const auto& te = std::get<Stored>(*t).entry;
    const auto& fe = std::get<Stored>(*f).entry;
    EXPECT_EQ(te.preview.size(), 800u);  // 400 characters of two bytes
    EXPECT_EQ(te.chars, 500);
    EXPECT_EQ(te.byte_size, 1000);
    // A file list is not cut at 400 characters: 60 paths of 41 bytes and the 59 line breaks
    // between them make 2519.
    EXPECT_EQ(fe.preview.size(), 60 * many_paths[0].size() + 59);
    EXPECT_EQ(support::json::dump(to_json(fe)).substr(0, 40), R"({"id":2,"kind":"files","preview":"/home/)");
    auto json = to_json(te);
    // The preview is blanked so that the remaining fields, with their order and their nulls, can
    // be compared as one literal.
    json["preview"] = "";
    EXPECT_EQ(
        support::json::dump(json),
        R"({"id":1,"kind":"text","preview":"","chars":500,"pinned":false,"sourceApp":"editor",)"
        R"("firstCopiedAt":5,"lastCopiedAt":5,"copyCount":1,"byteSize":1000,"width":null,"height":null,"thumb":null,"order":5})");
}

// The preview and the length are what SQLite's substr(content, 1, 400) and length(content) make of any stored
// content: characters at the 400 edge, a NUL inside, bytes that are not UTF-8, blobs, and file lists shown whole.
TEST(ClipStore, PreviewAndLengthAsSqliteCountsThem) {
    Store s;
    // hex(zeroblob(n)) is n times "00", so replacing each "00" repeats a character n times: rows 1
    // and 2 hold 400 and 401 é, one on the edge and one just past it. CAST of a blob to TEXT keeps
    // its bytes unchecked, which is how malformed UTF-8 gets into rows 7, 8 and 13.
    s.exec(
        "INSERT INTO clip_entries (id, content, content_hash, kind, first_copied_at, last_copied_at) VALUES "
        "(1, replace(hex(zeroblob(400)), '00', 'é'), x'01', 'text', 1, 1), "
        "(2, replace(hex(zeroblob(401)), '00', 'é'), x'02', 'text', 1, 1), "
        "(3, replace(hex(zeroblob(450)), '00', char(128512)), x'03', 'text', 1, 1), "
        "(4, 'ab' || char(0) || 'cd', x'04', 'text', 1, 1), "
        "(5, replace(hex(zeroblob(10)), '00', 'é') || char(0) || replace(hex(zeroblob(450)), '00', 'y'), x'05', "
        "'text', 1, 1), "
        "(6, replace(hex(zeroblob(450)), '00', 'x') || char(0) || 'y', x'06', 'text', 1, 1), "
        "(7, CAST(x'8080c3a9f09f9880ff41c3' AS TEXT), x'07', 'text', 1, 1), "
        "(8, CAST(x'c3' AS TEXT) || replace(hex(zeroblob(420)), '00', CAST(x'bf' AS TEXT)), x'08', "
        "'text', 1, 1), "
        "(9, zeroblob(500), x'09', 'text', 1, 1), "
        "(10, '/a' || char(0) || '/b', x'0a', 'files', 1, 1), "
        "(11, replace(hex(zeroblob(300)), '00', '/tmp/é' || char(10)), x'0b', 'files', 1, 1), "
        "(12, x'2f00ff', x'0c', 'files', 1, 1), "
        "(13, replace(hex(zeroblob(450)), '00', CAST(x'bf' AS TEXT)), x'0d', 'text', 1, 1)");
    auto conn = s.conn();
    // SQLite itself supplies the expected values, so the counting rules for NULs and broken
    // sequences are not written down a second time here.
    auto sqlite = bl_core::Stmt::prepare(conn,
                                         "SELECT id, CASE kind WHEN 'files' THEN content ELSE substr(content, 1, 400) "
                                         "END, length(content) FROM clip_entries ORDER BY id");
    ASSERT_TRUE(sqlite) << sqlite.error().message();
    int rows = 0;
    while (*sqlite->step()) {
        // The entry is read through the same connection while the outer query is still stepping,
        // which SQLite allows for separate statements.
        auto entry = get(conn, sqlite->int64(0));
        ASSERT_TRUE(entry) << entry.error().message();
        EXPECT_EQ(entry->preview, sqlite->text(1)) << entry->id;
        EXPECT_EQ(entry->chars, sqlite->int64(2)) << entry->id;
        ++rows;
    }
    // Without this count, a query that gave no rows would pass with nothing compared.
    EXPECT_EQ(rows, 13);
}

TEST(ClipIngest, PictureWrittenOnceIntoPrivateFolder) {
    Store s;
    auto conn = s.conn();
    auto first = prepare_image("image/jpeg", jpeg_bytes(200), service_limits);
    ASSERT_TRUE(first);
    // The prepared image is copied into the capture, so first keeps its bytes for the size check
    // further down.
    auto stored = ingest_capture(conn, s.blobs, *first, std::nullopt, 1'000, service_limits);
    ASSERT_TRUE(stored) << stored.error().message();
    const auto& entry = std::get<Stored>(*stored).entry;
    EXPECT_EQ(entry.kind, "image");
    EXPECT_EQ(entry.width, 40);
    EXPECT_EQ(entry.height, 20);
    ASSERT_TRUE(entry.thumb);
    EXPECT_TRUE(entry.thumb->starts_with("/clip-thumb/1/")) << *entry.thumb;
    // A picture has no text of its own, so its preview is a label made from the extension and the
    // pixel size.
    EXPECT_EQ(entry.preview, "image ảnh jpg 40x20");

    // The word struct is needed because stat also names the function called on the next line.
    struct stat st {};
    ASSERT_EQ(::stat(s.blobs.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(s.blobs)) names.push_back(e.path().filename());
    // One name also means that the write left no temporary file behind.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].extension(), ".jpg");
    EXPECT_EQ(fs::file_size(s.blobs / names[0]), first->bytes.size());

    auto again = prepare_image("image/jpeg", jpeg_bytes(200), service_limits);
    // The same bytes come back 8000 later, so they are matched to entry 1 and bumped instead of
    // stored again.
    EXPECT_EQ(render(ingest_capture(conn, s.blobs, *again, std::nullopt, 9'000, service_limits)),
              "bumped 1 count 2 at 9000");
    // The distance from a directory iterator to the end iterator is the number of entries, so the
    // second capture added no file.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.blobs), fs::directory_iterator()), 1);

    auto p = payload(conn, s.blobs, entry.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<ImagePayload>(*p).path, s.blobs / names[0]);
    EXPECT_EQ(std::get<ImagePayload>(*p).mime, "image/jpeg");
}

// A row names its thumbnail by an address, and the picture is read by that address alone: an id in digits and the tag
// of the picture the entry holds now. An id that a later entry takes again does not read the new picture by the old
// address, which a page may still keep.
TEST(ClipStore, ThumbnailsAreReadByTheAddressTheRowsGive) {
    Store s;
    auto conn = s.conn();
    auto picture = prepare_image("image/jpeg", jpeg_bytes(200), service_limits);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(ingest_capture(conn, s.blobs, *picture, std::nullopt, 1'000, service_limits));
    ASSERT_TRUE(ingest_capture(conn, s.blobs, text("words"), std::nullopt, 2'000, service_limits));
    auto rows = list(conn, std::nullopt, 10);
    // The list is newest first, so the text is at index 0 and the picture, entry 1, at index 1.
    ASSERT_TRUE(rows && rows->size() == 2);
    EXPECT_EQ((*rows)[0].thumb, std::nullopt);
    const std::string address = (*rows)[1].thumb.value_or("");
    ASSERT_TRUE(address.starts_with("/clip-thumb/1/")) << address;
    const std::string rest = address.substr(std::string_view("/clip-thumb/").size());
    // Dropping two characters removes "1/", which is right only while the id has one digit.
    const std::string tag = rest.substr(2);
    EXPECT_EQ(tag.size(), 16u);

    struct Case {
        std::string address;
        bool found;
    };
    // Apart from the first, these are refused for a wrong tag, an id whose entry has no thumbnail,
    // or a malformed address: signs, trailing letters, missing or extra parts. The last id is
    // above 9223372036854775807, the largest 64-bit signed value, and must not wrap round to a
    // real one.
    const Case cases[] = {
        {rest, true},
        {"1/" + std::string(16, '0'), false},
        {"2/" + tag, false},  // the text entry has no thumbnail
        {"1", false},
        {"1/", false},
        {"/" + tag, false},
        {"-1/" + tag, false},
        {"+1/" + tag, false},
        {"01x/" + tag, false},
        {"1/" + tag + "/x", false},
        {"1/../../" + tag, false},
        {"99999999999999999999/" + tag, false},
    };
    for (const auto& c : cases) {
        auto read = thumbnail(conn, c.address);
        // An address that matches nothing is a success holding an empty optional. An error result
        // would fail here even in the cases that expect no picture.
        ASSERT_TRUE(read) << c.address << ": " << read.error().message();
        EXPECT_EQ(read->has_value(), c.found) << c.address;
        if (c.found) {
            // The blob is read straight from the row, so the bytes compared do not pass through
            // the function under test.
            auto stored = bl_core::Stmt::prepare(conn, "SELECT thumb FROM clip_entries WHERE id = 1");
            ASSERT_TRUE(stored && *stored->step());
            EXPECT_EQ(**read, stored->blob(0));
        }
    }

    // The picture goes, and another takes its id.
    ASSERT_TRUE(delete_entry(conn, s.blobs, 1));
    // Both entries have to go. With entry 2 left, the next id would follow the highest one in use
    // and come out as 3, and id 1 would not be taken again.
    ASSERT_TRUE(delete_entry(conn, s.blobs, 2));
    // Another shade gives other bytes and so another tag, and the tag is all that tells the new
    // address from the old one.
    auto other = prepare_image("image/jpeg", jpeg_bytes(20), service_limits);
    auto stored = ingest_capture(conn, s.blobs, *other, std::nullopt, 3'000, service_limits);
    ASSERT_TRUE(stored);
    const auto& taken = std::get<Stored>(*stored).entry;
    ASSERT_EQ(taken.id, 1);
    EXPECT_NE(taken.thumb, address);
    EXPECT_FALSE(thumbnail(conn, rest)->has_value());
    EXPECT_TRUE(thumbnail(conn, taken.thumb->substr(std::string_view("/clip-thumb/").size()))->has_value());
}

TEST(ClipPrepareImage, Refusals) {
    // A changed copy of the limits; the shared service_limits stay as they are for the other
    // tests.
    auto tiny = service_limits;
    tiny.max_image_bytes = 10;
    const std::string not_a_picture = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    EXPECT_EQ(prepare_image("image/png", {}, service_limits).error(), SkipReason::Empty);
    EXPECT_EQ(prepare_image("image/png", jpeg_bytes(1), tiny).error(), SkipReason::TooLarge);
    // Markup cannot be decoded as pixels, so it is refused whatever media type it is announced
    // with.
    EXPECT_EQ(prepare_image("image/png", Bytes(not_a_picture.begin(), not_a_picture.end()), service_limits).error(),
              SkipReason::BadImage);
    // The format comes from the bytes; the media type only picks the file extension.
    auto png_named = prepare_image("image/png", jpeg_bytes(1), service_limits);
    ASSERT_TRUE(png_named);
    EXPECT_EQ(png_named->ext, "png");
}

TEST(ClipPayload, KindsAndLines) {
    Store s;
    // Row 1 has a CRLF and a trailing line break, which must leave neither a carriage return nor
    // an empty path. Row 2 is a picture without a file and falls back to its label as text. Row 3
    // has no media type, so it follows from the .png extension. Row 4 has a kind outside the usual
    // three and reads as text.
    s.exec(
        "INSERT INTO clip_entries (id, content, content_hash, kind, first_copied_at, last_copied_at, blob, mime) VALUES"
        " (1, 'a\r\nb\n', x'01', 'files', 0, 0, NULL, NULL),"
        " (2, 'image ảnh png 1x1', x'02', 'image', 0, 0, NULL, NULL),"
        " (3, 'image', x'03', 'image', 0, 0, '0123456789abcdef0123456789abcdef.png', NULL),"
        " (4, 'plain', x'04', 'note', 0, 0, NULL, NULL)");
    auto conn = s.conn();
    EXPECT_EQ(std::get<FilesPayload>(*payload(conn, s.blobs, 1)).paths, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<TextPayload>(*payload(conn, s.blobs, 2)).text, "image ảnh png 1x1");
    EXPECT_EQ(std::get<ImagePayload>(*payload(conn, s.blobs, 3)).mime, "image/png");
    EXPECT_EQ(std::get<TextPayload>(*payload(conn, s.blobs, 4)).text, "plain");
    EXPECT_EQ(payload(conn, s.blobs, 99).error().message(), "clipboard entry 99 not found");
}

TEST(ClipPictureNames, ForeignNamesAreNeverUsed) {
    Store s;
    const fs::path outside = s.dir / "precious.txt";
    write_file(outside, "keep me");
    // This creates the blob folder. A path that goes through a missing folder and back out by ".."
    // does not resolve, so without it the outside file could not be reached at all and the checks
    // would prove little.
    write_file(s.blobs / "x", "");
    // One name climbs out of the folder; the other has the right length and extension but capital
    // hex digits.
    s.exec(
        "INSERT INTO clip_entries (id, content, content_hash, kind, first_copied_at, last_copied_at, blob) VALUES"
        " (1, 'image', x'01', 'image', 0, 0, '../precious.txt'),"
        " (2, 'image', x'02', 'image', 0, 0, '0123456789ABCDEF0123456789ABCDEF.png')");
    auto conn = s.conn();
    for (std::int64_t id : {1, 2}) {
        auto p = payload(conn, s.blobs, id);
        ASSERT_FALSE(p) << id;
        // The row exists, so the failure is reported as a file error and not as a missing entry.
        EXPECT_EQ(p.error().kind, Error::Kind::File);
    }
    // The row can still be deleted despite its foreign name, but the file that name points to must
    // survive.
    ASSERT_TRUE(delete_entry(conn, s.blobs, 1));
    EXPECT_TRUE(fs::exists(outside));
}

// An entry copied again, from the history or from outside, goes on top even when another was copied in the same
// millisecond, or later by a clock that has gone back since.
TEST(ClipEntries, AnEntryCopiedAgainIsLaterThanEveryOtherEntry) {
    struct Case {
        bool from_history;
        std::int64_t now;
        std::int64_t expect;
    };
    // "two" is the newest at 200. A copy at 300 keeps its own time, while copies at 200 or 150 are
    // moved to 201, one past the newest, so that "one" sorts first.
    const Case cases[] = {
        {true, 300, 300}, {true, 200, 201}, {true, 150, 201}, {false, 300, 300}, {false, 200, 201}, {false, 150, 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from_history ? "history" : "outside") + " at " + std::to_string(c.now));
        Store s;
        auto conn = s.conn();
        ingest_capture(conn, s.blobs, text("one"), std::nullopt, 100, service_limits);
        ingest_capture(conn, s.blobs, text("two"), std::nullopt, 200, service_limits);
        if (c.from_history) {
            ASSERT_TRUE(touch(conn, 1, c.now));
        } else {
            auto again = ingest_capture(conn, s.blobs, text("one"), std::nullopt, c.now, service_limits);
            ASSERT_TRUE(again && std::holds_alternative<Bumped>(*again));
        }
        auto listed = list(conn, std::nullopt, 10);
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)[0].id, 1);
        EXPECT_EQ((*listed)[0].last_copied_at, c.expect);
        // Copied again in the same millisecond, the newest entry keeps its time.
        if (c.from_history) ASSERT_TRUE(touch(conn, 1, c.now));
        else ASSERT_TRUE(ingest_capture(conn, s.blobs, text("one"), std::nullopt, c.now, service_limits));
        // A second copy at the same moment must not add one more: 201 stays 201 and does not creep
        // to 202.
        EXPECT_EQ(get(conn, 1)->last_copied_at, c.expect);
    }
}

// With the clock set back an hour, whatever is copied next goes on top, dated by the clock, not after the newest.
TEST(ClipEntries, AClockSetBackNeitherReordersNorDatesTheFuture) {
    // In numbers, before is 36000000 and back is 32400000, far below the times already in the
    // history.
    constexpr std::int64_t hour = 3'600'000, before = 10 * hour, back = before - hour;
    struct Case {
        std::string how;
        std::int64_t expect_id;
    };
    const Case cases[] = {{"new capture", 3}, {"captured again", 1}, {"copied back", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Store s;
        auto conn = s.conn();
        ingest_capture(conn, s.blobs, text("one"), std::nullopt, before - 2, service_limits);
        ingest_capture(conn, s.blobs, text("two"), std::nullopt, before, service_limits);
        // Copying back goes through touch and assigns nothing here, so the result starts as a
        // stored value that passes the check shared by the three cases.
        Result<Ingested> done = Stored{};
        if (c.how == "new capture")
            done = ingest_capture(conn, s.blobs, text("three"), std::nullopt, back, service_limits);
        if (c.how == "captured again")
            done = ingest_capture(conn, s.blobs, text("one"), std::nullopt, back, service_limits);
        if (c.how == "copied back") ASSERT_TRUE(touch(conn, 1, back));
        // A skip counts as a failure too: "one" is not the newest entry, so copying it again is
        // not a repeat even with the clock behind.
        ASSERT_TRUE(done && !std::holds_alternative<SkipReason>(*done)) << render(done);
        auto listed = list(conn, std::nullopt, 10);
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)[0].id, c.expect_id);
        // Position and shown date are checked apart. The entry leads the list although its date of
        // 32400000 is earlier than the 36000000 of the entry it passed.
        EXPECT_EQ(to_json((*listed)[0])["lastCopiedAt"], back);
        // The next copy, a minute later by the clock, goes on top too and is dated a minute later.
        ASSERT_TRUE(touch(conn, (*listed)[1].id, back + 60'000));
        // The entry that was second, "two", has just been touched at 32460000, still before its
        // earlier date of 36000000, and must lead all the same.
        auto next = list(conn, std::nullopt, 10);
        EXPECT_EQ((*next)[0].id, (*listed)[1].id);
        EXPECT_EQ(to_json((*next)[0])["lastCopiedAt"], back + 60'000);
    }
}

TEST(ClipEntries, TouchPinDeleteAndMissingIds) {
    Store s;
    auto conn = s.conn();
    ingest_capture(conn, s.blobs, text("one"), std::nullopt, 100, service_limits);
    ingest_capture(conn, s.blobs, text("two"), std::nullopt, 200, service_limits);
    ASSERT_TRUE(touch(conn, 1, 300));
    // Copying back from the history renews the time but does not count as another copy, unlike a
    // capture of the same content.
    EXPECT_EQ(get(conn, 1)->copy_count, 1);
    EXPECT_EQ((*list(conn, std::nullopt, 10))[0].id, 1);
    auto pinned = set_pinned(conn, 2, true);
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->pinned);
    // Entry 2 leads although entry 1 was copied later, at 300 against 200: pinned entries come
    // before unpinned ones.
    EXPECT_EQ((*list(conn, std::nullopt, 10))[0].id, 2);
    EXPECT_TRUE(list(conn, std::nullopt, 0)->empty());
    EXPECT_EQ(list(conn, "files", 10)->size(), 0u);

    EXPECT_EQ(touch(conn, 9, 1).error().message(), "clipboard entry 9 not found");
    EXPECT_EQ(set_pinned(conn, 9, true).error().kind, Error::Kind::NotFound);
    EXPECT_EQ(get(conn, 9).error().kind, Error::Kind::NotFound);
    // Deleting an id that is not there succeeds, whereas touch, set_pinned and get report it as
    // not found.
    EXPECT_TRUE(delete_entry(conn, s.blobs, 9));
    ASSERT_TRUE(delete_entry(conn, s.blobs, 1));
    EXPECT_EQ(get(conn, 1).error().kind, Error::Kind::NotFound);
}

namespace {

// Unpinned picture rows with files, `size` bytes each as recorded, newest first by `at`.
void add_picture(Store& s, int id, std::int64_t size, std::int64_t at, bool pinned = false) {
    // The id is padded to 32 hex digits to give a name of the form the store accepts as its own;
    // id 21 ends in 15.png. A name of another form would not be followed to its file.
    auto name = fmt::format("{:032x}.png", id);
    // The file holds three bytes whatever size the row records, so pictures of many megabytes cost
    // no disk space here.
    write_file(s.blobs / name, "png");
    // The hash is the id in two hex digits, which keeps the blob literal valid and the hashes
    // distinct for ids up to 255.
    s.exec(fmt::format(
        "INSERT INTO clip_entries (id, content, content_hash, kind, pinned, first_copied_at, "
        "last_copied_at, blob, byte_size) VALUES ({0}, 'image', x'{0:02x}', 'image', {3}, {2}, {2}, '{1}', {4})",
        id, name, at, pinned ? 1 : 0, size));
}

}  // namespace

// Of 1015 entries the ten oldest are pinned, which leaves 1005 unpinned against room for 1000. The
// five oldest unpinned ones, last copied from 1011 to 1015, go, and 1010 rows remain.
TEST(ClipPrune, CountKeepsNewestAndPinned) {
    Store s;
    PictureWrites writes;
    s.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1015) "
        "INSERT INTO clip_entries (content, content_hash, kind, pinned, first_copied_at, last_copied_at) "
        "SELECT 'entry ' || i, randomblob(32), 'text', i <= 10, 1000 + i, 1000 + i FROM n");
    auto conn = s.conn();
    auto removed = prune(conn, s.blobs, service_limits, 5'000, writes);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 5u);
    EXPECT_EQ(count_rows(conn, "pinned = 1"), 10);
    EXPECT_EQ(count_rows(conn, "pinned = 0 AND last_copied_at <= 1015"), 0);
    EXPECT_EQ(count_rows(conn), 1010);
}

// With a limit of 1000 at time 10000, the cut falls at 9000. The entry at 8999 goes, the one
// exactly at 9000 stays, and the pinned one at 1 stays whatever its age.
TEST(ClipPrune, AgeSparesPinnedAndBoundary) {
    Store s;
    PictureWrites writes;
    auto limits = service_limits;
    limits.max_age_ms = 1'000;
    s.exec(
        "INSERT INTO clip_entries (id, content, content_hash, pinned, first_copied_at, last_copied_at) VALUES"
        " (1, 'old', x'01', 0, 0, 8999), (2, 'edge', x'02', 0, 0, 9000), (3, 'old pinned', x'03', 1, 0, 1)");
    auto conn = s.conn();
    EXPECT_EQ(*prune(conn, s.blobs, limits, 10'000, writes), 1u);
    EXPECT_EQ(count_rows(conn), 2);
    EXPECT_EQ(get(conn, 1).error().kind, Error::Kind::NotFound);
}

TEST(ClipPrune, PictureBudgetStopsAtFirstOverflow) {
    Store s;
    PictureWrites writes;
    constexpr std::int64_t mib = 1'048'576;
    // A higher number is an older picture: 1 is dated 999 and 20 is dated 980. Together they come
    // to 200 MiB, which still fits.
    for (int i = 1; i <= 20; ++i) add_picture(s, i, 10 * mib, 1'000 - i);
    // Counting from the newest, this one would bring the total to 210 MiB and is the first that
    // does not fit. Number 22 is older and goes with it, small as it is, while the pinned 23
    // stays.
    add_picture(s, 21, 10 * mib, 500);
    add_picture(s, 22, mib, 400);
    add_picture(s, 23, 50 * mib, 300, true);
    write_file(s.blobs / "stray.png", "nobody names me");
    auto conn = s.conn();
    auto removed = prune(conn, s.blobs, service_limits, 2'000, writes);
    ASSERT_TRUE(removed) << removed.error().message();
    // The count is of rows alone; the stray file is swept as well but does not add to it.
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(count_rows(conn), 21);
    EXPECT_FALSE(fs::exists(s.blobs / fmt::format("{:032x}.png", 21)));
    EXPECT_FALSE(fs::exists(s.blobs / fmt::format("{:032x}.png", 22)));
    EXPECT_TRUE(fs::exists(s.blobs / fmt::format("{:032x}.png", 20)));
    EXPECT_TRUE(fs::exists(s.blobs / fmt::format("{:032x}.png", 23)));
    EXPECT_FALSE(fs::exists(s.blobs / "stray.png"));
}

// A capture writes its picture before it borrows the connection, so other work on the history can come between
// the file and its row. The sweep leaves a file without a row alone while a picture is on its way; a delete of the
// entry whose file the write found takes that file, and the capture writes it again. Either way the file is there
// once the row is in.
TEST(ClipIngest, APictureWrittenBeforeItsRowOutlivesWhatComesBetween) {
    Store s;
    auto conn = s.conn();
    PictureWrites writes;
    auto image = prepare_image("image/jpeg", jpeg_bytes(120), service_limits);
    ASSERT_TRUE(image);
    // The file is named by the first 16 bytes of the picture's hash, 32 hex digits, so its path is
    // known before any row exists.
    const auto file = s.blobs / fmt::format("{}.jpg", support::codec::hex(std::span(image->hash).first(16)));
    struct Case {
        std::string name;
        // The ASSERT macros return from the function around them, which must therefore return
        // void. Inside these functions they end only the step, not the whole test.
        std::function<void()> between;
        bool there_between;
    };
    // The order matters: the delete needs entry 1 and its file, which the sweep case leaves
    // behind.
    const Case cases[] = {
        {"the retention sweep", [&] { ASSERT_TRUE(prune(conn, s.blobs, service_limits, 1'000, writes)); }, true},
        // The file found is the one of the entry the first case stored.
        {"the delete of the entry whose file it found", [&] { ASSERT_TRUE(delete_entry(conn, s.blobs, 1)); }, false},
    };
    for (const auto& c : cases) {
        {
            // Held from before the file is written until the row is in, and given up at the end of
            // the block. Taken any later, it would leave a moment in which the sweep could collect
            // the file as an orphan.
            auto writing = writes.writing();
            ASSERT_TRUE(write_picture_file(s.blobs, *image)) << c.name;
            c.between();
            EXPECT_EQ(fs::exists(file), c.there_between) << c.name;
            // Both cases give "stored 1": the second deleted the only entry, so its id is free
            // again and there is no earlier copy left to bump.
            EXPECT_EQ(render(ingest_capture(conn, s.blobs, *image, std::nullopt, 1'000, service_limits)), "stored 1")
                << c.name;
        }
        EXPECT_TRUE(fs::exists(file)) << c.name;
    }
    // With no picture on its way, a file whose row never came is collected.
    write_file(s.blobs / fmt::format("{:032x}.png", 7), "a capture that ended before its row");
    ASSERT_TRUE(prune(conn, s.blobs, service_limits, 1'000, writes));
    EXPECT_FALSE(fs::exists(s.blobs / fmt::format("{:032x}.png", 7)));
    // The sweep spares this file because a row names it, no longer because a write is under way.
    EXPECT_TRUE(fs::exists(file));
}

TEST(ClipClear, KeepPinnedLeavesPinnedRowsAndFiles) {
    Store s;
    add_picture(s, 1, 10, 100, true);
    add_picture(s, 2, 10, 200);
    s.exec(
        "INSERT INTO clip_entries (id, content, content_hash, first_copied_at, last_copied_at) VALUES (3, 't', x'03', 0, 0)");
    auto conn = s.conn();
    // Two rows go, the unpinned picture and the text. The text row was inserted without a pinned
    // value, so this also relies on the column's default being unpinned.
    EXPECT_EQ(*clear(conn, s.blobs, true), 2u);
    EXPECT_EQ(count_rows(conn, "pinned = 1"), 1);
    EXPECT_EQ(count_rows(conn), 1);
    EXPECT_TRUE(fs::exists(s.blobs / fmt::format("{:032x}.png", 1)));
    EXPECT_FALSE(fs::exists(s.blobs / fmt::format("{:032x}.png", 2)));
    // Without the exception the pinned picture goes too, and clearing an empty history afterwards
    // succeeds with 0.
    EXPECT_EQ(*clear(conn, s.blobs, false), 1u);
    EXPECT_EQ(*clear(conn, s.blobs, false), 0u);
}

TEST(ClipOrphans, MissingFolderIsFine) {
    Store s;
    auto conn = s.conn();
    EXPECT_TRUE(remove_orphans(conn, s.blobs));
}

namespace {

// The first schema step alone, as a database written before pictures were kept.
class FirstStepOnly final : public bl_core::Module {
public:
    std::string_view id() const override { return "clipboard"; }
    // The span is used after the temporary module is gone, so the migrations must be kept in
    // storage that outlives it.
    std::span<const bl_core::Migration> migrations() const override { return ClipboardModule().migrations().first(1); }
};

}  // namespace

TEST(ClipMigrations, SecondStepBackfillsByteSizes) {
    support::TempDir dir;
    {
        // The inner block closes the connection and the database before the same file is opened
        // again with the full schema.
        FirstStepOnly first;
        const bl_core::Module* modules[] = {&first};
        auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
        ASSERT_TRUE(db);
        auto conn = *(*db)->conn();
        ASSERT_TRUE(bl_core::exec(conn,
                                  "INSERT INTO clip_entries (content, content_hash, first_copied_at, last_copied_at)"
                                  " VALUES ('ảnh', x'01', 1, 1)"));
    }
    auto db = bl_clipboard::testing::open_db(dir / "brimlatch.db");
    auto conn = *db->conn();
    auto entry = get(conn, 1);
    ASSERT_TRUE(entry) << entry.error().message();
    // The row was written without a size, so this value comes from the migration. In UTF-8 ả takes
    // three bytes and n and h one each: 5 bytes, 3 characters.
    EXPECT_EQ(entry->byte_size, 5);
    EXPECT_EQ(entry->chars, 3);
    // The plain spelling finds the accented word, so the search folds diacritics and also covers
    // rows older than the later schema steps.
    EXPECT_EQ(search(conn, "anh", std::nullopt, 10)->size(), 1u);
}

// Every row the store writes itself reads back its own digest through the SQL function; a text hashed bare, as
// earlier versions did, does not.
TEST(ClipDigestFunction, GivesTheStoresOwnDigestOfEachKind) {
    Store s;
    auto conn = s.conn();
    // SQLite keeps functions per connection, so this has to run on the connection that later
    // prepares the query using clip_digest.
    ASSERT_TRUE(register_digest_function(conn));
    auto image = prepare_image("image/png", jpeg_bytes(90), service_limits);
    ASSERT_TRUE(image);
    // The file list and the last text have the same content, "/a\n/b", and differ only in kind, so
    // a digest that left the kind out could not be right for both.
    const Capture captures[] = {text("  hello\n"), text("héllo wörld"), files({"/a", "/b"}), text("/a\n/b"), *image};
    std::int64_t now = 1'000;
    for (const auto& c : captures)
        ASSERT_TRUE(ingest_capture(conn, s.blobs, c, std::nullopt, now += 10'000, service_limits));
    auto bare = bl_core::Stmt::prepare(conn,
                                       "INSERT INTO clip_entries (content, content_hash, kind, first_copied_at, "
                                       "last_copied_at) VALUES ('bare', ?1, 'text', 1, 1)");
    ASSERT_TRUE(bare);
    // This is a digest of the characters alone, with nothing of the kind in it, so the function's
    // answer must differ and the row shows 0.
    bare->bind_blob(1, support::blake3(std::string_view("bare")));
    ASSERT_TRUE(bare->run());
    auto rows = bl_core::Stmt::prepare(conn,
                                       "SELECT kind, content, clip_digest(kind, content, content_hash) = "
                                       "content_hash FROM clip_entries ORDER BY id");
    ASSERT_TRUE(rows);
    std::string shown;
    while (*rows->step()) {
        std::string content = rows->text(1);
        // Line breaks become bars so that each row takes one line of the expected text. The search
        // resumes at the replaced position, which no longer holds a line break, so it moves on.
        for (auto at = content.find('\n'); at != std::string::npos; at = content.find('\n', at))
            content.replace(at, 1, "|");
        shown += fmt::format("{} [{}] {}\n", rows->text(0), content, rows->int64(2));
    }
    EXPECT_EQ(shown,
              "text [  hello|] 1\n"
              "text [héllo wörld] 1\n"
              "files [/a|/b] 1\n"
              "text [/a|/b] 1\n"
              "image [image ảnh png 40x20] 1\n"
              "text [bare] 0\n");
}
