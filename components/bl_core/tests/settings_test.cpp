/*
 * Exercises settings kept as JSON texts by key in a fresh database. Typed values go in through set
 * and arbitrary texts through set_raw; get answers an error, an absent value or the value, which
 * is why many checks dereference twice. get_or_init and get_or add a default for a missing or
 * unreadable value, and neither overwrites a text that does not read. They part on a database
 * error: get_or_init reports it, get_or answers the default.
 */
#include "bl_core/settings.hpp"

#include <gtest/gtest.h>

#include "bl_core/sql.hpp"
#include "support/temp_dir.hpp"

namespace settings = bl_core::settings;

namespace {

// The order of the members matters: db needs dir for its path, and reverse destruction lets the
// database go before the folder that holds its file.
struct Fixture {
    support::TempDir dir;
    std::unique_ptr<bl_core::Db> db = *bl_core::Db::open(dir / "s.db", {});
};

// The raw JSON text of a key that must exist: the first star unwraps the result, the second the
// optional.
std::string stored(bl_core::Conn& conn, const char* key) { return **settings::get_raw(conn, key); }

}  // namespace

TEST(Settings, ValuesRoundTripInTheirJsonForm) {
    Fixture f;
    auto conn = *f.db->conn();
    ASSERT_TRUE(settings::set(conn, "b", true));
    ASSERT_TRUE(settings::set<std::int64_t>(conn, "i", -5));
    // The largest unsigned 64-bit value fits neither a signed integer nor a double exactly, so it
    // shows that the digits are kept as they are.
    ASSERT_TRUE(settings::set<std::uint64_t>(conn, "u", 18446744073709551615ull));
    ASSERT_TRUE(settings::set<std::string>(conn, "s", "abc"));
    ASSERT_TRUE(settings::set(conn, "m", std::map<std::string, std::string>{{"k", "v"}}));
    // An empty optional still writes a row, holding null, which differs from a key that was never
    // set.
    ASSERT_TRUE(settings::set(conn, "n", std::optional<std::int64_t>{}));
    EXPECT_EQ(stored(conn, "b"), "true");
    EXPECT_EQ(stored(conn, "i"), "-5");
    EXPECT_EQ(stored(conn, "u"), "18446744073709551615");
    EXPECT_EQ(stored(conn, "s"), "\"abc\"");
    EXPECT_EQ(stored(conn, "m"), R"({"k":"v"})");
    EXPECT_EQ(stored(conn, "n"), "null");
    EXPECT_EQ(**settings::get<bool>(conn, "b"), true);
    EXPECT_EQ(**settings::get<std::int64_t>(conn, "i"), -5);
    EXPECT_EQ(**settings::get<std::uint64_t>(conn, "u"), 18446744073709551615ull);
    EXPECT_EQ(**settings::get<std::string>(conn, "s"), "abc");
}

TEST(Settings, WrongTypesAreJsonErrorsNotConversions) {
    Fixture f;
    auto conn = *f.db->conn();
    struct Case {
        const char* text;
        bool as_i64;
        bool as_u64;
        bool as_bool;
        bool as_string;
    };
    // The flags tell which types may read the text. "-1" reads as signed but not as unsigned, "1"
    // as both integers but not as a bool, and a quoted 7 only as a string.
    const Case cases[] = {
        {"1.5", false, false, false, false},  {"-1", true, false, false, false},
        {"null", false, false, false, false}, {"not json", false, false, false, false},
        {"\"7\"", false, false, false, true}, {"1", true, true, false, false},
        {"false", false, false, true, false},
    };
    for (const auto& c : cases) {
        // set_raw stores the text unchecked, so even "not json" gets in and the failure shows up
        // on reading.
        ASSERT_TRUE(settings::set_raw(conn, "k", c.text));
        auto i = settings::get<std::int64_t>(conn, "k");
        auto u = settings::get<std::uint64_t>(conn, "k");
        auto b = settings::get<bool>(conn, "k");
        auto s = settings::get<std::string>(conn, "k");
        EXPECT_EQ(i.has_value(), c.as_i64) << c.text;
        EXPECT_EQ(u.has_value(), c.as_u64) << c.text;
        EXPECT_EQ(b.has_value(), c.as_bool) << c.text;
        EXPECT_EQ(s.has_value(), c.as_string) << c.text;
        if (!i) {
            EXPECT_EQ(i.error().kind, bl_core::Error::Kind::Json) << c.text;
            EXPECT_TRUE(i.error().message().starts_with("json error: ")) << c.text;
        }
    }
}

