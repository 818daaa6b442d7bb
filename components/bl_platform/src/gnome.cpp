#include "bl_platform/gnome.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <gio/gio.h>

#include "bl_core/error.hpp"
#include "support/glib.hpp"
#include "support/outcome.hpp"
#include "support/text.hpp"

namespace bl_platform::gnome {

namespace {

constexpr std::string_view kOursPrefix = "brimlatch-";

// GNOME's own shortcuts live in these schemas, searched in this order.
constexpr std::string_view kShortcutSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.shell.keybindings",
    "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

// Whether one of the quoted accelerators of a GVariant value reads as `wanted`.
bool uses(std::string_view value, const accel::Accelerator& wanted) {
    for (const auto& q : quoted_strings(value))
        if (accel::from_gtk(q) == wanted) return true;
    return false;
}

struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct SchemaKeyUnref {
    void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};
using SchemaKeyPtr = std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref>;

struct Strfreev {
    void operator()(gchar** strv) const { g_strfreev(strv); }
};
using StrvPtr = std::unique_ptr<gchar*, Strfreev>;

// A settings object for a schema id, or for "<relocatable id>:<path>", with its schema. No signal of it is
// listened to and it lives for one call, so the thread-default main context it takes (the program's main loop
// on a worker of the pool) only drops the change notices GIO sends it.
struct Opened {
    SchemaPtr schema;
    support::GObjectPtr<GSettings> settings;
};

// GIO takes a path only when it begins and ends with a slash and holds no two in a row.
bool valid_path(std::string_view path) {
    return path.starts_with('/') && path.ends_with('/') && path.find("//") == std::string_view::npos;
}

support::Outcome<Opened> open_settings(std::string_view schema_id) {
    auto colon = schema_id.find(':');
    const std::string id(schema_id.substr(0, colon));
    const std::optional<std::string> path = colon == std::string_view::npos
                                                ? std::nullopt
                                                : std::optional<std::string>(schema_id.substr(colon + 1));
    // Not owned; there is none at all when no schema is installed.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    SchemaPtr schema(source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr);
    if (!schema) return std::unexpected("no such schema " + bl_core::quoted(id));
    const bool relocatable = g_settings_schema_get_path(schema.get()) == nullptr;
    if (relocatable && !path)
        return std::unexpected("schema " + bl_core::quoted(id) + " is relocatable and needs a path");
    if (!relocatable && path) return std::unexpected("schema " + bl_core::quoted(id) + " is not relocatable");
    if (path && !valid_path(*path))
        return std::unexpected("invalid path " + bl_core::quoted(*path) +
                               ": it must begin and end with a slash and hold no two in a row");
    support::GObjectPtr<GSettings> settings(g_settings_new_full(schema.get(), nullptr, path ? path->c_str() : nullptr));
    return Opened{std::move(schema), std::move(settings)};
}

// The value of a key the schema has, in the GVariant text gsettings prints (types shown where the text alone
// would not tell them, as in "@as []").
std::string printed(GSettings* settings, const char* key) {
    support::GVariantPtr value(g_settings_get_value(settings, key));
    support::GCharPtr text(g_variant_print(value.get(), TRUE));
    return text.get();
}

Error failed(std::string_view operation, std::string_view schema, std::string_view key, const std::string& reason) {
    std::string call = "settings " + std::string(operation) + " " + std::string(schema);
    if (!key.empty()) call += " " + std::string(key);
    return Error{Error::Kind::Gnome, call + ": " + reason};
}

// The settings store is one for the whole session: two applies that interleave would leave a keybinding written
// by one and dropped from the list by the other.
std::mutex apply_mutex;

}  // namespace

std::string path_for(std::string_view id) {
    return std::string(kCustomFolder) + std::string(kOursPrefix) + std::string(id) + "/";
}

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

Result<std::string> GsettingsGio::get(std::string_view schema, std::string_view key) {
    auto opened = open_settings(schema);
    if (!opened) return std::unexpected(failed("get", schema, key, opened.error()));
    const std::string name(key);
    if (!g_settings_schema_has_key(opened->schema.get(), name.c_str()))
        return std::unexpected(failed("get", schema, key, "no such key " + bl_core::quoted(key)));
    return printed(opened->settings.get(), name.c_str());
}

Result<void> GsettingsGio::set(std::string_view schema, std::string_view key, std::string_view value) {
    auto fail = [&](const std::string& reason) { return std::unexpected(failed("set", schema, key, reason)); };
    auto opened = open_settings(schema);
    if (!opened) return fail(opened.error());
    const std::string name(key), text(value);
    if (!g_settings_schema_has_key(opened->schema.get(), name.c_str()))
        return fail("no such key " + bl_core::quoted(key));
    SchemaKeyPtr schema_key(g_settings_schema_get_key(opened->schema.get(), name.c_str()));
    GError* raw = nullptr;
    support::GVariantPtr parsed(
        g_variant_parse(g_settings_schema_key_get_value_type(schema_key.get()), text.c_str(), nullptr, nullptr, &raw));
    if (!parsed) {
        support::GErrorPtr error(raw);
        support::GCharPtr context(g_variant_parse_error_print_context(error.get(), text.c_str()));
        return fail(context.get());
    }
    if (!g_settings_schema_key_range_check(schema_key.get(), parsed.get()))
        return fail("the value is out of the key's range");
    if (!g_settings_set_value(opened->settings.get(), name.c_str(), parsed.get()))
        return fail("the key is not writable");
    // dconf writes in the background: the desktop and other programs see the value once this returns.
    g_settings_sync();
    return {};
}

// The shortcut schemas have no child schemas, so only the schema's own keys are listed, sorted by name as
// gsettings lists them.
Result<std::string> GsettingsGio::list_recursively(std::string_view schema) {
    auto opened = open_settings(schema);
    if (!opened) return std::unexpected(failed("list-recursively", schema, "", opened.error()));
    StrvPtr keys(g_settings_schema_list_keys(opened->schema.get()));
    std::vector<const char*> names(keys.get(), keys.get() + g_strv_length(keys.get()));
    std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    const std::string id = g_settings_schema_get_id(opened->schema.get());
    std::string out;
    for (const char* name : names) {
        if (!out.empty()) out += '\n';
        out += id + " " + name + " " + printed(opened->settings.get(), name);
    }
    return out;
}

Result<void> GsettingsGio::reset_recursively(std::string_view schema) {
    auto opened = open_settings(schema);
    if (!opened) return std::unexpected(failed("reset-recursively", schema, "", opened.error()));
    StrvPtr keys(g_settings_schema_list_keys(opened->schema.get()));
    // All keys at once, as one change.
    g_settings_delay(opened->settings.get());
    for (gchar** key = keys.get(); *key; ++key) g_settings_reset(opened->settings.get(), *key);
    g_settings_apply(opened->settings.get());
    g_settings_sync();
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
