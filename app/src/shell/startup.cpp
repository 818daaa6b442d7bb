#include "brimlatch_lib/shell/startup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <sqlite3.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/check.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/settings.hpp"
#include "bl_notes/module.hpp"
#include "bl_platform/session.hpp"
#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/events.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/services/ai_usage.hpp"
#include "brimlatch_lib/services/clipboard.hpp"
#include "brimlatch_lib/services/database_check.hpp"
#include "brimlatch_lib/services/note_images.hpp"
#include "brimlatch_lib/services/sysmon.hpp"
#include "brimlatch_lib/services/updater.hpp"
#include "brimlatch_lib/shell/bus_instance.hpp"
#include "brimlatch_lib/shell/crash.hpp"
#include "brimlatch_lib/shell/legacy.hpp"
#include "brimlatch_lib/i18n/lang.hpp"
#include "brimlatch_lib/shell/logging.hpp"
#include "brimlatch_lib/shell/opener.hpp"
#include "brimlatch_lib/shell/recovery.hpp"
#include "brimlatch_lib/services/hotkeys.hpp"
#include "brimlatch_lib/tray/tray.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/state/settings_keys.hpp"
#include "framework/autostart.hpp"
#include "support/text.hpp"
#include "framework/updater.hpp"
#include "framework/folder_picker.hpp"
#include "framework/main_thread.hpp"
#include "framework/message_dialog.hpp"
#include "framework/state.hpp"
#include "framework/tray.hpp"
#include "framework/x11_shortcuts.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/outcome.hpp"
#include "support/thread.hpp"
#include "support/process.hpp"

