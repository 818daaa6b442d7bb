#include "framework/autostart.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/utf8.hpp"

namespace framework {

namespace {

namespace fs = std::filesystem;
using support::Outcome;

constexpr std::string_view kGroup = "Desktop Entry";

// The characters that oblige a word of Exec to be quoted.
bool reserved(char c) {
    constexpr std::string_view chars = " \t\n\"'\\><~|&;$*?#()`";
    return chars.find(c) != std::string_view::npos;
}

// One word of Exec. Inside double quotes the rules leave only ", `, $ and \ to escape. A "%" is doubled in or out of
// quotes, since the launcher expands field codes before it splits the line into words.
std::string exec_word(std::string_view word) {
    bool quote = word.empty();
    for (char c : word) quote = quote || reserved(c);
    std::string out;
    if (quote) out += '"';
    for (char c : word) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// The Exec line. GLib looks for the program named by the first word before it undoes "%%", so a program whose
// path holds a "%" is started through env, which GLib finds and which gets the path as it is.
std::string exec_line(const fs::path& program, const std::vector<std::string>& args) {
    std::string line = program.native().find('%') != std::string::npos ? "env " : "";
    line += exec_word(program.native());
    for (const auto& arg : args) line += ' ' + exec_word(arg);
    return line;
}

// The line as the raw value of a string key: a key file has escapes for the backslash, line feed, tab and
// carriage return (GLib's writer leaves a tab as it is, which the format forbids), and no other control character.
std::optional<std::string> string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
                out += c;
        }
    }
    return out;
}

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

}  // namespace

fs::path user_autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0' && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : g_get_home_dir()) / ".config" / "autostart";
}

DesktopAutostart::DesktopAutostart(std::string identifier, std::string name, fs::path program,
                                   std::vector<std::string> args)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

Outcome<fs::path> DesktopAutostart::current_program() {
    auto self = support::fs::own_program();
    if (!self) return std::unexpected(fmt::format("cannot find the program's own path: {}", self.error().text()));
    return *self;
}

fs::path DesktopAutostart::entry_path() const { return user_autostart_dir() / (identifier_ + ".desktop"); }

Outcome<bool> DesktopAutostart::is_enabled() {
    const fs::path entry = entry_path();
    std::error_code ec;
    const bool present = fs::exists(entry, ec);
    if (ec) return std::unexpected(fmt::format("cannot read {}: {}", entry.string(), ec.message()));
    return present;
}

Outcome<void> DesktopAutostart::enable() {
    if (!program_.is_absolute())
        return std::unexpected(fmt::format("the program path {} is not absolute", program_.string()));
    // A key file holds UTF-8 text only; a path in another encoding could not be written back as itself.
    if (!support::utf8::valid_text(program_.native()))
        return std::unexpected(fmt::format("the program path {} is not UTF-8", program_.string()));
    // env would take a path with "=" for a variable to set, and nothing else can start one with "%".
    if (program_.native().find('%') != std::string::npos && program_.native().find('=') != std::string::npos)
        return std::unexpected(
            fmt::format("the program path {} holds both % and =, which no entry can start", program_.string()));
    auto exec = string_value(exec_line(program_, args_));
    if (!exec) return std::unexpected(fmt::format("the program path {} holds a control character", program_.string()));

    const fs::path entry = entry_path();
    // The session starts whatever entry lies here: nobody else may put one in.
    if (auto made = support::fs::make_folders(entry.parent_path()); !made)
        return std::unexpected(
            fmt::format("cannot create {}: {}", entry.parent_path().string(), made.error().message()));

    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    const std::string group(kGroup);
    g_key_file_set_string(file.get(), group.c_str(), "Type", "Application");
    g_key_file_set_string(file.get(), group.c_str(), "Name", name_.c_str());
    g_key_file_set_value(file.get(), group.c_str(), "Exec", exec->c_str());
    g_key_file_set_boolean(file.get(), group.c_str(), "Terminal", FALSE);

    gsize length = 0;
    support::GCharPtr data(g_key_file_to_data(file.get(), &length, nullptr));
    // Saved through a temporary file and a rename, so a session reading the folder never sees half an entry; the
    // session starts what it names, so it is the user's alone to change, whatever the umask.
    if (auto written = support::fs::write_atomically(entry, std::string_view(data.get(), length), 0644); !written)
        return std::unexpected(fmt::format("cannot write {}: {}", entry.string(), written.error().text()));
    return {};
}

Outcome<void> DesktopAutostart::disable() {
    const fs::path entry = entry_path();
    std::error_code ec;
    // An entry that is not there is already off.
    fs::remove(entry, ec);
    if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", entry.string(), ec.message()));
    return {};
}

}  // namespace framework
