/*
 * Turns sync on and off, joins an existing group, unlocks a locked setup and reports status.
 * Enabling and joining finish their cloud work first and only then touch local state: reset the
 * sync state, store the token and the configuration, and store the data key last. A SetupChange
 * spans these local steps and keeps sync passes out until the new setup is complete. The helpers
 * return errors already turned into CmdError, so each handler can stop at the first failed step
 * and pass it on.
 */
#include "brimlatch_lib/commands/sync.hpp"

#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_sync/cloud.hpp"
#include "bl_sync/state.hpp"
#include "brimlatch_lib/services/secrets.hpp"
#include "brimlatch_lib/services/sync.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::commands {

CmdError CmdErrorFrom<bl_sync::Error>::convert(const bl_sync::Error& error) {
    using Kind = bl_sync::Error::Kind;
    // Kinds the page can act on keep a code of their own; the rest share Internal and differ only
    // in their message.
    Code code = Code::Internal;
    switch (error.kind) {
        case Kind::Network: code = Code::Network; break;
        case Kind::Auth: code = Code::Auth; break;
        case Kind::WrongSecret: code = Code::WrongSecret; break;
        case Kind::AlreadyInitialized: code = Code::AlreadyInitialized; break;
        case Kind::NotInitialized: code = Code::NotInitialized; break;
        case Kind::Invalid: code = Code::Invalid; break;
        case Kind::Storage:
        case Kind::Crypto:
        case Kind::Core:
        case Kind::Notes:
        case Kind::Db:
        case Kind::Json:
        case Kind::Superseded:
        case Kind::Thread: code = Code::Internal; break;
    }
    return {code, error.message()};
}

namespace sync {

namespace {

namespace cloud = bl_sync::cloud;
namespace engine = bl_sync::engine;
namespace secrets = services::secrets;
namespace service = services::sync;
using Fail = std::unexpected<CmdError>;

constexpr std::string_view kTarget = "brimlatch_lib::commands::sync";
constexpr std::size_t kMinPassphrase = 8;

// These return the bare unexpected value, which converts to an expected of any result type, so
// handlers with different results can share them.
Fail failed(const bl_sync::Error& error) { return Fail(to_cmd_error(error)); }
Fail keyring(std::string message) { return Fail(CmdError{Code::Keyring, std::move(message)}); }
Fail internal(std::string message) { return Fail(CmdError{Code::Internal, std::move(message)}); }

// A reset of the local sync state and the storing of the new setup, from `begin` to `end` or the end of scope.
// While it runs no pass starts, and a pass begun before stops at its next write.
class SetupChange {
public:
    // Constructing it announces nothing; the change starts with begin(). The service is held by
    // reference and must outlive this object.
    explicit SetupChange(service::SyncService& sync) : sync_(sync) {}
    // Covers the early returns: when a step after begin() fails, leaving the scope still ends the
    // change, so passes are not held back for good.
    ~SetupChange() { end(); }
    SetupChange(const SetupChange&) = delete;
    SetupChange& operator=(const SetupChange&) = delete;

