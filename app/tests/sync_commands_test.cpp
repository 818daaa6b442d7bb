// The sync commands through the dispatcher, against the loopback sync service and the real secret store: what
// each leaves on this device, at the service (its request log) and in the secret store.
#include "brimlatch_lib/commands/sync.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "bl_sync/cloud.hpp"
#include "bl_sync/state.hpp"
#include "bl_sync/test_server.hpp"
#include "brimlatch_lib/services/secrets.hpp"
#include "brimlatch_lib/services/sync.hpp"
#include "command_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/keyring.hpp"

namespace {

using namespace brimlatch_lib;
using support::json::Json;
using support::testing::KeyringDaemon;
namespace cloud = bl_sync::cloud;
namespace engine = bl_sync::engine;
namespace sync = services::sync;

// The tests read the secret store back under this name, so that they see what a command left there
// and not what the command says it left.
const std::string kService(services::secrets::kServiceName);

// Each test gets its own folder, service, secret store and database. The members are destroyed in
// reverse order, so the commands go before the state they work on, and the folder, declared first,
// goes last.
struct SyncCommands : ::testing::Test {
    support::TempDir dir;
    std::unique_ptr<framework::App> app = harness::bare_app(dir.path());
    KeyringDaemon daemon{dir / "home"};
    bl_sync::testing::TestServer server;
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<harness::Commands> commands;

    void SetUp() override {
        // The server's address belongs to this one test, so the variable overwrites whatever an
        // earlier test in the same process left in it.
        setenv("BL_SYNC_URL", server.url().c_str(), 1);
        static const bl_notes::NotesModule notes;
        static const bl_clipboard::ClipboardModule clipboard;
        const bl_core::Module* const modules[] = {&notes, &clipboard};
        auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
        ASSERT_TRUE(db) << db.error().message();
        state = harness::app_state(*app, std::move(*db), dir.path(), "device-a");
        // The commands take the state as a parameter that the dispatcher resolves, so it has to be
        // managed before the first call.
        app->manage(state);
        commands = std::make_unique<harness::Commands>(*app);
        commands::sync::register_commands(commands->dispatcher());
    }

