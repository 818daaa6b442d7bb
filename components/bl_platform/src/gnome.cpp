#include "bl_platform/gnome.hpp"

#include <algorithm>
#include <mutex>

#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_platform::gnome {

namespace {

constexpr std::string_view kOursPrefix = "brimlatch-";

// GNOME's own shortcuts live in these schemas, searched in this order.
constexpr std::string_view kShortcutSchemas[] = {
    "org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings", "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings", "org.gnome.settings-daemon.plugins.media-keys",
};

std::string decoded(std::string_view bytes) { return std::string(support::text::trim(support::utf8::repair(bytes))); }

// Whether one of the quoted accelerators of a GVariant value reads as `wanted`.
bool uses(std::string_view value, const accel::Accelerator& wanted) {
    for (const auto& q : quoted_strings(value))
        if (accel::from_gtk(q) == wanted) return true;
    return false;
}

// The settings store is one for the whole session: two applies that interleave would leave a keybinding written
// by one and dropped from the list by the other.
std::mutex apply_mutex;

}  // namespace

std::string path_for(std::string_view id) { return std::string(kCustomFolder) + std::string(kOursPrefix) + std::string(id) + "/"; }

bool is_ours(std::string_view path) {
    return path.starts_with(kCustomFolder) && path.substr(kCustomFolder.size()).starts_with(kOursPrefix);
}

std::string entry_schema(std::string_view path) { return std::string(kEntrySchema) + ":" + std::string(path); }

std::string gvariant_str(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string format_strv(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + gvariant_str(items[i]);
    return out + "]";
}

std::vector<std::string> parse_strv(std::string_view textv) {
    std::string_view s = support::text::trim(textv);
    while (s.starts_with("@as")) s.remove_prefix(3);
    s = support::text::trim(s);
    std::string_view inner = s.size() >= 2 && s.front() == '[' && s.back() == ']' ? s.substr(1, s.size() - 2) : "";
    std::vector<std::string> out;
    for (;;) {
        auto comma = inner.find(',');
        std::string_view item = support::text::trim(inner.substr(0, comma));
        while (!item.empty() && (item.front() == '\'' || item.front() == '"')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == '\'' || item.back() == '"')) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) return out;
        inner.remove_prefix(comma + 1);
    }
}

std::vector<std::string> quoted_strings(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        char quote = s[i++];
        if (quote != '\'' && quote != '"') continue;
        std::string item;
        while (i < s.size() && s[i] != quote) {
            if (s[i] == '\\') ++i;  // a backslash at the very end adds nothing
            if (i < s.size()) item += s[i++];
        }
        ++i;  // past the closing quote, or the end
        out.push_back(std::move(item));
    }
    return out;
}

std::string shell_join(const std::vector<std::string>& args) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+=:,@").find(c) != std::string_view::npos;
    };
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        const auto& a = args[i];
        if (!a.empty() && std::all_of(a.begin(), a.end(), plain)) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += '\'';
    }
    return out;
}

Result<std::string> GsettingsCli::run(const std::vector<std::string>& args) {
    support::process::Options options;
    options.program = "gsettings";
    options.args = args;
    auto done = support::process::capture(options);
    if (!done) return std::unexpected(Error{done.error().message()});
    if (!done->exit.success()) {
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        return std::unexpected(Error{"gsettings " + joined + ": " + decoded(done->err)});
    }
    return decoded(done->out);
}

Result<std::string> GsettingsCli::get(std::string_view schema, std::string_view key) {
    return run({"get", std::string(schema), std::string(key)});
}

Result<void> GsettingsCli::set(std::string_view schema, std::string_view key, std::string_view value) {
    auto r = run({"set", std::string(schema), std::string(key), std::string(value)});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::string> GsettingsCli::list_recursively(std::string_view schema) {
    return run({"list-recursively", std::string(schema)});
}

Result<void> GsettingsCli::reset_recursively(std::string_view schema) {
    auto r = run({"reset-recursively", std::string(schema)});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> GnomeKeybindings::apply(const std::vector<Binding>& wanted) {
    std::lock_guard lock(apply_mutex);
    auto listed = settings_.get(kMediaKeys, kCustomList);
    if (!listed) return std::unexpected(listed.error());
    auto old_paths = parse_strv(*listed);

    std::vector<std::string> wanted_paths;
    for (const auto& b : wanted) wanted_paths.push_back(path_for(b.id));
    auto is_wanted = [&](const std::string& p) {
        return std::find(wanted_paths.begin(), wanted_paths.end(), p) != wanted_paths.end();
    };

    for (const auto& p : old_paths) {
        if (!is_ours(p) || is_wanted(p)) continue;
        if (auto r = settings_.reset_recursively(entry_schema(p)); !r) return r;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& b = wanted[i];
        auto schema = entry_schema(wanted_paths[i]);
        if (auto r = settings_.set(schema, "name", gvariant_str(b.name)); !r) return r;
        if (auto r = settings_.set(schema, "command", gvariant_str(shell_join(b.command))); !r) return r;
        if (auto r = settings_.set(schema, "binding", gvariant_str(accel::to_gtk(b.accel))); !r) return r;
    }

    std::vector<std::string> next;
    for (const auto& p : old_paths)
        if (!is_ours(p)) next.push_back(p);
    next.insert(next.end(), wanted_paths.begin(), wanted_paths.end());
    return settings_.set(kMediaKeys, kCustomList, format_strv(next));
}

std::vector<std::string> GnomeKeybindings::conflicts(const accel::Accelerator& accel) {
    // GNOME knows F1, never F01: the wanted accelerator is compared as GNOME would read it.
    const auto wanted = accel::from_gtk(accel::to_gtk(accel)).value_or(accel);
    std::vector<std::string> found;
    for (auto schema : kShortcutSchemas) {
        auto listing = settings_.list_recursively(schema);
        if (!listing) continue;
        std::string_view rest = *listing;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            auto first = line.find(' ');
            if (first == std::string_view::npos) continue;
            auto second = line.find(' ', first + 1);
            if (second == std::string_view::npos) continue;
            if (!uses(line.substr(second + 1), wanted)) continue;
            std::string key(line.substr(first + 1, second - first - 1));
            std::replace(key.begin(), key.end(), '-', ' ');
            found.push_back("GNOME: " + key);
        }
    }

    auto listed = settings_.get(kMediaKeys, kCustomList);
    if (!listed) return found;
    for (const auto& p : parse_strv(*listed)) {
        if (is_ours(p)) continue;
        auto schema = entry_schema(p);
        auto binding = settings_.get(schema, "binding");
        if (!uses(binding ? *binding : "", wanted)) continue;
        auto name = settings_.get(schema, "name");
        auto names = quoted_strings(name ? *name : "");
        // A keybinding without a name reads as '', which would say nothing: it is named by its path then.
        bool named = !names.empty() && !names.front().empty();
        found.push_back("Custom shortcut: " + (named ? names.front() : p));
    }
    return found;
}

}  // namespace bl_platform::gnome