TEST(Settings, MissingKeyIsAbsentAndSetReplaces) {
    Fixture f;
    auto conn = *f.db->conn();
    auto missing = settings::get<bool>(conn, "never");
    // A missing key is a success holding an empty optional, not an error.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(settings::set<std::string>(conn, "k", "one"));
    ASSERT_TRUE(settings::set<std::string>(conn, "k", "two"));
    EXPECT_EQ(**settings::get<std::string>(conn, "k"), "two");
    // Reading "two" back would not rule out a second row for the key, so the rows are counted.
    auto count = bl_core::Stmt::prepare(conn, "SELECT COUNT(*) FROM settings WHERE key = 'k'");
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(count->int64(0), 1);
}

TEST(Settings, NonTextStoredValueIsADatabaseError) {
    Fixture f;
    auto conn = *f.db->conn();
    // Plain SQL puts a one-byte blob where the setters would write text. Reading it fails as a
    // database error, not as a JSON one.
    ASSERT_TRUE(bl_core::exec(conn, "INSERT INTO settings VALUES ('blob', x'01')"));
    auto r = settings::get<bool>(conn, "blob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, bl_core::Error::Kind::Db);
}

TEST(Settings, GetOrInitStoresTheDefaultOnce) {
    Fixture f;
    auto conn = *f.db->conn();
    // Counts the calls that make a default: one for the missing key, none once it is stored, and
    // one more for the unreadable text.
    int made = 0;
    auto first = settings::get_or_init<std::string>(conn, "hotkeys", [&] {
        ++made;
        return std::string("one");
    });
    auto second = settings::get_or_init<std::string>(conn, "hotkeys", [&] {
        ++made;
        return std::string("two");
    });
    EXPECT_EQ(*first, "one");
    EXPECT_EQ(*second, "one");
    EXPECT_EQ(made, 1);
    // A stored value that does not read gives a default made for the moment and stays as it is.
    ASSERT_TRUE(settings::set_raw(conn, "broken", "1.5"));
    auto bad = settings::get_or_init<std::int64_t>(conn, "broken", [&] {
        ++made;
        return std::int64_t{7};
    });
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, 7);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(stored(conn, "broken"), "1.5");
    ASSERT_TRUE(bl_core::exec(conn, "INSERT INTO settings VALUES ('blob', x'01')"));
    // The database error comes back before a default is made, so the count stays at 2.
    EXPECT_FALSE(settings::get_or_init<bool>(conn, "blob", [&] {
        ++made;
        return true;
    }));
    EXPECT_EQ(made, 2);
}

// A stored value comes back as it is; none, one that does not read as the type asked for, and one the database
// cannot give all give the default, and what was stored stays.
TEST(Settings, GetOrGivesTheDefaultForWhatItCannotRead) {
    Fixture f;
    auto conn = *f.db->conn();
    struct Case {
        std::string name;
        std::optional<std::string> stored;
        std::int64_t read;
    };
    const Case cases[] = {
        {"a number", "42", 42},    {"none", std::nullopt, -1}, {"a fraction", "1.5", -1},
        {"a text", R"("42")", -1}, {"no JSON", "42,", -1},     {"null", "null", -1},
    };
    for (const auto& c : cases) {
        // Empties the table so that the "none" case does not find the row of the case before it.
        ASSERT_TRUE(bl_core::exec(conn, "DELETE FROM settings"));
        if (c.stored) ASSERT_TRUE(settings::set_raw(conn, "k", *c.stored));
        // No case stores -1, so that answer can only be the default.
        EXPECT_EQ(settings::get_or<std::int64_t>(conn, "k", -1), c.read) << c.name;
        if (c.stored) EXPECT_EQ(stored(conn, "k"), *c.stored) << c.name;
    }
    ASSERT_TRUE(bl_core::exec(conn, "INSERT INTO settings VALUES ('blob', x'01')"));
    EXPECT_EQ(settings::get_or<std::int64_t>(conn, "blob", -1), -1);
}

TEST(Settings, DeviceIdIsMadeOnceAsAVersion7Uuid) {
    Fixture f;
    auto conn = *f.db->conn();
    auto id = settings::device_id(conn);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '7');
    // The id is kept in JSON form like other settings, hence the quotes around it.
    EXPECT_EQ(stored(conn, "device_id"), "\"" + *id + "\"");
    // A second call must read the stored id back; a newly made one would differ.
    EXPECT_EQ(*settings::device_id(conn), *id);
}
