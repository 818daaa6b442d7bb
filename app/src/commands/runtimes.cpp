/*
 * Serves the page's commands for language runtimes: running version jobs, listing versions and
 * updates, editing the shell's start-up file and pinning a version in a project. Most handlers
 * take a system snapshot from state.runtimes, ask it or the shellrc and hook helpers for the
 * answer, and shape that into JSON. Handlers that change the start-up file ask for a rescan once
 * the change succeeded, because the others accept the cached snapshot. Version changes and
 * upgrades are handed to the runtimes service, whose job can be read or cancelled through separate
 * commands.
 */
#include "brimlatch_lib/commands/runtimes.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "bl_runtimes/hook.hpp"
#include "bl_runtimes/lang.hpp"
#include "bl_runtimes/shellrc.hpp"
#include "framework/main_thread.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::commands {

namespace {
constexpr std::string_view kTarget = "brimlatch_lib::commands::runtimes";
// Start-up files and pins are a few lines; this only keeps a mistaken huge file from filling the memory.
constexpr std::size_t kMaxRead = 16 * 1024 * 1024;
// Limits how much of a pin file is sent to the page, counted in characters and not in bytes.
constexpr std::size_t kPinChars = 2000;
}  // namespace

CmdError CmdErrorFrom<bl_runtimes::Error>::convert(const bl_runtimes::Error& error) {
    using Kind = bl_runtimes::Error::Kind;
    // Every kind listed has a code of the same name; Internal is the starting value for a kind
    // that has no case yet.
    Code code = Code::Internal;
    switch (error.kind) {
        case Kind::Invalid: code = Code::Invalid; break;
        case Kind::Unsupported: code = Code::Unsupported; break;
        case Kind::Cancelled: code = Code::Cancelled; break;
        case Kind::Failed: code = Code::Failed; break;
        case Kind::Internal: code = Code::Internal; break;
    }
    return {code, error.message()};
}

