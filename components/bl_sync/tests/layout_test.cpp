/*
 * Checks the object keys the engine builds and reads back, and the JSON text of the records stored
 * under them. Layout tests go in both directions, from parts to key and from listed key to parts,
 * with most effort spent on keys that must be refused. Record tests write a value, compare the
 * exact text, then parse it back to an equal value. Snapshots can also be read op by op through a
 * callback, and that path must agree with the whole parse on both results and errors.
 */
#include "bl_sync/layout.hpp"
#include "bl_sync/records.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using bl_sync::engine::Batch;
using bl_sync::engine::DeviceInfo;
using bl_sync::engine::Layout;
using bl_sync::engine::NoteOp;
using bl_sync::engine::Snapshot;
using bl_sync::transport::ObjectInfo;

namespace {

// Has the shape a blob name needs, 64 lowercase hex digits; the blob tests shorten it or change
// its case to get names that fail.
const std::string hash(64, 'a');

// Mixes set and empty optional fields and puts quotes in the body, so the dump has to write nulls
// and escapes. The values are positional, in the order of the JSON keys expected below.
NoteOp sample_op() {
    return NoteOp{"n1", "0000000000001-000000-dev", std::nullopt, "T", "body \"quoted\"", true, 1, 2, 3, std::nullopt};
}

}  // namespace

TEST(LayoutTest, RootFromPrefix) {
    struct Case {
        std::string prefix, root;
    };
    // Outer whitespace goes first, then slashes at both ends, so "  /team/ " gives "team". Inner
    // slashes and spaces stay, and a prefix with nothing left puts the root at "v1/".
    const Case cases[] = {
        {"  /team/ ", "team/v1/"}, {"/", "v1/"},       {"", "v1/"}, {" \t\n", "v1/"},
        {"///a/b//", "a/b/v1/"},   {"a b", "a b/v1/"},
    };
    // The quotes in the message make a prefix of blanks visible when a case fails.
    for (const auto& c : cases) EXPECT_EQ(Layout(c.prefix).root(), c.root) << '"' << c.prefix << '"';
}

TEST(LayoutTest, KeysUnderTheRoot) {
    Layout team("team");
    EXPECT_EQ(team.keyring(), "team/v1/keyring.json");
    EXPECT_EQ(team.log_key("dev", 1), "team/v1/log/dev/00000000000000000001.bin");
    // The largest sequence number has exactly 20 digits, the padding width, so no key outgrows the
    // padded form and breaks the ordering.
    EXPECT_EQ(team.log_key("dev", UINT64_MAX), "team/v1/log/dev/18446744073709551615.bin");
    EXPECT_EQ(team.device_key("dev"), "team/v1/devices/dev.bin");
    EXPECT_EQ(team.snapshot_key("0000000000001-000002-dev"), "team/v1/snapshots/0000000000001-000002-dev.bin");
    EXPECT_EQ(team.blob_key(hash), "team/v1/blobs/" + hash + ".bin");
    // Zero padding is what makes key order sequence order.
    EXPECT_LT(team.log_key("dev", 9), team.log_key("dev", 10));
}