namespace brimlatch_lib::shell {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib";
// How long a start waits for an instance that stopped taking hand-overs to end: quitting takes moments, even
// on a loaded machine; one that is still there after this lives on unreachable.
constexpr auto kEndingInstance = std::chrono::seconds(20);
// How long a quit waits for a start that is coming up to listen: its set-up may first wait for an ending instance.
constexpr auto kComingUp = kEndingInstance + std::chrono::seconds(40);
// How long quitting waits for the work under way before the process ends without it; a little more is given to a
// database operation that is under way then.
constexpr auto kQuitBound = std::chrono::seconds(3);
constexpr auto kCloseGrace = std::chrono::seconds(1);

Error core_error(const bl_core::Error& e) { return Error::core(e.message(), e.code); }

// What the user can do about a failed start, judged by the system's or the database library's own code.
std::string_view advice(const Error& e) {
    constexpr std::string_view damaged =
        "The file is damaged or belongs to another program. Move it aside (rename it, for example to "
        "brimlatch.db.old) and start Brimlatch again: it starts with an empty database and the moved file is kept.";
    constexpr std::string_view locked =
        "Another program is using the database. Close that program and start Brimlatch again.";
    constexpr std::string_view read_only =
        "Brimlatch may not write there. Make the folder writable for your user, or mount the disk read-write, and "
        "start Brimlatch again.";
    constexpr std::string_view full =
        "The disk is full or cannot be written. Free some space and start Brimlatch again.";
    constexpr std::string_view not_ours =
        "Another user owns this, or another user may change it, so it could read or alter your notes and clipboard. "
        "If it is yours, make it writable by you alone (chmod 700 for a folder, chmod 600 for a file) and make sure "
        "it belongs to you; otherwise move it aside. Then start Brimlatch again.";
    constexpr std::string_view in_the_way =
        "Something of another kind stands at this name: a folder where a file belongs, or a file where a folder "
        "belongs. Move it aside (rename it) and start Brimlatch again; what you moved is kept.";
    constexpr std::string_view other = "Start Brimlatch again. If this keeps happening, report this message.";
    if (e.kind == Error::Kind::Core) {
        switch (e.code & 0xff) {
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB: return damaged;
            case SQLITE_BUSY:
            case SQLITE_LOCKED: return locked;
            case SQLITE_READONLY:
            case SQLITE_CANTOPEN:
            case SQLITE_PERM: return read_only;
            case SQLITE_FULL:
            case SQLITE_IOERR: return full;
            default: return other;
        }
    }
    if (e.kind == Error::Kind::Io) {
        switch (e.code) {
            case EPERM: return not_ours;
            case EISDIR:
            case ENXIO:
            case ENOTDIR:
            case ELOOP: return in_the_way;
            case EROFS:
            case EACCES: return read_only;
            case ENOSPC:
            case EDQUOT:
            case EIO: return full;
            default: return other;
        }
    }
    return other;
}

// A database file that opens but is damaged is not written to. What SQLite can still read of it is copied into a
// fresh file, by the program when the user asks for it or by the sqlite3 tool; the damaged file and its log are kept
// under a dated name. The commands are told with this file's own paths.
std::string recovery_advice(const std::filesystem::path& db_path, const std::string& kept) {
    using support::text::shell_join;
    const std::string name = db_path.filename().native();
    std::string commands = fmt::format("cd {}\nmv {} {}\n", shell_join({db_path.parent_path().native()}),
                                       shell_join({name}), shell_join({kept}));
    std::error_code ec;
    for (std::string_view companion : {"-wal", "-shm"})
        if (std::filesystem::exists(db_path.native() + std::string(companion), ec))
            commands += fmt::format("mv {} {}\n", shell_join({name + std::string(companion)}),
                                    shell_join({kept + std::string(companion)}));
    // The sqlite3 tool's .dump reads past damaged pages; its .recover fails on every file in the library's builds
    // that lack the page reader it needs (Debian's 3.40).
    commands += fmt::format("sqlite3 {} .dump | sqlite3 {}\n", shell_join({kept}), shell_join({name}));
    return fmt::format(
        "The database file is damaged. Brimlatch has not written to it. Recover copies every note, clipboard entry "
        "and setting that can still be read into a new database, keeps the damaged file as {} and starts Brimlatch "
        "again; the note pictures are kept as they are. Or quit and run these commands in a terminal, then start "
        "Brimlatch again:\n\n{}",
        kept, commands);
}

// The damaged file recovered while a window tells of the wait, then this program started again on the sound file
// with the same words. Returns only when that could not be done, having said why.
void recover_and_start_again(const std::filesystem::path& db_path, const std::string& kept,
                             std::span<const std::string> args) {
    std::optional<Result<bl_core::Recovered>> recovered;
    {
        framework::BusyWindow busy("Brimlatch", "Recovering what can still be read of your database…");
        std::promise<void> finished;
        auto ended = finished.get_future();
        support::NamedThread worker("bl-recover", [&] {
            recovered.emplace(recover_database(db_path, kept));
            finished.set_value();
        });
        while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) busy.tick();
        worker.join();
    }
    std::string failure;
    if (*recovered) {
        auto program = support::fs::own_program();
        std::vector<std::string> argv{program ? program->string() : std::string("brimlatch")};
        argv.insert(argv.end(), args.begin(), args.end());
        fmt::print(stderr, "brimlatch: recovered {} rows of the damaged database; the damaged file is kept as {}\n",
                   (*recovered)->rows, kept);
        logging::flush();
        failure = fmt::format("The database was recovered, but Brimlatch could not start again: {}. Start it again.",
                              support::process::exec(argv.front(), argv).message());
    } else {
        failure = fmt::format("The database could not be recovered: {}\n\nNothing was changed. {}",
                              recovered->error().message(), recovery_advice(db_path, kept));
    }
    fmt::print(stderr, "brimlatch: {}\n", failure);
    framework::show_error_dialog("Brimlatch could not start", "Brimlatch could not start", failure);
}

// Started from a menu or at login, nobody reads the standard error: a start that cannot go on says so in a window.
// A damaged database is offered its recovery there, after which the program starts again with `args`.
void tell_failed_start(const Error& e, std::span<const std::string> args) {
    std::string details = e.step.empty() ? std::string() : e.step + "\n\n";
    details += e.message();
    if (!e.path.empty()) details += fmt::format("\n\n{}", e.path.string());
    const bool damaged_database = e.kind == Error::Kind::Core && (e.code & 0xff) == SQLITE_CORRUPT &&
                                  e.path.filename() == kDbName;
    const std::string kept = damaged_name(e.path);
    details += fmt::format("\n\n{}", damaged_database ? recovery_advice(e.path, kept) : std::string(advice(e)));
    // A start from a terminal or a script reads the same words there.
    fmt::print(stderr, "brimlatch: could not start\n{}\n", details);
    if (!damaged_database) {
        framework::show_error_dialog("Brimlatch could not start", "Brimlatch could not start", details);
        return;
    }
    if (framework::ask_in_dialog("Brimlatch could not start", "Brimlatch could not start", details, "_Recover",
                                 "_Quit"))
        recover_and_start_again(e.path, kept, args);
}