    // The envelope as text, for a whole reply at a glance.
    std::string call(const std::string& cmd, const Json& args = Json::object()) {
        auto reply = commands->call(cmd, args);
        // A reply that is already a string goes out as it is, because dump() would put it in
        // quotes and escape it.
        return reply.is_string() ? reply.get<std::string>() : reply.dump();
    }
    Json value(const std::string& cmd, const Json& args = Json::object()) { return commands->value(cmd, args); }
    Json status() { return value("sync_status"); }
    // An absent key, a failed read and a missing connection all come back as nullopt; value_or
    // folds the outer failure into the inner optional.
    std::optional<std::string> setting(std::string_view key) {
        auto conn = state->db->conn();
        return conn ? bl_core::settings::get_raw(*conn, key).value_or(std::nullopt) : std::nullopt;
    }
    std::int64_t dirty_notes() {
        auto conn = state->db->conn();
        auto stmt = bl_core::Stmt::prepare(*conn, "SELECT COUNT(*) FROM notes WHERE dirty = 1");
        // A statement that cannot be prepared or gives no row yields -1, which matches no count a
        // test expects.
        return stmt && stmt->step().value_or(false) ? stmt->int64(0) : -1;
    }
    // An account made elsewhere, with a keyring opened by `passphrase` unless it is empty; its code and recovery key.
    std::pair<std::string, std::string> other_account(const std::string& passphrase) {
        // The account is made straight at the service, past the commands, so this device's
        // settings and secret store stay untouched. If that fails, both strings are empty.
        auto account = cloud::create_account(server.url());
        if (!account) return {};
        std::string recovery;
        // Without a passphrase the account exists at the service but holds no keyring, which is
        // the case sync_join has to refuse as not_initialized.
        if (!passphrase.empty()) {
            cloud::CloudTransport transport(server.url(), *account);
            auto made = engine::create_keyring(transport, engine::Layout(""), passphrase, {8192, 1, 1});
            if (made) recovery = made->recovery.display();
        }
        return {account->sync_code(), recovery};
    }
};

// Replies are compared as text, so the order of the keys counts as well: ok before error, and code
// before message.
std::string error_of(const std::string& code, const std::string& message) {
    return Json({{"ok", false}, {"error", {{"code", code}, {"message", message}}}}).dump();
}
// The whole reply of a command that succeeds and has nothing to return.
const std::string kNull = R"({"ok":true,"value":null})";

TEST_F(SyncCommands, EnableRefusesAShortPassphraseBeforeAnyRequestAndThenSetsTheDeviceUp) {
    // Characters count, not bytes: seven Cyrillic letters are fourteen bytes and still too short.
    for (const char* short_one : {"1234567", "ключпар", ""})
        EXPECT_EQ(call("sync_enable", {{"passphrase", short_one}}),
                  error_of("invalid", "passphrase must be at least 8 characters"))
            << short_one;
    // The length is checked on this device first: three refusals have left no trace in the
    // service's request log.
    EXPECT_TRUE(server.requests().empty());

    // Eight letters in sixteen bytes sit exactly on the limit of 8 characters and are accepted.
    const Json enabled = value("sync_enable", {{"passphrase", "ключпаро"}});
    ASSERT_TRUE(enabled.is_object());
    const std::string code = enabled["syncCode"];
    EXPECT_TRUE(code.starts_with("BL1-")) << code;
    EXPECT_EQ(std::string(enabled["recoveryKey"]).size(), 13u * 4 + 12);
    // The code carries the account and its token, so decoding it gives the values to look for at
    // the service and in the secret store.
    auto account = cloud::Account::from_sync_code(code);
    ASSERT_TRUE(account);
    EXPECT_TRUE(server.has_account(account->account));
    EXPECT_TRUE(server.object(account->account, "v1/keyring.json"));

    const Json s = status();
    EXPECT_EQ(s["state"], "idle");
    EXPECT_EQ(s["account"], account->account);
    // The settings hold only the account and the endpoint; the token is kept out of the database
    // and lies in the secret store.
    EXPECT_EQ(setting(sync::kCloudKey), Json({{"account", account->account}, {"endpoint", server.url()}}).dump());
    EXPECT_EQ(KeyringDaemon::lookup(kService, "sync-cloud-token"), account->token);
    EXPECT_EQ(KeyringDaemon::lookup(kService, "sync-dek").value_or("").size(), 44u);
    // The code is put together again from the stored account and token and has to equal the one
    // handed out at set-up.
    EXPECT_EQ(value("sync_code"), code);
}

TEST_F(SyncCommands, JoinNeedsAKeyringAndTheRightSecret) {
    auto [code, recovery] = other_account("passphrase-b");
    // This account never gets a keyring, so its code is well formed and its credentials work, yet
    // there is nothing a secret could open.
    auto [empty_code, unused] = other_account("");
    ASSERT_FALSE(code.empty());

    struct Case {
        std::string code, secret, expect;
    };
    // The three refusals come from different stages: the code does not parse, the account has no
    // keyring, the keyring does not open. The first expects only a piece of the reply, hence the
    // search by find below.
    const Case refused[] = {
        {"not a code", "x", R"("code":"invalid")"},
        {empty_code, "passphrase-b", error_of("not_initialized", "this sync code has no data yet")},
        {code, "wrong passphrase", error_of("wrong_secret", "wrong passphrase or recovery key")},
    };
    for (const auto& c : refused) {
        const std::string got = call("sync_join", {{"code", c.code}, {"secret", c.secret}});
        EXPECT_NE(got.find(c.expect), std::string::npos) << c.code << ": " << got;
    }
    // Nothing changed on this device.
    EXPECT_EQ(setting(sync::kCloudKey), std::nullopt);
    EXPECT_EQ(status()["state"], "disabled");
    EXPECT_EQ(KeyringDaemon::lookup(kService, "sync-dek"), std::nullopt);

    // The recovery key opens it like the passphrase.
    for (const std::string& secret : {recovery, std::string("passphrase-b")}) {
        // The second round joins while the device is already set up from the first, so a repeated
        // join has to succeed as well.
        EXPECT_EQ(call("sync_join", {{"code", code}, {"secret", secret}}), kNull) << secret;
        EXPECT_EQ(status()["state"], "idle");
        EXPECT_EQ(value("sync_code"), cloud::Account::from_sync_code(code)->sync_code());
    }
    // The secret is the right one, but the device is idle: unlocking is refused for the state it
    // is in, before the secret matters.
    EXPECT_EQ(call("sync_unlock", {{"secret", "passphrase-b"}}),
              error_of("invalid", "sync is not waiting to be unlocked"));
    // The check proves only that the service takes the code's credentials.
    EXPECT_EQ(call("sync_check_code", {{"code", code}}), kNull);
    // The account without a keyring passes here although sync_join refused the same code above.
    EXPECT_EQ(call("sync_check_code", {{"code", empty_code}}), kNull);
}

TEST_F(SyncCommands, ALockedDeviceShowsItsCodeAndUnlocksWithThePassphrase) {
    const Json enabled = value("sync_enable", {{"passphrase", "correct horse"}});
    ASSERT_TRUE(enabled.is_object());
    // As after a restart on a device whose data key is gone.
    ASSERT_TRUE(services::secrets::remove(services::secrets::kDek));
    // The key was removed behind the commands' back, so the setup has to be loaded again before
    // the status can tell.
    sync::refresh_status(*app, state->sync);
    EXPECT_EQ(status()["state"], "locked");
    // Only the data key is gone. The account and its token are still stored, and the code needs
    // nothing more.
    EXPECT_EQ(value("sync_code"), enabled["syncCode"]);

    EXPECT_EQ(call("sync_unlock", {{"secret", "wrong horse!"}}),
              error_of("wrong_secret", "wrong passphrase or recovery key"));
    // This also shows that the wrong attempt left the device locked, since an idle one would
    // answer that sync is not waiting to be unlocked.
    EXPECT_EQ(call("sync_unlock", {{"secret", "correct horse"}}), kNull);
    EXPECT_EQ(status()["state"], "idle");
    EXPECT_EQ(KeyringDaemon::lookup(kService, "sync-dek").value_or("").size(), 44u);
}

TEST_F(SyncCommands, DisconnectKeepsTheNotesAndDeletesTheAccountOnlyWhenAskedAndReachable) {
    // With sync off only the request for the code is an error; syncing and disconnecting have
    // nothing to do and succeed.
    EXPECT_EQ(call("sync_code"), error_of("invalid", "sync is off"));
    EXPECT_EQ(call("sync_now"), kNull);
    EXPECT_EQ(call("sync_disconnect", {{"deleteCloud", true}}), kNull);
    EXPECT_TRUE(server.requests().empty()) << "nothing to delete while sync is off";

    const Json enabled = value("sync_enable", {{"passphrase", "long enough"}});
    ASSERT_TRUE(enabled.is_object());
    // Taken now, because the device can no longer give the code once it is disconnected.
    const auto account = *cloud::Account::from_sync_code(std::string(enabled["syncCode"]));
    {
        auto conn = state->db->conn();
        ASSERT_TRUE(bl_notes::repo::create_note(*conn, state->clock, "", "stays here"));
    }

    // The 503 answers the deletion at the service. That deletion has to come before the local
    // clean-up, or a failure would leave the account behind with no credentials here to try again.
    server.fail_next(503);
    const std::string unreachable = call("sync_disconnect", {{"deleteCloud", true}});
    EXPECT_NE(unreachable.find(R"("code":"network")"), std::string::npos) << unreachable;
    EXPECT_TRUE(setting(sync::kCloudKey)) << "a failed delete changes nothing here";
    EXPECT_EQ(status()["state"], "idle");

    // Only one request was set to fail, so the same call now goes through and clears both sides.
    EXPECT_EQ(call("sync_disconnect", {{"deleteCloud", true}}), kNull);
    EXPECT_FALSE(server.has_account(account.account));
    EXPECT_EQ(status()["state"], "disabled");
    EXPECT_EQ(status()["account"], nullptr);
    EXPECT_EQ(setting(sync::kCloudKey), std::nullopt);
    EXPECT_EQ(KeyringDaemon::lookup(kService, "sync-cloud-token"), std::nullopt);
    EXPECT_EQ(KeyringDaemon::lookup(kService, "sync-dek"), std::nullopt);
    EXPECT_EQ(dirty_notes(), 1) << "the note stays, marked for whichever setup comes next";

    const Json again = value("sync_enable", {{"passphrase", "long enough"}});
    const auto kept = *cloud::Account::from_sync_code(std::string(again["syncCode"]));
    // Without deleteCloud the device forgets the account while the service keeps it.
    EXPECT_EQ(call("sync_disconnect", {{"deleteCloud", false}}), kNull);
    EXPECT_TRUE(server.has_account(kept.account));
}

TEST_F(SyncCommands, APassHeldAtTheServerDuringAJoinLeavesEveryNoteForTheNewAccount) {
    {
        auto conn = state->db->conn();
        ASSERT_TRUE(bl_notes::repo::create_note(*conn, state->clock, "", "first"));
        ASSERT_TRUE(bl_notes::repo::create_note(*conn, state->clock, "", "second"));
    }
    ASSERT_TRUE(value("sync_enable", {{"passphrase", "account a pass"}}).is_object());
    // The key of the first batch this device writes, number 1 in its own log. Both accounts use
    // the same name for it, which the last checks rely on.
    const std::string first_batch = engine::Layout("").log_key("device-a", 1);
    // Set before the thread starts, so the pass cannot get past this request unnoticed.
    server.hold_once({"PUT", first_batch});

    // Written by the thread and read only after join(), so it needs no lock.
    sync::RunOutcome held;
    std::thread pass([&] { held = sync::run_once(*app, state->sync); });
    server.wait_held();
    auto [code_b, recovery_b] = other_account("account b pass");
    // The join runs to its end while the old pass is still stuck in its PUT, so it cannot be
    // waiting for that pass.
    EXPECT_EQ(call("sync_join", {{"code", code_b}, {"secret", "account b pass"}}), kNull);
    server.release();
    pass.join();
    // The upload itself was let through after the join, but the pass must not apply its result to
    // a setup that has changed meanwhile.
    EXPECT_EQ(held.kind, sync::RunOutcome::Kind::Skipped) << held.message;
    EXPECT_EQ(dirty_notes(), 2) << "the old account's pass marked nothing as pushed";

    const auto next = sync::run_once(*app, state->sync);
    ASSERT_EQ(next.kind, sync::RunOutcome::Kind::Synced) << next.message;
    EXPECT_EQ(next.report.pushed, 2u);
    const auto b = *cloud::Account::from_sync_code(code_b);
    // Both notes travel in one batch with number 1. Had the count gone on from the first account,
    // the key would carry a higher number.
    EXPECT_EQ(server.keys(b.account, engine::Layout("").log_folder("device-a")), std::vector<std::string>{first_batch})
        << "the new account's numbering starts afresh";
    EXPECT_EQ(dirty_notes(), 0);
}

TEST_F(SyncCommands, NoPassStartsWhileAChangeOfTheSetupIsUnderWay) {
    ASSERT_TRUE(value("sync_enable", {{"passphrase", "account a pass"}}).is_object());
    // Enabling has already sent requests of its own, so the skipped pass is measured against this
    // count and not against zero.
    const std::size_t before = server.requests().size();
    // One bump stands for a change that has begun and the second for its end. Between the two a
    // pass has to give up before it reads a setup that is half written.
    state->sync.bump_generation();
    EXPECT_EQ(sync::run_once(*app, state->sync).kind, sync::RunOutcome::Kind::Skipped);
    EXPECT_EQ(server.requests().size(), before) << "a skipped pass asks the service nothing";
    state->sync.bump_generation();
    EXPECT_EQ(sync::run_once(*app, state->sync).kind, sync::RunOutcome::Kind::Synced);
}

}  // namespace
