#pragma once
// Our hotkeys as GNOME custom keybindings, written through GIO's settings in this process: exactly our own
// keybindings are made to match a wanted list while the user's own ones stay untouched, and the GNOME and foreign
// custom shortcuts that already use an accelerator can be listed.
#include <string>
#include <string_view>
#include <vector>

#include "bl_platform/accel.hpp"
#include "bl_platform/error.hpp"
#include "support/text.hpp"

namespace bl_platform::gnome {

inline constexpr std::string_view kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view kCustomList = "custom-keybindings";
inline constexpr std::string_view kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr std::string_view kCustomFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

// One custom keybinding to write.
struct Binding {
    std::string id;                    // names its path
    std::string name;                  // shown in GNOME's keyboard settings
    std::vector<std::string> command;  // program and arguments
    accel::Accelerator accel;
};

// The settings store as the keybinding code reads and writes it; values are GVariant text.
class Gsettings {
public:
    virtual ~Gsettings() = default;
    virtual Result<std::string> get(std::string_view schema, std::string_view key) = 0;
    virtual Result<void> set(std::string_view schema, std::string_view key, std::string_view value) = 0;
    virtual Result<std::string> list_recursively(std::string_view schema) = 0;
    virtual Result<void> reset_recursively(std::string_view schema) = 0;
};

// The same four operations through GIO's GSettings in this process, on the session's settings backend (dconf
// under GNOME), with the texts gsettings would print: a check asks a dozen values, and a process for each took
// most of its time. A schema is looked up before it is opened, since GIO aborts the process on a missing schema,
// key or path. Writes are flushed to the store before they return. Calls from several threads are safe.
class GsettingsGio : public Gsettings {
public:
    Result<std::string> get(std::string_view schema, std::string_view key) override;
    Result<void> set(std::string_view schema, std::string_view key, std::string_view value) override;
    Result<std::string> list_recursively(std::string_view schema) override;
    Result<void> reset_recursively(std::string_view schema) override;
};

class GnomeKeybindings {
public:
    explicit GnomeKeybindings(Gsettings& settings) : settings_(settings) {}

    // Makes our custom keybindings exactly `wanted`: ours that are not wanted are reset, the wanted ones written,
    // and the list becomes the foreign paths in their order followed by ours in binding order. Stops at the
    // first failing call. Calls from several threads run one after another.
    Result<void> apply(const std::vector<Binding>& wanted);

    // "GNOME: <key with blanks for hyphens>" for each GNOME shortcut using the accelerator, then
    // "Custom shortcut: <name or path>" for each foreign custom keybinding using it. Failures are skipped.
    std::vector<std::string> conflicts(const accel::Accelerator& accel);

private:
    Gsettings& settings_;
};

// The path of our keybinding with this id: <kCustomFolder>brimlatch-<id>/
std::string path_for(std::string_view id);
// Whether a keybinding path is one of ours.
bool is_ours(std::string_view path);
// The relocatable schema id of a keybinding path.
std::string entry_schema(std::string_view path);

// A GVariant string literal in single quotes, backslashes and single quotes escaped.
std::string gvariant_str(std::string_view s);
// A GVariant array of strings: [] or ['a', 'b'].
std::vector<std::string> parse_strv(std::string_view text);
std::string format_strv(const std::vector<std::string>& items);
// Every quoted string of a GVariant text, in order. gsettings prints a string that holds a single quote in
// double quotes, so both kinds are read; a backslash takes the next character as it is.
std::vector<std::string> quoted_strings(std::string_view text);
using support::text::shell_join;

}  // namespace bl_platform::gnome