// The release channel this build was made for. The restart starts the program named at start-up, before an
// update could replace the file the running program came from, with this start's arguments.
framework::plugins::UpdaterSource update_source(std::span<const std::string> args) {
    framework::UpdaterConfig config;
    config.current_version = BL_VERSION;
    config.endpoints = {BL_UPDATE_ENDPOINT_PRIMARY, BL_UPDATE_ENDPOINT_FALLBACK};
    config.public_key = BL_UPDATE_PUBLIC_KEY;
    if (constexpr std::string_view ca = BL_UPDATE_CA_FILE; !ca.empty()) config.ca_file = std::filesystem::path(ca);
    auto program = support::fs::own_program();
    config.installed = framework::Installed::detect(BL_PACKAGE_KIND, program ? *program : std::filesystem::path());
    config.args.push_back(program ? program->string() : std::string("brimlatch"));
    config.args.insert(config.args.end(), args.begin(), args.end());
    return [config] { return framework::signed_updater(config); };
}

// A refusal of a file or folder that is not the user's alone, told with what it concerns.
Error io_error(const support::OsError& e) {
    if (e.code != EPERM) return Error::io(e.context, e.code);
    const std::string concerned = e.context.substr(e.context.find(' ') + 1);
    return {Error::Kind::Io, fmt::format("{}: another user owns it or may change it", concerned), EPERM, {}, {}};
}

