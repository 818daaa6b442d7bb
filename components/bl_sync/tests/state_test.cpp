/*
 * Checks how local sync state is reset and how the keyring is created, fetched and unlocked. The
 * reset tests prepare a device database with engine settings and clean rows, then look at settings
 * and dirty marks after a reset that succeeds and one that is made to fail. The keyring tests talk
 * over HTTP to a loopback server: an account is created first, its credentials open the transport,
 * and the server's own view of the stored object confirms what was or was not written.
 */
#include "bl_sync/state.hpp"

#include <gtest/gtest.h>

#include "bl_sync/cloud.hpp"
#include "bl_sync/test_server.hpp"
#include "device.hpp"

using namespace bl_sync::engine;
using bl_sync::Error;
using bl_sync::crypto::KdfParams;
using bl_sync::testing::Device;
using bl_sync::testing::TestServer;

namespace {

// Low key derivation costs keep each create and unlock quick. The first value is the 1024 expected
// as memoryKib in the stored keyring.
constexpr KdfParams quick{1024, 1, 1};

// Also sets "sync.cloud", which is outside the engine's list and therefore has to survive a reset.
void set_all_engine_settings(Device& device) {
    for (auto key : setting::all) device.set_setting(key, "1");
    device.set_setting("sync.cloud", "true");
}

}  // namespace

TEST(ResetLocalState, ForgetsTheEngineStateAndMarksEveryRow) {
    Device device;
    const std::string live = device.create("live");
    const std::string gone = device.create("gone");
    // Removal leaves a row behind, which the count of 3 at the end relies on.
    device.remove(gone);
    {
        auto c = device.conn();
        // The last field names the live note, making this row a conflict copy, the third kind of
        // row the reset must mark.
        bl_notes::sync::NoteOp copy{
            "copy", device.clock().now().text(), std::nullopt, "", "copy", false, 1, 1, std::nullopt, live};
        ASSERT_TRUE(bl_notes::sync::write(c, copy, false));
        // Starting from clean rows means that marks found later can only come from the reset.
        ASSERT_TRUE(bl_core::exec(c, "UPDATE notes SET dirty = 0"));
    }
    set_all_engine_settings(device);
    ASSERT_EQ(device.dirty(), 0u);

    auto c = device.conn();
    ASSERT_TRUE(reset_local_state(c));
    // The dereference unwraps the query result; what must be false is the optional inside, so the
    // setting is absent and not merely blank.
    for (auto key : setting::all) EXPECT_FALSE(*bl_core::settings::get_raw(c, key)) << key;
    EXPECT_EQ(bl_core::settings::get_raw(c, "sync.cloud")->value_or("-"), "true");
    auto stmt = *bl_core::Stmt::prepare(c, "SELECT count(*), sum(dirty) FROM notes");
    ASSERT_TRUE(*stmt.step());
    EXPECT_EQ(stmt.int64(0), 3);
    // A sum equal to the row count means the deleted note and the conflict copy were marked along
    // with the live one.
    EXPECT_EQ(stmt.int64(1), 3);
}

TEST(ResetLocalState, AFailureLeavesEverythingAsItWas) {
    Device device;
    device.create("kept");
    {
        auto c = device.conn();
        ASSERT_TRUE(bl_core::exec(c, "UPDATE notes SET dirty = 0"));
        // Created after the rows are cleaned, as it would refuse that update too. ABORT undoes
        // only the failing statement, so it would not by itself restore settings deleted earlier
        // in the reset.
        ASSERT_TRUE(bl_core::exec(
            c, "CREATE TRIGGER refuse BEFORE UPDATE OF dirty ON notes BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    set_all_engine_settings(device);

    auto c = device.conn();
    auto reset = reset_local_state(c);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind, Error::Kind::Db);
    EXPECT_EQ(reset.error().message(), "database error: refused");
    // Settings forgotten while the rows stay unmarked would start the new account without these notes.
    for (auto key : setting::all) EXPECT_EQ(bl_core::settings::get_raw(c, key)->value_or("-"), "1") << key;
}

TEST(KeyringOps, CreateFetchUnlockAgainstTheService) {
    TestServer server;
    auto account = bl_sync::cloud::create_account(server.url());
    ASSERT_TRUE(account);
    bl_sync::cloud::CloudTransport cloud(server.url(), *account);
    Layout layout("");

    auto none = fetch_keyring(cloud, layout);
    ASSERT_TRUE(none);
    // A missing keyring is a successful fetch with an empty value; unlock is what turns it into an
    // error.
    EXPECT_FALSE(*none);
    auto missing = unlock(cloud, layout, "correct horse");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "sync has not been set up at this location yet");

    // Seven characters, one below the minimum. The refusal must come before anything is uploaded.
    auto short_one = create_keyring(cloud, layout, "seven c", quick);
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().message(), "passphrase must be at least 8 characters");
    EXPECT_FALSE(server.object(account->account, "v1/keyring.json"));

    auto made = create_keyring(cloud, layout, "correct horse", quick);
    ASSERT_TRUE(made) << made.error().message();
    const auto stored = server.object(account->account, "v1/keyring.json");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("{\n  \"version\": 1,\n  \"kdf\": {\n    \"memoryKib\": 1024,")) << *stored;

    auto fetched = fetch_keyring(cloud, layout);
    ASSERT_TRUE(fetched && *fetched);
    // The costs are read back from the keyring, which is why unlock takes no parameters for them.
    EXPECT_EQ((*fetched)->kdf, quick);
    EXPECT_EQ(unlock(cloud, layout, "correct horse"), made->dek);
    // The displayed recovery key goes in where the passphrase would and must yield the same data
    // key.
    EXPECT_EQ(unlock(cloud, layout, made->recovery.display()), made->dek);
    auto wrong = unlock(cloud, layout, "wrong horse");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Error::Kind::WrongSecret);

    auto again = create_keyring(cloud, layout, "another passphrase", quick);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Error::Kind::AlreadyInitialized);
    // Overwriting the keyring would replace the data key, and whatever was encrypted under the old
    // one could no longer be read.
    EXPECT_EQ(server.object(account->account, "v1/keyring.json"), stored);
    EXPECT_EQ(unlock(cloud, layout, "correct horse"), made->dek);
}

TEST(KeyringOps, ACorruptKeyringIsAStorageError) {
    TestServer server;
    auto account = *bl_sync::cloud::create_account(server.url());
    bl_sync::cloud::CloudTransport cloud(server.url(), account);
    Layout layout("team");
    struct Case {
        std::string text, message;
    };
    // The first case stops at the prefix because the parser's own words follow it.
    const Case cases[] = {
        {"not json", "storage error: corrupt keyring.json: "},
        {R"({"version":1,"version":1})", "storage error: corrupt keyring.json: duplicate field `version`"},
        {R"({"version":1})", "storage error: corrupt keyring.json: missing field `kdf`"},
    };
    for (const auto& c : cases) {
        // Each put replaces the previous text, so one account serves all the cases.
        server.put_object(account.account, "team/v1/keyring.json", c.text);
        auto got = fetch_keyring(cloud, layout);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind, Error::Kind::Storage) << c.text;
        EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    }
}