TEST(LayoutTest, ParseLogKey) {
    // With no prefix the root is "v1/", which is why the key under "team/" has to be refused.
    Layout layout("");
    using Parsed = std::optional<std::pair<std::string, std::uint64_t>>;
    struct Case {
        std::string key;
        Parsed parsed;
    };
    // Reading is looser than writing: missing padding and a leading plus are accepted. One above
    // the 64-bit maximum gives nothing instead of wrapping to 0, and a device id may not contain a
    // slash.
    const Case cases[] = {
        {"v1/log/abc/00000000000000000042.bin", std::pair("abc", 42)},
        {"v1/log/abc/42.bin", std::pair("abc", 42)},
        {"v1/log/abc/+42.bin", std::pair("abc", 42)},
        {"v1/log/abc/18446744073709551615.bin", std::pair("abc", UINT64_MAX)},
        {"v1/log/abc/18446744073709551616.bin", std::nullopt},
        {"v1/log/abc/x.bin", std::nullopt},
        {"v1/log/abc/-1.bin", std::nullopt},
        {"v1/log/abc/+.bin", std::nullopt},
        {"v1/log/abc/.bin", std::nullopt},
        {"v1/log/abc/ 1.bin", std::nullopt},
        {"v1/log/abc/42.json", std::nullopt},
        {"v1/log/abc", std::nullopt},
        {"v1/log/a/b/1.bin", std::nullopt},
        {"v1/logs/abc/1.bin", std::nullopt},
        {"team/v1/log/abc/1.bin", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(layout.parse_log_key(c.key), c.parsed) << c.key;
}

TEST(LayoutTest, ParseBlobKey) {
    Layout layout("");
    // These are still hex digits, so the refusal is about letter case alone.
    std::string upper(64, 'A');
    struct Case {
        std::string key;
        std::optional<std::string> parsed;
    };
    const Case cases[] = {
        {"v1/blobs/" + hash + ".bin", hash},
        {"v1/blobs/" + upper + ".bin", std::nullopt},
        {"v1/blobs/" + hash.substr(1) + ".bin", std::nullopt},
        {"v1/blobs/" + hash + ".png", std::nullopt},
        {"v1/blobs/../" + hash + ".bin", std::nullopt},
        {"v1/log/" + hash + ".bin", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(layout.parse_blob_key(c.key), c.parsed) << c.key;
}

TEST(LayoutTest, DeviceIdsFromAListing) {
    Layout layout("");
    // Ids keep listing order, with "b-device" ahead of "a device", and may hold a space. An empty
    // id, a nested path, another extension or a key without the slash after "devices" is passed
    // over.
    const std::vector<ObjectInfo> listing = {
        {"v1/devices/b-device.bin", 1}, {"v1/devices/readme.txt", 1}, {"v1/devices/a device.bin", 1},
        {"v1/devices/.bin", 1},         {"v1/devices/x/y.bin", 1},    {"v1/other/c.bin", 1},
        {"v1/devices.bin", 1},
    };
    EXPECT_EQ(layout.device_ids(listing), (std::vector<std::string>{"b-device", "a device"}));
}

TEST(RecordsTest, CompactTextInKeyOrderAndBack) {
    Batch batch{"dev", 7, {sample_op()}};
    // Comparing the whole text pins the key order and shows that empty optionals are written as
    // null, not left out.
    EXPECT_EQ(support::json::dump(batch.to_json()),
              R"({"device":"dev","seq":7,"ops":[{"id":"n1","hlc":"0000000000001-000000-dev","baseHlc":null,)"
              R"("title":"T","body":"body \"quoted\"","pinned":true,"createdAt":1,"updatedAt":2,"deletedAt":3,)"
              R"("conflictOf":null}]})");
    EXPECT_EQ(Batch::parse(support::json::dump(batch.to_json())), batch);

    // The cursors are given b first but must be written a first, so equal snapshots produce equal
    // text. The two identical ops must both survive the round trip.
    Snapshot snapshot{"dev", {{"b", "v1/log/b/1.bin"}, {"a", "v1/log/a/2.bin"}}, {sample_op(), sample_op()}};
    auto snapshot_text = support::json::dump(snapshot.to_json());
    EXPECT_TRUE(snapshot_text.starts_with(
        R"({"createdBy":"dev","cursors":{"a":"v1/log/a/2.bin","b":"v1/log/b/1.bin"},"ops":[)"))
        << snapshot_text;
    EXPECT_EQ(Snapshot::parse(snapshot_text), snapshot);

    // A negative updatedAt is legal here, unlike a negative batch sequence number.
    DeviceInfo info{"dev", "laptop", 3, -5};
    EXPECT_EQ(support::json::dump(info.to_json()), R"({"deviceId":"dev","name":"laptop","lastSeq":3,"updatedAt":-5})");
    EXPECT_EQ(DeviceInfo::parse(support::json::dump(info.to_json())), info);
}

// Reading a snapshot hands each op on as soon as it is read, in order, before the rest of the text; what the text
// leaves is the snapshot without them. A receiver that says stop ends the read.
TEST(RecordsTest, ASnapshotsOpsAreHandedOnAsTheyAreRead) {
    NoteOp second = sample_op();
    // A different id makes the order of the ops visible and marks the place where the text is cut
    // further down.
    second.id = "n2";
    const Snapshot snapshot{"dev", {{"a", "v1/log/a/2.bin"}}, {sample_op(), second}};
    const std::string text = support::json::dump(snapshot.to_json());
    std::vector<NoteOp> seen;
    auto read = Snapshot::read(text, [&](NoteOp&& op) {
        seen.push_back(std::move(op));
        return true;
    });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (Snapshot{"dev", {{"a", "v1/log/a/2.bin"}}, {}}));
    EXPECT_EQ(seen, snapshot.ops);

    // Cut after its first op, the text has handed that op on and fails as the whole text would.
    const std::string cut = text.substr(0, text.find(R"({"id":"n2")"));
    seen.clear();
    auto broken = Snapshot::read(cut, [&](NoteOp&& op) {
        seen.push_back(std::move(op));
        return true;
    });
    // The cut text ends in the comma after the first op, so both readers meet the same premature
    // end.
    EXPECT_EQ(broken.error(), Snapshot::parse(cut).error());
    EXPECT_EQ(seen, std::vector<NoteOp>{sample_op()});

    int asked = 0;
    // The receiver returns false on its first call, since 1 < 1 does not hold. That makes the read
    // fail, and the count of 1 shows the second op was never offered.
    EXPECT_FALSE(Snapshot::read(text, [&](NoteOp&&) { return ++asked < 1; }));
    EXPECT_EQ(asked, 1);
}

TEST(RecordsTest, StrictReading) {
    struct Case {
        std::string text;
        std::string error;
    };  // empty error: decodes
    const std::string op = support::json::dump(bl_notes::sync::to_json(sample_op()));
    // Unknown fields are skipped, while missing or repeated ones are errors. An op's own error
    // comes through unwrapped, even when a good op precedes it.
    const Case batches[] = {
        {R"({"device":"d","seq":1,"ops":[],"extra":{"x":1}})", ""},
        {R"({"device":"d","ops":[]})", "missing field `seq`"},
        {R"({"seq":1,"ops":[]})", "missing field `device`"},
        {R"({"device":"d","seq":1})", "missing field `ops`"},
        {R"({"device":"d","seq":1,"seq":2,"ops":[]})", "duplicate field `seq`"},
        {R"({"device":"d","seq":-1,"ops":[]})", "invalid value: integer -1, expected u64"},
        {R"({"device":"d","seq":1.5,"ops":[]})", "invalid type: expected u64, found number"},
        {R"({"device":"d","seq":1,"ops":{}})", "invalid type: expected a sequence, found object"},
        {R"({"device":"d","seq":1,"ops":[)" + op + R"(,{"id":"x"}]})", "missing field `hlc`"},
        {R"([1,2])", "invalid type: expected struct Batch, found array"},
    };
    for (const auto& c : batches) {
        auto got = Batch::parse(c.text);
        EXPECT_EQ(got.has_value(), c.error.empty()) << c.text;
        if (!got) {
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
    // Only the top-level "ops" counts; one nested in an unknown field is ignored. The first bad op
    // decides the error among ops, but a bad cursor or broken JSON later in the text takes
    // precedence over it.
    const Case others[] = {
        {R"({"createdBy":"d","cursors":{"a":"k"},"ops":[],"later":true})", ""},
        {R"({"createdBy":"d","ops":[]})", "missing field `cursors`"},
        {R"({"createdBy":"d","cursors":{"a":1},"ops":[]})", "invalid type: expected a string, found number"},
        {R"({"createdBy":"d","cursors":{"a":"k","a":"j"},"ops":[]})", "duplicate field `a`"},
        {R"({"createdBy":"d","cursors":{},"x":{"ops":[5]},"ops":[]})", ""},
        {R"({"createdBy":"d","cursors":{},"ops":{}})", "invalid type: expected a sequence, found object"},
        {R"({"createdBy":"d","cursors":{},"ops":[],"ops":[]})", "duplicate field `ops`"},
        {R"({"createdBy":"d","cursors":{},"ops":[)" + op + R"(,{"id":"x"},5]})", "missing field `hlc`"},
        {R"({"createdBy":"d","ops":[{"id":"x"}],"cursors":{"a":1}})", "invalid type: expected a string, found number"},
        {R"({"createdBy":"d","cursors":{},"ops":[{"id":"x"}],"later":[1,1,}])", "syntax"},
    };
    for (const auto& c : others) {
        auto got = Snapshot::parse(c.text);
        EXPECT_EQ(got.has_value(), c.error.empty()) << c.text;
        if (!got) {
            // "syntax" stands for whatever the plain JSON parser reports on the same text, so its
            // wording is not repeated here.
            EXPECT_EQ(got.error(), c.error == "syntax" ? support::json::parse(c.text).error() : c.error) << c.text;
        }
    }
    auto info = DeviceInfo::parse(R"({"deviceId":"d","name":"n","lastSeq":1})");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "missing field `updatedAt`");
}