namespace runtimes {

namespace {

namespace fs = std::filesystem;
using bl_runtimes::Action;

// Whole seconds since the epoch, the stamp of start-up file backups.
std::string seconds_stamp() {
    // The cast drops the fraction, so 12.9 seconds after the epoch gives "12". A clock set before
    // 1970 would give a negative count, which becomes "0" so that the stamp has no minus sign.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return std::to_string(s < 0 ? 0 : s);
}

// Home and shell come from the same probe, and the preview, apply and undo handlers all take the
// path from here, so they agree on which file they mean.
fs::path rc_path(const bl_runtimes::System& system) {
    return bl_runtimes::shellrc::rc_file(system.probe().home, system.probe().shell);
}

// The file as valid text, or none when it cannot be read or is no regular file.
std::optional<std::string> read_text(const fs::path& file, support::fs::Links links) {
    // An empty file gives an empty string while a failed read gives none, and callers rely on the
    // difference. The caller also chooses whether a link is followed or refused.
    auto text = support::fs::read_outside(file, kMaxRead, links);
    if (!text) return std::nullopt;
    return support::utf8::repair(*text);
}

// The common answer of the handlers that edit the start-up file. The backup field is always
// present, and null when the edit returned no backup path.
Json applied(const fs::path& file, const std::optional<fs::path>& backup) {
    Json j = Json::object();
    j["file"] = file.string();
    j["backup"] = backup ? Json(backup->string()) : Json(nullptr);
    return j;
}

}  // namespace

std::expected<void, CmdError> runtimes_run(framework::App& app, State& state, std::string lang, std::string action,
                                           std::string version) {
    // Names must match exactly: "set_default" selects Action::SetDefault, while "Install" matches
    // no entry and ends in the Invalid error below the loop.
    static const std::pair<std::string_view, Action> actions[] = {{"install", Action::Install},
                                                                  {"uninstall", Action::Uninstall},
                                                                  {"set_default", Action::SetDefault},
                                                                  {"install_manager", Action::InstallManager}};
    for (const auto& [name, value] : actions) {
        if (name != action) continue;
        // The strings are moved inside a loop, yet only once, because this branch returns whether
        // or not the start succeeds. Success means that the job was started; runtimes_job tells
        // how it goes on.
        auto started = services::runtimes::start(app, state.runtimes, std::move(lang), value, std::move(version));
        if (!started) return std::unexpected(to_cmd_error(started.error()));
        return {};
    }
    return std::unexpected(CmdError{Code::Invalid, fmt::format("unknown action {}", action)});
}

std::expected<void, bl_runtimes::Error> runtimes_upgrade(framework::App& app, State& state, std::string lang,
                                                         std::string from, std::string to) {
    return services::runtimes::upgrade(app, state.runtimes, std::move(lang), std::move(from), std::move(to));
}

std::expected<void, CmdError> runtimes_cancel(State& state) {
    state.runtimes.cancel();
    return {};
}

std::expected<std::optional<JobState>, CmdError> runtimes_job(State& state) { return state.runtimes.job(); }

// The rows with whether the login shell outlasted the probe's limit (then no row says what a terminal finds), and
// the login file that never reads the start-up file our lines go into.
std::expected<Json, CmdError> runtimes_scan(State& state, bool force) {
    // Force is passed on from the page; the other handlers here pass false and accept the cached
    // snapshot.
    auto system = state.runtimes.system(force);
    Json j = Json::object();
    j["runtimes"] = Json(system->runtimes());
    j["probeTimedOut"] = system->probe().timed_out;
    const auto& skipping = system->probe().login_skips_rc;
    j["loginSkipsRc"] = skipping ? Json(skipping->string()) : Json();
    return j;
}

std::expected<services::runtimes::AvailableList, bl_runtimes::Error> runtimes_available(State& state,
                                                                                        std::string lang) {
    return state.runtimes.available(lang);
}

// Collects the updates of all runtimes in one flat list, in which each row names its language. A
// runtime is asked for channel updates first, and only if it gives none is its list of available
// versions compared with what is installed.
std::expected<Json, CmdError> runtimes_updates(State& state) {
    auto system = state.runtimes.system(false);
    Json out = Json::array();
    auto add = [&](const std::string& lang, const bl_runtimes::Update& u) {
        Json j = Json::object();
        j["lang"] = lang;
        j["from"] = u.from;
        j["fromVersion"] = u.from_version;
        j["to"] = u.to;
        j["toVersion"] = u.to_version;
        out.push_back(std::move(j));
    };
    for (const auto& runtime : system->runtimes()) {
        // Without a manager or an installed version there is nothing to upgrade from, so the
        // slower lookups are skipped.
        if (!runtime.manager || runtime.installed.empty()) continue;
        // The test is whether an answer exists, not whether it has rows: an empty channel list
        // still settles this runtime and the version list is not fetched.
        if (auto channel = state.runtimes.channel_updates(runtime.id)) {
            for (const auto& u : *channel) add(runtime.id, u);
            continue;
        }
        if (runtime.free_input) continue;
        auto list = state.runtimes.available(runtime.id);
        // A failed lookup leaves out this one runtime; the rows of the others are still returned.
        if (!list) continue;
        for (const auto& u : system->updates(runtime.id, list->versions)) add(runtime.id, u);
    }
    return out;
}

// Shows what runtimes_shell_apply would put into the start-up file, without writing anything. A
// file that cannot be read counts as empty text here, so the preview also works before the file
// exists.
std::expected<Json, bl_runtimes::Error> runtimes_shell_fix(State& state, std::string lang) {
    auto system = state.runtimes.system(false);
    auto lines = system->shell_fix(lang);
    if (!lines) return std::unexpected(lines.error());
    auto file = rc_path(*system);
    // A start-up file kept in a checkout of dotfiles is a link, and is read through it.
    const std::string text = read_text(file, support::fs::Links::Follow).value_or("");
    // Comes before the block is computed, so a refused text ends in an error and never in a
    // preview built on it.
    if (auto paired = bl_runtimes::shellrc::refuse_unfinished(file, text); !paired)
        return std::unexpected(paired.error());
    Json j = Json::object();
    j["kind"] = "rc";
    j["file"] = file.string();
    // Both fields hold only the lines of our block: "lines" as they would be after the change,
    // "current" as they are now, so the page can compare the two.
    j["lines"] = bl_runtimes::shellrc::block_lines(bl_runtimes::shellrc::with_lines(text, *lines));
    j["current"] = bl_runtimes::shellrc::block_lines(text);
    return j;
}

std::expected<Json, bl_runtimes::Error> runtimes_shell_apply(State& state, std::string lang) {
    auto system = state.runtimes.system(false);
    auto lines = system->shell_fix(lang);
    if (!lines) return std::unexpected(lines.error());
    auto file = rc_path(*system);
    // The fix is computed again here rather than taken from the page, so the page chooses only the
    // language and never the text that is written.
    auto backup = bl_runtimes::shellrc::apply(file, *lines, seconds_stamp());
    if (!backup) return std::unexpected(backup.error());
    support::log::info(kTarget, "added Brimlatch's PATH block", {{"file", file.string()}, {"lang", lang}});
    // Reached only after a successful write. Without it, later handlers could go on answering from
    // a snapshot taken before the new block was there.
    state.runtimes.rescan();
    return applied(file, *backup);
}

std::expected<bool, bl_runtimes::Error> runtimes_shell_undo(State& state) {
    auto system = state.runtimes.system(false);
    // The undo takes no language: it works on the start-up file as a whole. Its boolean goes back
    // to the page, and a rescan is asked for whichever value it has.
    auto removed = bl_runtimes::shellrc::undo(rc_path(*system), seconds_stamp());
    if (!removed) return std::unexpected(removed.error());
    state.runtimes.rescan();
    return *removed;
}

// Returns an empty optional in three cases that the caller cannot tell apart: no picker is
// installed, the user chose nothing, or the main loop stopped before an answer came.
std::expected<std::optional<std::string>, CmdError> runtimes_pick_folder(framework::App& app) {
    auto picker = app.plugins().folder_picker;
    if (!picker) return std::optional<std::string>{};
    // The chooser lives on the main loop; this pool thread waits for the user's answer.
    auto answer = std::make_shared<std::promise<std::optional<fs::path>>>();
    // The future is taken before the work is queued, so the promise is ready for whichever thread
    // answers. The promise is shared because the callback can outlive this function: if the loop
    // stops first, a late answer sets a value that nobody reads, instead of touching a dead
    // object.
    auto chosen = answer->get_future();
    framework::queue_on_main([picker, answer] {
        picker->pick_folder({}, [answer](std::optional<fs::path> folder) { answer->set_value(std::move(folder)); });
    });
    // Waiting in slices of 50 ms lets this thread notice that the loop has stopped. A plain get()
    // would then block for good, because the chooser's answer could no longer arrive.
    while (chosen.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (!framework::loop_running()) return std::optional<std::string>{};
    auto folder = chosen.get();
    if (!folder) return std::optional<std::string>{};
    return std::optional<std::string>(folder->string());
}

// Reads only: it reports whether the hook is on, and which file, line and script belong to it, so
// the page can show them before anything is changed.
std::expected<Json, CmdError> runtimes_auto_apply(State& state) {
    auto system = state.runtimes.system(false);
    Json j = Json::object();
    j["on"] = system->auto_apply();
    j["file"] = system->rc_file().string();
    j["line"] = bl_runtimes::hook::line(system->probe());
    j["script"] = bl_runtimes::hook::script_path(system->probe()).string();
    return j;
}

std::expected<Json, bl_runtimes::Error> runtimes_set_auto_apply(State& state, bool on) {
    auto system = state.runtimes.system(false);
    auto backup = system->set_auto_apply(on, seconds_stamp());
    if (!backup) return std::unexpected(backup.error());
    support::log::info(kTarget, "prompt hook for open terminals", {{"on", on}});
    state.runtimes.rescan();
    // The path comes from the snapshot that made the change, so it stays valid although a rescan
    // has been asked for.
    return applied(system->rc_file(), *backup);
}

std::expected<Json, bl_runtimes::Error> runtimes_project_get(State& state, std::string dir, std::string lang) {
    auto name = state.runtimes.system(false)->project_file(lang);
    if (!name) return std::unexpected(name.error());
    const fs::path file = fs::path(dir) / *name;
    Json j = Json::object();
    j["file"] = file.string();
    // A cloned project's pin is another's: a link there could lead to any file of this user's, which would show.
    auto text = read_text(file, support::fs::Links::Refuse);
    // Null means that the pin is missing, unreadable or a link, while an existing empty file gives
    // an empty string. Longer text is cut to its first 2000 characters.
    j["content"] = text ? Json(std::string(support::utf8::first_chars(*text, kPinChars))) : Json(nullptr);
    return j;
}

std::expected<std::string, bl_runtimes::Error> runtimes_project_set(State& state, std::string dir, std::string lang,
                                                                    std::string version) {
    // The system picks the file for the language and writes the pin; the path it returns is what
    // the page gets, so this handler does not work out the name itself.
    auto file = state.runtimes.system(false)->set_project(dir, lang, version);
    if (!file) return std::unexpected(file.error());
    support::log::info(kTarget, "pinned a project version", {{"file", file->string()}, {"version", version}});
    return file->string();
}

void register_commands(Dispatcher& dispatcher) {
    // A version change, an upgrade and the pins take the cached system, which probes the login shell when there
    // is none yet (up to 12 s); a pin may run the manager (up to 120 s). On the main thread either would freeze
    // every window, the tray and the hotkeys, so they wait on the pool like the other slow commands.
    dispatcher.add("runtimes_run", Mode::Blocking, runtimes_run, app_param, state_param<State>,
                   arg<std::string>("lang"), arg<std::string>("action"), arg<std::string>("version"));
    dispatcher.add("runtimes_upgrade", Mode::Blocking, runtimes_upgrade, app_param, state_param<State>,
                   arg<std::string>("lang"), arg<std::string>("from"), arg<std::string>("to"));
    // Cancelling and reading the job run on the main thread, so they need no free pool thread
    // while slow commands occupy the pool.
    dispatcher.add("runtimes_cancel", Mode::Main, runtimes_cancel, state_param<State>);
    dispatcher.add("runtimes_job", Mode::Main, runtimes_job, state_param<State>);
    dispatcher.add("runtimes_project_get", Mode::Blocking, runtimes_project_get, state_param<State>,
                   arg<std::string>("dir"), arg<std::string>("lang"));
    dispatcher.add("runtimes_project_set", Mode::Blocking, runtimes_project_set, state_param<State>,
                   arg<std::string>("dir"), arg<std::string>("lang"), arg<std::string>("version"));
    dispatcher.add("runtimes_scan", Mode::Blocking, runtimes_scan, state_param<State>, arg<bool>("force"));
    dispatcher.add("runtimes_available", Mode::Blocking, runtimes_available, state_param<State>,
                   arg<std::string>("lang"));
    dispatcher.add("runtimes_updates", Mode::Blocking, runtimes_updates, state_param<State>);
    dispatcher.add("runtimes_shell_fix", Mode::Blocking, runtimes_shell_fix, state_param<State>,
                   arg<std::string>("lang"));
    dispatcher.add("runtimes_shell_apply", Mode::Blocking, runtimes_shell_apply, state_param<State>,
                   arg<std::string>("lang"));
    dispatcher.add("runtimes_shell_undo", Mode::Blocking, runtimes_shell_undo, state_param<State>);
    // Must stay off the main thread: the handler blocks until the chooser answers, and the chooser
    // runs on the main loop, so there the two would wait for each other.
    dispatcher.add("runtimes_pick_folder", Mode::Blocking, runtimes_pick_folder, app_param);
    dispatcher.add("runtimes_auto_apply", Mode::Blocking, runtimes_auto_apply, state_param<State>);
    dispatcher.add("runtimes_set_auto_apply", Mode::Blocking, runtimes_set_auto_apply, state_param<State>,
                   arg<bool>("on"));
}

}  // namespace runtimes
}  // namespace brimlatch_lib::commands
