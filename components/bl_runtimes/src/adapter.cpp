/*
 * Gathers what version manager adapters have in common: looking at folders and small text files,
 * ordering and matching installed versions, and building a manager's command. The file system
 * helpers turn errors into an empty list, false or no value, so a caller sees an unreadable path
 * as an absent one. The ordering helpers compare `version_key` numbers instead of text, and those
 * that pick the first match depend on the order of the list they get.
 */
#include "adapter.hpp"

#include <algorithm>

#include "bl_runtimes/version.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes::detail {

namespace {
// The managers' settings and version files are a few lines; this only keeps a mistaken huge file out of memory.
constexpr std::size_t kMaxText = std::size_t{16} << 20;
}  // namespace

// Entries come in the file system's own order. Names that are not valid text are left out, and an
// error midway ends the walk but keeps what was gathered.
std::vector<Entry> folder_entries(const fs::path& folder) {
    std::vector<Entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().native();
        if (!support::utf8::valid_text(name)) continue;
        out.push_back({std::move(name), it->path()});
    }
    return out;
}

// `symlink_status` does not follow links, so a link to a folder gives false here, while
// `is_regular_file` accepts a link to a file.
bool is_real_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool is_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

bool exists(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // A dangling link counts as absent because `status` follows it.
    return !ec && fs::exists(status);
}

std::optional<std::string> read_text(const fs::path& path) {
    auto text = support::fs::read_outside(path, kMaxText, support::fs::Links::Follow);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", with no
// empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    return lines;
}

void newest_first(std::vector<Installed>& list, std::string Installed::*field) {
    // By number 20.11.0 comes before 20.9.1, which text order would reverse; equal keys keep their
    // order.
    std::ranges::stable_sort(
        list, [&](const Installed& a, const Installed& b) { return version_key(a.*field) > version_key(b.*field); });
}

std::optional<std::string> first_with_key_prefix(const std::vector<Installed>& installed,
                                                 const std::vector<std::uint64_t>& key) {
    for (const auto& i : installed) {
        auto k = version_key(i.id);
        // The size test keeps `std::equal` inside `k`. Key {20} matches 20.11.0 but not 2.0.1, and
        // an empty key matches the first entry.
        if (k.size() >= key.size() && std::equal(key.begin(), key.end(), k.begin())) return i.id;
    }
    return std::nullopt;
}

std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void tag_first_untagged(std::vector<Available>& list) {
    auto it = std::ranges::find_if(list, [](const Available& a) { return !a.tag; });
    if (it != list.end()) it->tag = "latest";
}

run::Cmd manager_cmd(const fs::path& bin, std::vector<std::string> args,
                     const std::vector<std::pair<std::string, std::string>>& env, const fs::path& home) {
    run::Cmd cmd(bin.string(), std::move(args));
    cmd.environment = env;
    cmd.cwd = home;
    return cmd;
}

Error action_not_for_adapter(std::string_view manager) {
    return Error::internal(std::string(manager) + " was asked to install a version manager");
}

}  // namespace bl_runtimes::detail