    // Called with the database connection held, right before the reset.
    void begin() {
        // One bump opens the change and one closes it. The flag makes the closing bump happen
        // once: after store_key has called end(), the destructor finds the flag cleared and does
        // nothing.
        sync_.bump_generation();
        begun_ = true;
    }
    void end() {
        if (begun_) sync_.bump_generation();
        begun_ = false;
    }

private:
    service::SyncService& sync_;
    bool begun_ = false;
};

// The connection is taken before begin(), so failing to get one leaves the generation untouched.
// It is held across the reset and given back on return; remember() borrows its own.
std::expected<void, CmdError> reset_local(State& state, SetupChange& change) {
    auto conn = state.db->conn();
    if (!conn) return Fail(to_cmd_error(conn.error()));
    change.begin();
    if (auto reset = engine::reset_local_state(*conn); !reset) return failed(reset.error());
    return {};
}

// A key without a row is no error: the statement then deletes nothing.
bl_core::Result<void> delete_setting(bl_core::Conn& conn, std::string_view key) {
    auto stmt = bl_core::Stmt::prepare(conn, "DELETE FROM settings WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    return stmt->run();
}

std::expected<void, CmdError> remember(State& state, const std::string& endpoint, const cloud::Account& account) {
    // The token goes to the secret store and comes first, so if that store fails no configuration
    // is written. The settings row holds only the account and the endpoint.
    if (auto stored = secrets::set(secrets::kToken, account.token); !stored) return keyring(stored.error());
    auto conn = state.db->conn();
    if (!conn) return Fail(to_cmd_error(conn.error()));
    Json config = Json::object();
    config["account"] = account.account;
    config["endpoint"] = endpoint;
    if (auto set = bl_core::settings::set_raw(*conn, service::kCloudKey, support::json::dump(config)); !set)
        return Fail(to_cmd_error(set.error()));
    // Drops a notice left from an earlier setup, which would not belong to the new one.
    if (auto removed = delete_setting(*conn, service::kNoticeKey); !removed) return Fail(to_cmd_error(removed.error()));
    return {};
}

std::expected<void, CmdError> store_key(framework::App& app, State& state, const bl_sync::crypto::Dek& dek,
                                        SetupChange& change) {
    // The key is the last part of a setup to be stored. If this fails, the function returns before
    // any pass is asked for, and the caller's SetupChange ends with its scope.
    if (auto stored = secrets::set(secrets::kDek, dek.to_base64()); !stored) return keyring(stored.error());
    // The new setup is complete: the pass asked for below may start.
    change.end();
    service::refresh_status(app, state.sync);
    state.sync.trigger(service::Trigger::Now);
    return {};
}

// The configuration through `load`, whose failure is the program's own.
std::expected<service::SyncSetup, CmdError> loaded(State& state) {
    auto setup = service::load(*state.db);
    if (!setup) return internal(setup.error());
    return std::move(*setup);
}

}  // namespace

std::expected<Json, CmdError> sync_enable(framework::App& app, State& state, std::string passphrase) {
    // Compares the first seven characters with the whole: if both have the same size in bytes,
    // there is no eighth character. "abcdefg" gives 7 and 7 and is refused, "abcdefgh" gives 7 and
    // 8 and passes. Seven two-byte letters give 14 and 14 and are refused too, which a check on
    // size() alone would let through.
    if (support::utf8::first_chars(passphrase, kMinPassphrase - 1).size() == passphrase.size())
        return Fail(CmdError{Code::Invalid, fmt::format("passphrase must be at least {} characters", kMinPassphrase)});
    const std::string endpoint = cloud::endpoint();
    auto account = cloud::create_account(endpoint);
    if (!account) return failed(account.error());
    cloud::CloudTransport transport(endpoint, *account);
    const engine::Layout layout("");
    auto made = engine::create_keyring(transport, layout, passphrase, bl_sync::crypto::new_keyring_kdf);
    // The account was created a moment ago and has no usable keyring, so it is deleted again. The
    // result of that is ignored, so the caller sees the error that caused it.
    if (!made) {
        (void)cloud::delete_account(endpoint, *account);
        return failed(made.error());
    }
    // Everything that needs the network is done by now, so a failure up to here leaves the local
    // setup as it was.
    SetupChange change(state.sync);
    if (auto reset = reset_local(state, change); !reset) return Fail(reset.error());
    if (auto kept = remember(state, endpoint, *account); !kept) return Fail(kept.error());
    if (auto kept = store_key(app, state, made->dek, change); !kept) return Fail(kept.error());
    support::log::info(kTarget, "sync turned on", {{"account", account->account}});
    Json enabled = Json::object();
    enabled["syncCode"] = account->sync_code();
    // This function stores no copy of the recovery key; it is handed over in this answer.
    enabled["recoveryKey"] = made->recovery.display();
    return enabled;
}

std::expected<void, CmdError> sync_join(framework::App& app, State& state, std::string code, std::string secret) {
    auto account = cloud::Account::from_sync_code(code);
    if (!account) return failed(account.error());
    const std::string endpoint = cloud::endpoint();
    cloud::CloudTransport transport(endpoint, *account);
    const engine::Layout layout("");
    auto ring = engine::fetch_keyring(transport, layout);
    if (!ring) return failed(ring.error());
    // Two levels of result: the outer one says whether the fetch worked, the inner one whether a
    // keyring exists. Checking this before the unlock gives an account without data its own error
    // instead of one about the secret.
    if (!*ring) return Fail(CmdError{Code::NotInitialized, "this sync code has no data yet"});
    // Runs before anything local changes, so a wrong secret leaves the present setup in place.
    auto dek = engine::unlock(transport, layout, secret);
    if (!dek) return failed(dek.error());
    SetupChange change(state.sync);
    if (auto reset = reset_local(state, change); !reset) return Fail(reset.error());
    if (auto kept = remember(state, endpoint, *account); !kept) return Fail(kept.error());
    if (auto kept = store_key(app, state, *dek, change); !kept) return Fail(kept.error());
    support::log::info(kTarget, "joined a sync group", {{"account", account->account}});
    return {};
}

std::expected<void, CmdError> sync_unlock(framework::App& app, State& state, std::string secret) {
    auto setup = loaded(state);
    if (!setup) return Fail(setup.error());
    if (setup->kind != service::SyncSetup::Kind::Locked)
        return Fail(CmdError{Code::Invalid, "sync is not waiting to be unlocked"});
    cloud::CloudTransport transport(setup->config.endpoint, setup->account);
    auto dek = engine::unlock(transport, engine::Layout(""), secret);
    if (!dek) return failed(dek.error());
    // Never begun, so the end() in store_key bumps nothing. The account stays the same and only
    // the key was lacking, so local sync state is kept and not reset.
    SetupChange unchanged(state.sync);
    return store_key(app, state, *dek, unchanged);
}

// Tests a code without a secret and without changing anything local. The listing itself is
// discarded: only its success counts, so an account that has no keyring yet passes here, although
// sync_join would answer NotInitialized.
std::expected<void, CmdError> sync_check_code(std::string code) {
    auto account = cloud::Account::from_sync_code(code);
    if (!account) return failed(account.error());
    cloud::CloudTransport transport(cloud::endpoint(), *account);
    auto listed = transport.list(engine::Layout("").keyring(), std::nullopt);
    if (!listed) return failed(listed.error());
    return {};
}

std::expected<void, CmdError> sync_disconnect(framework::App& app, State& state, bool delete_cloud) {
    if (delete_cloud) {
        // The cloud copy goes first, while the stored account can still be loaded. If its deletion
        // fails, the handler returns with the local setup untouched and the user can try again.
        auto setup = loaded(state);
        if (!setup) return Fail(setup.error());
        if (setup->kind != service::SyncSetup::Kind::Off)
            if (auto gone = cloud::delete_account(setup->config.endpoint, setup->account); !gone)
                return failed(gone.error());
    }
    SetupChange change(state.sync);
    {
        // The inner scope gives the connection back before the secret store is called, since that
        // can wait on a prompt and would otherwise hold up other users of the database.
        auto conn = state.db->conn();
        if (!conn) return Fail(to_cmd_error(conn.error()));
        change.begin();
        if (auto removed = delete_setting(*conn, service::kCloudKey); !removed)
            return Fail(to_cmd_error(removed.error()));
        if (auto reset = engine::reset_local_state(*conn); !reset) return failed(reset.error());
    }
    if (auto removed = secrets::remove(secrets::kToken); !removed) return keyring(removed.error());
    if (auto removed = secrets::remove(secrets::kDek); !removed) return keyring(removed.error());
    // Ends the change before the status is refreshed, so the refresh sees the finished state.
    change.end();
    service::refresh_status(app, state.sync);
    support::log::info(kTarget, "sync turned off", {{"delete_cloud", delete_cloud}});
    return {};
}

std::expected<std::string, CmdError> sync_code(State& state) {
    auto setup = loaded(state);
    if (!setup) return Fail(setup.error());
    // Only Off is refused; a locked setup still has its account, so its code can be shown.
    if (setup->kind == service::SyncSetup::Kind::Off) return Fail(CmdError{Code::Invalid, "sync is off"});
    return setup->account.sync_code();
}

std::expected<Json, CmdError> sync_status(State& state) { return state.sync.status().to_json(); }

std::expected<void, CmdError> sync_now(State& state) {
    state.sync.trigger(service::Trigger::Now);
    return {};
}

void register_commands(Dispatcher& dispatcher) {
    // The five that reach the sync service or derive keys wait on the pool, and so does the code, whose first
    // secret-store read can wait on the keyring's unlock prompt; the status and the wake-up answer at once.
    auto state = state_param<State>;
    dispatcher.add("sync_enable", Mode::Blocking, sync_enable, app_param, state, arg<std::string>("passphrase"));
    dispatcher.add("sync_join", Mode::Blocking, sync_join, app_param, state, arg<std::string>("code"),
                   arg<std::string>("secret"));
    dispatcher.add("sync_unlock", Mode::Blocking, sync_unlock, app_param, state, arg<std::string>("secret"));
    dispatcher.add("sync_check_code", Mode::Blocking, sync_check_code, arg<std::string>("code"));
    // The page's key is "deleteCloud", while the handler's parameter and the log field are spelled
    // delete_cloud.
    dispatcher.add("sync_disconnect", Mode::Blocking, sync_disconnect, app_param, state, arg<bool>("deleteCloud"));
    dispatcher.add("sync_code", Mode::Blocking, sync_code, state);
    dispatcher.add("sync_status", Mode::Main, sync_status, state);
    dispatcher.add("sync_now", Mode::Main, sync_now, state);
}

}  // namespace sync
}  // namespace brimlatch_lib::commands