// The database file, the links the user made to it followed, and the files SQLite keeps beside it, for this user
// alone. One that is there is looked at without writing first, so that another program's file or a damaged one
// is refused as it is found, its bits and its write-ahead log included. Its pages are checked when damage was met
// in it or no check passed within a day.
Result<void> private_database(const std::filesystem::path& db_path, support::fs::Missing missing) {
    using support::fs::Missing;
    // Checked, then looked at, then changed: SQLite run by root would give a -wal of another user to the owner of
    // the database, and a file of another program keeps its bits.
    for (const bool change : {false, true}) {
        auto target = support::fs::make_private_file(db_path, missing, change);
        if (!target) return std::unexpected(io_error(target.error()));
        for (std::string_view companion : {"-wal", "-shm"})
            if (auto made = support::fs::make_private_file(std::filesystem::path(*target).concat(companion),
                                                           Missing::Leave, change);
                !made)
                return std::unexpected(io_error(made.error()));
        std::error_code ec;
        if (!change && std::filesystem::is_regular_file(*target, ec))
            if (auto looked = bl_core::Db::look(db_path, bl_core::Db::Check::WhenDue); !looked)
                return std::unexpected(core_error(looked.error()));
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<bl_core::Db>> open_database(const std::filesystem::path& data_dir,
                                                   std::span<const bl_core::Module* const> modules,
                                                   bl_core::Db::MigrationTick tick) {
    const std::filesystem::path db_path = data_dir / kDbName;
    constexpr std::string_view kDbStep = "The database could not be opened.";
    using support::fs::Missing;
    if (auto checked = private_database(db_path, Missing::Leave); !checked)
        return std::unexpected(std::move(checked.error()).at(kDbStep, db_path));
    // Before the database file is made: into a data folder without one, the earlier database becomes it whole.
    legacy::import_all(data_dir, modules);
    std::error_code ec;
    const bool made_now = !std::filesystem::exists(db_path, ec) && !ec;
    // SQLite gives its -wal and -shm files the bits of the database file, so that one is made private first.
    if (auto checked = private_database(db_path, Missing::Create); !checked)
        return std::unexpected(std::move(checked.error()).at(kDbStep, db_path));
    auto db = bl_core::Db::open(db_path, modules, std::move(tick));
    if (!db) return std::unexpected(core_error(db.error()).at(kDbStep, db_path));
    // A file made just now has nothing to check until a day has passed.
    if (made_now) bl_core::check::passed(db_path, bl_core::now_ms());
    return std::move(*db);
}

namespace {

// A damaged file met while the program runs stops its writes (the database does that) and is told to the pages,
// which offer the start again that checks the file and recovers it.
void tell_pages_of_damage(framework::App& app, bl_core::Db& db) {
    db.on_damage([&app](const bl_core::Error&) {
        framework::queue_on_main([&app] { app.emit_all(std::string(events::kDatabaseDamaged), nullptr); });
    });
}

}  // namespace

framework::AppConfig app_config() {
    framework::AppConfig config;
    config.identifier = std::string(kIdentifier);
    config.resource_prefix = "/dev/brimlatch/ui";
    config.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    config.windows = windows::window_configs();
    config.icon = "/dev/brimlatch/icons/brimlatch.png";
    return config;
}

namespace {

// The data and log folders, and the log in the latter. The notes, the clipboard and the log are for this user's
// eyes only. Both folders are made before the log opens in one of them, so that neither is made with the umask's
// bits as the parent of the other; one left open to others by an earlier version is narrowed, and that is logged
// once the log is open.
Result<void> make_folders(const std::filesystem::path& data_dir, const std::filesystem::path& log_dir) {
    using support::fs::Existing;
    auto data_made = support::fs::make_private_dir(data_dir, Existing::Narrow);
    auto log_made = support::fs::make_private_dir(log_dir, Existing::Narrow);
    // Without its log the program would run blind, so a log file that cannot be opened stops the start.
    if (auto logged = logging::install(log_dir); !logged) {
        Error e = std::move(logged.error());
        e.detail = fmt::format("failed to open the log file: {}", e.detail);
        return std::unexpected(std::move(e).at("The log file could not be opened.", log_dir));
    }
    if (!data_made)
        return std::unexpected(io_error(data_made.error()).at("The data folder could not be used.", data_dir));
    auto say_narrowed = [](const std::filesystem::path& folder, const auto& made) {
        if (made && *made)
            support::log::warn(kTarget, "folder made private",
                               {{"folder", folder.string()}, {"was", fmt::format("{:04o}", **made)}});
    };
    say_narrowed(data_dir, data_made);
    say_narrowed(log_dir, log_made);
    return {};
}

// The database, opened in a window that tells the user of a wait: bringing over an earlier folder, or a schema step
// that rebuilds the search index of many notes, can take seconds before any window of the program is there.
Result<std::unique_ptr<bl_core::Db>> open_at_start(const std::filesystem::path& data_dir) {
    static const bl_notes::NotesModule notes;
    static const bl_clipboard::ClipboardModule clipboard;
    const bl_core::Module* const modules[] = {&notes, &clipboard};
    std::optional<Result<std::unique_ptr<bl_core::Db>>> opened;
    if (legacy::any_pending(data_dir)) {
        // Bringing over an earlier folder runs on a thread of its own, so that the window is drawn and moves
        // meanwhile.
        framework::BusyWindow busy("Brimlatch: bringing over earlier data",
                                   "Brimlatch is bringing over your notes, clipboard history and settings from an "
                                   "earlier version. This happens once.");
        std::promise<void> finished;
        auto ended = finished.get_future();
        auto worker = support::start_named("bl-import", [&] {
            // Told even when the work ends by an exception, which the thread then reports.
            struct Done {
                std::promise<void>& p;
                ~Done() { p.set_value(); }
            } done{finished};
            opened.emplace(open_database(data_dir, modules));
        });
        if (!worker)
            return std::unexpected(Error::framework(std::move(worker.error()))
                                       .at("The database could not be opened.", data_dir / kDbName));
        while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) busy.tick();
        worker->join();
        if (!opened)
            return std::unexpected(Error::framework("the database steps ended abnormally")
                                       .at("The database could not be opened.", data_dir / kDbName));
    } else {
        std::optional<framework::BusyWindow> busy;
        opened.emplace(open_database(data_dir, modules, [&busy] {
            if (!busy) busy.emplace("Brimlatch", "Updating the search index of your notes…");
            busy->tick();
        }));
    }
    auto& db = *opened;
    if (!db) return std::unexpected(std::move(db.error()));
    // The window's commands run on this thread: a database another process holds fails them at once.
    (*db)->answer_at_once_on(std::this_thread::get_id());
    return std::move(*db);
}

constexpr std::string_view kReadStep = "The database could not be read.";

// What the state is built from that the database holds, read on one connection before any thread that could want
// it runs.
struct Stored {
    std::string device_id;
    std::unique_ptr<bl_clipboard::ClipboardService> clipboard;
    std::unique_ptr<services::sysmon::SysmonService> sysmon;
    services::hotkeys::HotkeyConfig hotkeys;
    i18n::LangPref lang_pref{};
    bool update_auto_check = false;
};

Result<Stored> read_stored(framework::App& app, bl_core::Db& db, const std::filesystem::path& data_dir) {
    const std::filesystem::path db_path = data_dir / kDbName;
    auto conn = db.conn();
    if (!conn) return std::unexpected(core_error(conn.error()).at(kReadStep, db_path));
    Stored stored;
    auto id = bl_core::settings::device_id(*conn);
    if (!id && id.error().kind == bl_core::Error::Kind::Json) {
        // Nothing could have used an id that does not read, so a new one takes its place for good.
        support::log::warn(kTarget, "unreadable device id replaced", {{"error", id.error().message()}});
        id = bl_core::settings::replace_device_id(*conn);
    }
    if (!id) return std::unexpected(core_error(id.error()).at(kReadStep, db_path));
    stored.device_id = std::move(*id);
    stored.clipboard = services::clipboard::make_service(app, *conn, data_dir / state::kClipboardFolder);
    auto loaded = services::hotkeys::HotkeyConfig::load(*conn);
    if (!loaded) return std::unexpected(core_error(loaded.error()).at(kReadStep, db_path));
    stored.hotkeys = std::move(*loaded);
    stored.lang_pref = bl_core::settings::get_or(*conn, state::kLanguageKey, i18n::LangPref::Auto);
    stored.update_auto_check = services::updater::UpdateService::read_auto_check(*conn);
    stored.sysmon = std::make_unique<services::sysmon::SysmonService>(*conn);
    return stored;
}

// What stops a part that works in the background; empty when the part did not start, which it logs itself.
using Stop = std::function<void()>;

template <class P>
Stop stop_of(P& part) {
    return [&part] { part.stop(); };
}

template <class P>
Stop stop_of(std::shared_ptr<P> part) {
    if (!part) return {};
    return [part = std::move(part)] { part->stop(); };
}

// A part that works in the background: its name in the stop order, and its start, which gives what stops it or
// the error that ends the program's start.
struct Part {
    std::string_view name;
    std::function<Result<Stop>()> start;
};

// Starts the parts that work in the background, in this order, once the tray and the windows they report to are
// there; quitting stops them latest first, while the windows are still there.
Result<void> start_parts(framework::App& app, state::AppState& s, ipc::Claim claim) {
    const Part parts[] = {
        // A job, started by a command from now on, reports to the windows: it ends before they go.
        {"the runtimes job", [&s]() -> Result<Stop> { return stop_of(s.runtimes); }},
        {"the clipboard",
         [&s]() -> Result<Stop> {
             return stop_of(services::clipboard::start(*s.db, *s.clipboard, s.data_dir / state::kClipboardHeldFolder));
         }},
        {"bl-sync",
         [&app, &s]() -> Result<Stop> {
             services::sync::start(app, s.sync);
             return stop_of(s.sync);
         }},
        {"bl-ai-usage",
         [&s]() -> Result<Stop> {
             if (!s.ai_usage) return Stop();
             s.ai_usage->start();
             return stop_of(*s.ai_usage);
         }},
        {"bl-sysmon",
         [&app, &s]() -> Result<Stop> {
             if (!s.sysmon) return Stop();
             // Its tray icon is drawn in the language of the moment.
             services::sysmon::start(app, *s.sysmon, [&s] { return s.lang(); });
             return stop_of(*s.sysmon);
         }},
        {"bl-updater",
         [&app, &s]() -> Result<Stop> {
             services::updater::start(app, s.updater);
             return stop_of(s.updater);
         }},
        {"bl-note-images",
         [&s]() -> Result<Stop> { return stop_of(services::note_images::start_image_cleanup(*s.db, s.picture_dir)); }},
        {"bl-db-check", [&s]() -> Result<Stop> { return stop_of(services::database_check::start_daily_check(*s.db)); }},
        {"bl-ipc",
         [&app, &claim]() -> Result<Stop> {
             auto listener = ipc::Listener::serve(std::move(claim), ipc::socket_path(),
                                                  [&app](ipc::Forwarded f) { dispatch(app, f); });
             if (!listener)
                 return std::unexpected(
                     std::move(listener.error())
                         .at("Brimlatch could not listen for its second starts.", ipc::socket_path()));
             // Quitting closed the socket already (its file with it); a hand-over read after that was refused.
             auto served = std::shared_ptr<ipc::Listener>(std::move(*listener));
             app.manage(served);
             return stop_of(std::move(served));
         }},
    };
    for (const Part& part : parts) {
        auto stop = part.start();
        if (!stop) return std::unexpected(std::move(stop.error()));
        if (*stop) s.parts.add(std::string(part.name), std::move(*stop));
    }
    return {};
}

}  // namespace

Result<void> setup(framework::App& app, const CliCommand& launch, ipc::Claim claim) {
    const std::filesystem::path data_dir = app.data_dir();
    if (auto made = make_folders(data_dir, app.log_dir()); !made) return made;
    ipc::log_bus_warning(app);
    auto db = open_at_start(data_dir);
    if (!db) return std::unexpected(std::move(db.error()));
    tell_pages_of_damage(app, **db);
    auto stored = read_stored(app, **db, data_dir);
    if (!stored) return std::unexpected(std::move(stored.error()));
    const bool paused = stored->clipboard->is_paused();

    const auto session = bl_platform::session::Session::detect();
    const auto strategy = session.hotkey_strategy();
    support::log::info(kTarget, "starting",
                       {{"session", bl_platform::session::debug(session)},
                        {"strategy", bl_platform::session::name(strategy)},
                        {"data_dir", data_dir.string()}});

    // Only an X11 session grabs keys itself; the other strategies never touch the service.
    if (strategy == bl_platform::session::HotkeyStrategy::Plugin) {
        auto shortcuts = framework::x11_global_shortcuts();
        if (!shortcuts)
            return std::unexpected(
                Error::framework(shortcuts.error().message()).at("The global shortcuts could not be set up."));
        app.plugins().global_shortcuts = std::move(*shortcuts);
    }
    if (auto registered = services::hotkeys::register_hotkeys(app, strategy, stored->hotkeys); !registered)
        support::log::error(kTarget, "hotkey registration failed", {{"error", registered.error()}});

    auto app_state = std::make_shared<state::AppState>(std::move(*db), data_dir, std::move(stored->device_id),
                                                       std::move(stored->clipboard), stored->lang_pref, session,
                                                       std::move(stored->hotkeys), stored->update_auto_check);
    state::AppState& s = *app_state;
    // Managed from here on, so that a step below that fails is undone by the same quit as a running instance's.
    app.manage(app_state);
    {
        // Its tray icon is drawn in the language of the moment, so the AI usage service is made once the state is.
        auto conn = s.db->conn();
        if (!conn) return std::unexpected(core_error(conn.error()).at(kReadStep, data_dir / kDbName));
        s.ai_usage = services::ai_usage::make_service(app, *conn, *s.db, [&s] { return s.lang(); });
    }
    s.sysmon = std::move(stored->sysmon);
    s.updater.seams.relabel = tray::relabel;
    s.updater.seams.cleanup = [] { ipc::cleanup(); };
    app.manage(std::make_shared<windows::SyncWake>(
        windows::SyncWake{[app_state] { app_state->sync.trigger(services::sync::Trigger::WindowShown); }}));

    services::clipboard::serve_thumbnails(app, *app_state->db);
    for (auto window : app.config().windows) {
        // A start in the background shows no window, so none of their pages is needed before its first show.
        if (launch.kind == CliCommand::Kind::Background) window.page_load = framework::PageLoad::OnFirstShow;
        auto made = app.create_window(window);
        if (!made) return std::unexpected(Error::framework(made.error().message()).at("A window could not be made."));
    }
    if (auto built = tray::build(app, paused); !built) {
        Error error = std::holds_alternative<support::OsError>(built.error())
                          ? Error::io(std::get<support::OsError>(built.error()).context,
                                      std::get<support::OsError>(built.error()).code)
                          : Error::framework(std::get<std::string>(built.error()));
        return std::unexpected(std::move(error).at("The tray icon could not be made."));
    }

    if (auto started = start_parts(app, s, std::move(claim)); !started) return started;
    run_command(app, launch, bl_core::now_ms());
    ipc::perform_waiting_hand_overs(app);
    return {};
}

void run_command(framework::App& app, const CliCommand& command, std::uint64_t sent_ms) {
    support::log::debug(kTarget, "command", {{"cmd", command.debug()}});
    using Kind = CliCommand::Kind;
    switch (command.kind) {
        case Kind::Launch: windows::show(app, windows::Target::Main, sent_ms); break;
        case Kind::Toggle: windows::toggle(app, command.target, sent_ms); break;
        case Kind::Show: windows::show(app, command.target, sent_ms); break;
        case Kind::Background:
            // Without a panel to show the tray icon, a start in the background would leave the program no face.
            if (const auto& tray = app.plugins().tray) {
                tray->when_host_known([&app, sent_ms](framework::plugins::Tray::Host host) {
                    if (host == framework::plugins::Tray::Host::Absent)
                        windows::show(app, windows::Target::Main, sent_ms);
                });
            }
            break;
        case Kind::Quit: app.quit(0); break;
        // Answered by the start that got them; the instance has nothing to show.
        case Kind::Help:
        case Kind::Version: break;
    }
}

void dispatch(framework::App& app, const ipc::Forwarded& forwarded) {
    auto command = CliCommand::parse(forwarded.args);
    if (!command) {
        support::log::warn(kTarget, "ignored forwarded args", {{"error", command.error()}});
        return;
    }
    run_command(app, *command, forwarded.ts);
}

namespace {

// Stops what the application runs, within the quit bound: the hotkeys go, the windows leave the screen, and every
// service and command is asked to stop. True when all of it ended; what did not is logged and left behind, with
// the database closed. Either way no process group this one started is left.
bool wind_down(framework::App& app) {
    const auto deadline = std::chrono::steady_clock::now() + kQuitBound;
    auto* app_state = framework::with_state<state::AppState>(app, kTarget, [](state::AppState& s) {
                          return &s;
                      }).value_or(nullptr);
    // A GNOME keybinding left behind would run the command line after the program is gone.
    if (app_state) services::hotkeys::unregister_hotkeys(app, app_state->strategy);
    // Another program that holds the database would keep a write of the stopping parts waiting past the bound;
    // they fail at once instead, and a copy that waited for the file stays in its own file for the next start.
    if (app_state) app_state->db->stop_waiting();
    // The user asked the program to go, so its windows go now, whatever still has to end behind them.
    app.hide_windows();
    // The commands' transfers and waits end at once; the state's parts then stop, latest first, each ending its
    // own request under way, while the windows they report to are still there.
    app.runtime().stop();
    std::optional<support::NamedThread> stopper;
    if (app_state) {
        if (auto started = support::start_named("bl-quit", [app_state] { app_state->parts.stop(); }))
            stopper = std::move(*started);
        else
            support::log::error(kTarget, "could not start the thread that stops the services",
                                {{"error", started.error()}});
    }
    const bool services_ended = !app_state || (stopper && stopper->join_until(deadline));
    const bool commands_ended = app.runtime().join_until(deadline);
    // A login shell ignores SIGTERM, and a job's program may too: whatever the stopped work started goes now.
    support::process::kill_started_groups();
    if (services_ended && commands_ended) return true;
    // Whatever still runs waits on something outside the program; the process ends all the same, with the
    // database closed, so that a new start is never held up by this one.
    const std::string stopping = app_state ? app_state->parts.stopping() : std::string();
    support::log::warn(kTarget, "quit left work behind",
                       {{"waiting_for", services_ended || stopping.empty() ? "the commands" : stopping}});
    if (app_state && !app_state->db->close(deadline + kCloseGrace))
        support::log::warn(kTarget, "the database was still in use at quit");
    return false;
}

}  // namespace

void shutdown(std::unique_ptr<framework::App> app, int code) {
    if (!wind_down(*app)) {
        support::log::info(kTarget, "stopped");
        logging::flush();
        std::_Exit(code);
    }
    app.reset();
    support::log::info(kTarget, "stopped");
    logging::flush();
}

int run(std::span<const std::string> args) {
    // The words are read before they go anywhere: a running instance would only log words it cannot parse, and
    // the mistyped command would end as a success.
    auto command = CliCommand::parse(args);
    if (!command) {
        fmt::print(stderr, "{}\n", command.error());
        return 2;
    }
    if (auto code = answer_here(*command)) return *code;
    if (auto code = ipc::handed_exit(ipc::try_forward(args))) return *code;
    if (command->kind == CliCommand::Kind::Quit) return ipc::hand_quit_over(args, kComingUp);

    // Another start may have passed its hand-over check at the same moment as this one; whichever claims first
    // becomes the instance, and the other hands its words over once that one listens.
    auto claim = ipc::Claim::take(ipc::socket_path());
    if (!claim) crash::fatal(claim.error().message());
    if (auto code = ipc::handed_exit(ipc::try_forward(args))) return *code;

    auto app = framework::App::create(app_config());
    if (!app) crash::fatal(fmt::format("failed to build Brimlatch: {}", app.error().message()));
    if (ipc::hand_over_on_bus(**app, args)) return 0;
    // An instance that is quitting took nothing above but may still hold the hotkeys and the tray; this one sets
    // up once it is gone, and holds the same lock until this process ends.
    auto alone = ipc::outlive_ending_instance(ipc::socket_path(), kEndingInstance);
    if (!alone) crash::fatal(alone.error().message());
    if (!*alone) {
        std::fputs(
            "brimlatch: another instance is running but cannot be reached; quit it from its tray menu and "
            "start again\n",
            stderr);
        return 1;
    }
    (*app)->set_quit_hook([&a = **app] { ipc::stop_hand_overs(a); });
    // A logout, a `kill` or Ctrl+C in the terminal that started it ends the program the way the tray's Quit does.
    std::vector<guint> signal_sources;
    for (int sig : {SIGTERM, SIGINT}) {
        signal_sources.push_back(g_unix_signal_add(
            sig,
            [](gpointer a) {
                static_cast<framework::App*>(a)->quit(0);
                return gboolean(G_SOURCE_CONTINUE);
            },
            app->get()));
    }
    (*app)->plugins().tray = framework::appindicator_tray(tray::icon_folder());
    (*app)->plugins().opener = std::make_shared<UrlOpener>();
    (*app)->plugins().folder_picker = std::make_shared<framework::GtkFolderPicker>();
    // Without its own path the program cannot name what to start at login; the commands then say so.
    if (auto program = framework::DesktopAutostart::current_program()) {
        (*app)->plugins().autostart = std::make_shared<framework::DesktopAutostart>(
            std::string(kIdentifier), "Brimlatch", std::move(*program),
            std::vector<std::string>{std::string(kBackgroundArg)});
    }
    (*app)->plugins().updater = update_source(args);
    commands::Dispatcher dispatcher(**app);
    commands::register_all(dispatcher);
    dispatcher.install();
    (*app)->set_window_event_hook(windows::on_window_event);

    // The set-up runs once; the claim goes to it from a shared holder because the framework copies its callback.
    auto held = std::make_shared<ipc::Claim>(std::move(*claim));
    std::optional<Error> failed;
    auto code = (*app)->run([launch = *command, held, &failed](framework::App& a) -> support::Outcome<void> {
        auto done = setup(a, launch, std::move(*held));
        if (!done) {
            failed = done.error();
            return std::unexpected(done.error().message());
        }
        return {};
    });
    if (!code) {
        // This process will never be the instance: later starts must neither hand their words to it nor wait for
        // it while its dialog is open, and nothing it set up may outlive it. Once the dialog closes it ends.
        for (guint source : signal_sources) g_source_remove(source);
        (*app)->quit(1);
        (void)wind_down(**app);
        alone->reset();
        logging::flush();
        if (failed) tell_failed_start(*failed, args);
        crash::fatal(code.error().message());
    }
    shutdown(std::move(*app), *code);
    return *code;
}

}  // namespace brimlatch_lib::shell
