/*
 * Answers questions about language runtimes (which run, which are installed, what can be upgraded,
 * how to pin or load one) for one computer. detect() takes a probe of the user's shell, and
 * from_probe() turns it into a list of managers that stays fixed for the life of the System. Most
 * calls then go through pick(), which chooses a single manager for a language, and delegate to it.
 * Installing or removing versions is only described, as commands for the caller to run, while
 * set_project() and set_auto_apply() change files themselves. Failures come back as Error values
 * inside Result.
 */
#include "bl_runtimes/system.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "adapter.hpp"
#include "bl_runtimes/hook.hpp"
#include "bl_runtimes/lang.hpp"
#include "bl_runtimes/mise.hpp"
#include "bl_runtimes/nvm.hpp"
#include "bl_runtimes/rustup.hpp"
#include "bl_runtimes/shellrc.hpp"
#include "bl_runtimes/uv.hpp"
#include "bl_runtimes/version.hpp"
#include "support/account.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes {

namespace {

constexpr auto pin_timeout = std::chrono::seconds(120);
// A pin file is a few lines; one larger than this is no pin of ours to edit.
constexpr std::size_t max_pin_bytes = 1 << 20;

// The pointer leads into the LANGS table, so nobody owns it; an id that is not in the table gives
// null.
const Lang* lang_row(std::string_view id) {
    auto it = std::ranges::find(LANGS, id, &Lang::id);
    return it == LANGS.end() ? nullptr : &*it;
}

Error no_manager(std::string_view lang) {
    return Error::unsupported("no supported version manager for " + std::string(lang) + " on this computer");
}

std::string probe_timed_out_text() {
    return fmt::format(
        "your shell took longer than {} seconds to start, so what it finds is not known: no PATH line "
        "is offered; make its start-up files quicker, then rescan",
        probe::time_limit.count());
}

Error not_installed(std::string_view version) { return Error::invalid(std::string(version) + " is not installed"); }

// The pointer leads into the caller's vector and dies when that vector is moved or changed.
const Installed* with_id(const std::vector<Installed>& installed, std::string_view id) {
    auto it = std::ranges::find(installed, id, &Installed::id);
    return it == installed.end() ? nullptr : &*it;
}

// Strips every leading v, so v20.11.1 and 20.11.1 compare as the same text.
std::string_view without_vs(std::string_view version) {
    while (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

// Two keys agree when they are equal on every position both have, so 20.11 and 20.11.1 agree.
bool agree(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // An empty key has no position to differ on and so agrees with everything; issue_of() rules
    // out empty keys before it calls this.
    auto n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// Text from the environment that is set, valid and not empty.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // Unset, empty and badly encoded values all count as absent, which lets callers fall through
    // to their next source.
    if (value == nullptr || *value == '\0' || !support::utf8::valid_text(value)) return std::nullopt;
    return std::string(value);
}

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    // USERPROFILE is consulted only when HOME is unset. A variable that is set but empty gives the
    // root folder, so the result is never an empty path.
    if (home == nullptr) home = std::getenv("USERPROFILE");
    return home == nullptr || *home == '\0' ? fs::path("/") : fs::path(home);
}

// SHELL wins over the account's own entry. With neither usable the probe is told that no shell is
// known.
std::optional<std::string> login_shell() {
    if (auto shell = env_text("SHELL")) return shell;
    auto entry = support::account::login_shell();
    if (entry && support::utf8::valid_text(*entry)) return entry;
    return std::nullopt;
}

// The issue of the default version `d` of manager `m`, given what the shell runs for the language.
std::optional<Issue> issue_of(const Manager& m, const probe::Probe& probe, const std::optional<Active>& active,
                              const Installed& d) {
    if (active && active->managed) {
        // A manager with free input gets no version comparison, so a managed executable is enough
        // for there to be no issue.
        if (m.free_input()) return std::nullopt;
        auto running = version_key(active->version);
        auto wanted = version_key(d.version);
        // A default of 20.11 with 20.11.1 running is fine, while 22.1.0 running against it gives
        // "other". When either text yields no key there is nothing to compare, and no issue is
        // reported.
        if (running.empty() || wanted.empty() || agree(running, wanted)) return std::nullopt;
        return Issue{"other", d.version, {}};
    }
    // Here the shell finds either nothing or an executable this manager does not own. If the
    // manager is loaded, something else comes first; if not, its set-up is missing. Both cases
    // carry the lines that would load it.
    return Issue{m.loaded(probe) ? "shadowed" : "not_loaded", d.version, m.init_lines()};
}

}  // namespace

System System::detect() { return from_probe(probe::run(home_folder(), login_shell())); }

// The order of the pushes is a rule: pick() falls back to the first manager of a language, so the
// dedicated managers come before mise. Every detector reads the probe, which is why it is moved
// only in the return statement.
System System::from_probe(probe::Probe probe) {
    std::vector<ManagerPtr> managers;
    if (auto nvm = Nvm::detect(probe)) managers.push_back(std::move(nvm));
    if (auto rustup = Rustup::detect(probe)) managers.push_back(std::move(rustup));
    if (auto uv = Uv::detect(probe)) managers.push_back(std::move(uv));
    // One Mise object is shared by a MiseTool for each row of LANGS, so mise is a candidate for
    // every known language.
    auto mise = Mise::detect(probe);
    if (mise)
        for (const auto& lang : LANGS) managers.push_back(std::make_shared<MiseTool>(mise, std::string(lang.id)));
    return System(std::move(probe), std::move(managers), mise != nullptr);
}

// The manager that owns the executable the shell runs beats list order: if nvm and mise both serve
// a language and the running file belongs to mise, mise is chosen. The pointer is borrowed from
// managers_ and is null when no manager serves the language.
const Manager* System::pick(std::string_view lang) const {
    const Manager* first = nullptr;
    auto f = found(lang);
    for (const auto& m : managers_) {
        if (m->lang() != lang) continue;
        if (f && m->manages(f->path)) return m.get();
        if (first == nullptr) first = m.get();
    }
    return first;
}

std::optional<probe::Found> System::found(std::string_view lang) const {
    const Lang* row = lang_row(lang);
    if (row == nullptr) return std::nullopt;
    // Executables are tried in the order of the table row, and the first one the shell found
    // decides, even if later names were found too.
    for (auto exe : row->executables)
        if (auto it = probe_.bins.find(std::string(exe)); it != probe_.bins.end()) return it->second;
    return std::nullopt;
}

// Gives one entry for each row of LANGS, in table order, including languages with neither an
// executable nor a manager.
std::vector<Runtime> System::runtimes() const {
    std::vector<Runtime> out;
    for (const auto& row : LANGS) {
        Runtime r;
        r.id = row.id;
        r.name = row.name;
        const Manager* m = pick(row.id);
        std::vector<Installed> installed;
        if (m != nullptr) installed = m->installed();
        if (auto f = found(row.id)) {
            // If no version can be read out of the program's output, the raw output is shown
            // instead. Managed refers to the picked manager only.
            r.active = Active{probe::version_in(f->version).value_or(f->version), f->path,
                              m != nullptr && m->manages(f->path)};
        } else {
            // Offered only when the shell finds nothing for the language, and then only if no
            // manager serves it or mise does but has none of its versions installed.
            r.addable = m == nullptr || (m->id() == "mise" && installed.empty());
        }
        if (m == nullptr && !has_mise_) r.install_manager = "mise";
        if (m != nullptr) {
            r.default_id = m->default_id(installed);
            // An absent default equals no id, so every flag then stays false.
            for (auto& i : installed) i.is_default = r.default_id == i.id;
            r.manager = std::string(m->id());
            r.manager_version = m->version();
            r.free_input = m->free_input();
            r.project_file = m->project_file();
            // A default that is missing from the installed list raises no issue, since there is no
            // version to compare with.
            if (r.default_id)
                if (const Installed* d = with_id(installed, *r.default_id))
                    r.issue = issue_of(*m, probe_, r.active, *d);
            // Moved last, because the issue above is worked out through a pointer into this
            // vector.
            r.installed = std::move(installed);
        }
        out.push_back(std::move(r));
    }
    return out;
}

Result<run::Cmd> System::command(std::string_view lang, Action action, std::string_view version) const {
    // Handled before anything else, so the language and version arguments are ignored for this
    // action.
    if (action == Action::InstallManager) {
        if (has_mise_) return std::unexpected(Error::invalid("mise is already installed"));
        return mise::installer(probe_.home, probe_.home / ".local/bin");
    }
    // The version ends up as an argument of a command, so it is checked before any manager sees
    // it.
    if (auto valid = validate_version(version); !valid) return std::unexpected(valid.error());
    const Manager* m = pick(lang);
    if (m == nullptr) return std::unexpected(no_manager(lang));
    if (action == Action::Uninstall) {
        auto installed = m->installed();
        // The default is refused before the lookup, so removing it always gives this message.
        // Versions are matched by exact id here, with no v stripped and no shorter form accepted.
        if (m->default_id(installed) == version)
            return std::unexpected(Error::invalid("this is the default version; choose another default first"));
        if (with_id(installed, version) == nullptr) return std::unexpected(not_installed(version));
    }
    return m->command(action, version);
}

// Returns the commands in the order they must run. The old version is left installed, as no step
// removes it; equal versions mean an update in place, which a manager may not support.
Result<std::vector<run::Cmd>> System::upgrade_commands(std::string_view lang, std::string_view from,
                                                       std::string_view to) const {
    for (auto version : {from, to})
        if (auto valid = validate_version(version); !valid) return std::unexpected(valid.error());
    const Manager* m = pick(lang);
    if (m == nullptr) return std::unexpected(no_manager(lang));
    auto installed = m->installed();
    if (with_id(installed, from) == nullptr) return std::unexpected(not_installed(from));
    if (from == to) {
        auto in_place = m->update_in_place(to);
        if (!in_place)
            return std::unexpected(
                Error::unsupported(std::string(m->id()) + " cannot update " + std::string(to) + " in place"));
        return std::vector<run::Cmd>{std::move(*in_place)};
    }
    // Going from 20.11.0 to 20.12.0 gives Install alone when 20.11.0 is not the default. When it
    // is, the new version takes over that role: Install then SetDefault, or the single SetDefault
    // for uv and mise.
    std::vector<Action> steps{Action::Install};
    if (m->default_id(installed) == from) {
        // uv and mise install a version as they make it the default.
        if (m->id() == "uv" || m->id() == "mise") steps = {Action::SetDefault};
        else steps.push_back(Action::SetDefault);
    }
    std::vector<run::Cmd> out;
    // One step that cannot be built discards the whole list, so a caller never gets half an
    // upgrade.
    for (auto step : steps) {
        auto cmd = m->command(step, to);
        if (!cmd) return std::unexpected(cmd.error());
        out.push_back(std::move(*cmd));
    }
    return out;
}

Result<std::vector<Available>> System::available(std::string_view lang, run::Runner& runner) const {
    const Manager* m = pick(lang);
    if (m == nullptr) return std::unexpected(no_manager(lang));
    auto installed = m->installed();
    auto list = m->available(runner);
    if (!list) return list;
    // The manager's list is completed here. Ids may differ from version texts, so either match
    // marks an entry as installed, with v20.11.1 counting as 20.11.1.
    for (auto& a : *list) {
        a.installed = std::ranges::any_of(installed, [&](const Installed& i) {
            return i.id == a.id || without_vs(i.version) == without_vs(a.version);
        });
        a.line = line_of(lang, a.version);
    }
    return list;
}

// Offers at most one update for each installed version, always within its own line. If 3.12.1 and
// 3.12.4 share a line and 3.12.7 is available, only 3.12.4 gets an offer.
std::vector<Update> System::updates(std::string_view lang, const std::vector<Available>& available) const {
    const Manager* m = pick(lang);
    if (m == nullptr) return {};
    auto installed = m->installed();
    std::vector<Update> out;
    for (const auto& p : installed) {
        auto line = line_of(lang, p.version);
        // A version that belongs to no line has nothing to be compared within.
        if (line.empty()) continue;
        auto key = version_key(p.version);
        // The comparison is strict, so two installations with equal keys do not hide each other
        // and both can get an offer.
        bool newer_installed = std::ranges::any_of(installed, [&](const Installed& q) {
            return q.id != p.id && line_of(lang, q.version) == line && version_key(q.version) > key;
        });
        if (newer_installed) continue;
        const Available* best = nullptr;
        for (const auto& a : available) {
            if (a.tag == "pre-release" || line_of(lang, a.version) != line) continue;
            auto k = version_key(a.version);
            // Keys compare number by number, so 3.12.10 is above 3.12.9. Among candidates with
            // equal keys the one later in the list wins.
            if (k > key && (best == nullptr || k >= version_key(best->version))) best = &a;
        }
        if (best != nullptr) out.push_back({p.id, p.version, best->id, best->version});
    }
    return out;
}

// An empty optional is also the answer when no manager serves the language; a failed query is an
// error inside the optional.
std::optional<Result<std::vector<Update>>> System::channel_updates(std::string_view lang, run::Runner& runner) const {
    const Manager* m = pick(lang);
    if (m == nullptr) return std::nullopt;
    return m->channel_updates(runner);
}

// Pins a version in the folder by one of two routes: the manager's own command if it has one,
// otherwise an edit of the pin file made here. Returns the path of the pin.
Result<fs::path> System::set_project(const fs::path& folder, std::string_view lang, std::string_view version) const {
    if (auto valid = validate_version(version); !valid) return std::unexpected(valid.error());
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::unexpected(Error::invalid(folder.string() + " is not a folder"));
    const Manager* m = pick(lang);
    if (m == nullptr) return std::unexpected(no_manager(lang));
    fs::path pin = folder / m->project_file();
    if (auto cmd = m->project_command(folder, version)) {
        // The manager writes its own pin and would follow a link (a cloned project may hold one to anywhere):
        // such a pin is left alone.
        if (fs::is_symlink(pin, ec))
            return std::unexpected(Error::invalid(fmt::format(
                "{} is a symbolic link, so nothing was pinned: the version would be written into the file it points "
                "to. Pin the version in that file yourself, or put a file of the folder's own in place of the link.",
                pin.string())));
        // Blocks the caller until the command ends or pin_timeout passes; its output is dropped,
        // and only a failure is reported.
        run::SystemRunner runner(pin_timeout);
        if (auto ran = runner.run(*cmd, [](const std::string&) {}); !ran)
            return std::unexpected(m->project_failure(pin, ran.error()));
        return pin;
    }
    // A pin that is a link (a cloned project may hold one to anywhere) is replaced, never read or written through.
    auto current = support::fs::read_outside(pin, max_pin_bytes, support::fs::Links::Refuse);
    // A missing file or a refused link means starting from empty text. Any other read error stops
    // here, since going on would replace a file whose content was never seen.
    if (!current && current.error().code != ENOENT && current.error().code != ELOOP)
        return std::unexpected(Error::internal(current.error().message()));
    // The edit receives the current text, so a manager can keep the other settings in a file it
    // shares with them.
    auto content = m->project_edit(version, current ? *current : std::string());
    if (!content) return std::unexpected(content.error());
    auto written = support::fs::write_atomically(pin, *content, support::fs::Replace{});
    if (!written) return std::unexpected(Error::internal(written.error().message()));
    return pin;
}

Result<std::string> System::project_file(std::string_view lang) const {
    const Manager* m = pick(lang);
    if (m == nullptr) return std::unexpected(no_manager(lang));
    return m->project_file();
}

Result<std::vector<std::string>> System::shell_fix(std::string_view lang) const {
    // Nothing is known of what the shell finds, so no line can be said to be missing.
    if (probe_.timed_out) return std::unexpected(Error::invalid(probe_timed_out_text()));
    const Manager* m = pick(lang);
    if (m == nullptr) return std::unexpected(no_manager(lang));
    return m->init_lines();
}

fs::path System::rc_file() const { return shellrc::rc_file(probe_.home, probe_.shell); }

// The switch has no stored state of its own: it is on when the start-up file's block holds exactly
// the line hook::line() gives now. A file that cannot be read counts as off.
bool System::auto_apply() const {
    auto lines = shellrc::block_lines(detail::read_text(rc_file()).value_or(""));
    return std::ranges::find(lines, hook::line(probe_)) != lines.end();
}

Result<std::optional<fs::path>> System::set_auto_apply(bool on, std::string_view stamp) const {
    const auto line = hook::line(probe_);
    if (on) {
        // The hook is put in place before the line that loads it, and switching off goes the other
        // way round, so the start-up file does not point at a hook that is gone.
        if (auto installed = hook::install(probe_); !installed) return std::unexpected(installed.error());
        auto applied = shellrc::apply(rc_file(), {line}, stamp);
        // A hook that no start-up file loads would be left behind by a switch that stays off.
        if (!applied && !auto_apply()) hook::remove(probe_);
        return applied;
    }
    // If the line cannot be removed the hook stays, because the start-up file may still load it.
    if (auto removed = shellrc::remove_lines(rc_file(), {line}, stamp); !removed)
        return std::unexpected(removed.error());
    hook::remove(probe_);
    return std::nullopt;
}

}  // namespace bl_runtimes
