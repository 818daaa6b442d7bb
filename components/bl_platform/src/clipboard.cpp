/*
 * Turns the file lists that programs put on the clipboard into local paths, and starts the X11
 * clipboard watcher. parse_file_list sends each entry through file_uri_to_path and gives every
 * path or none. The watcher and the handle from spawn_watcher share one StateCell, whose mutex
 * lets the watcher's thread set the state while others read it.
 */
#include "bl_platform/clipboard.hpp"

#include "bl_platform/clipboard_x11.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_platform::clipboard {

namespace {

using support::text::trim_ascii;

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Two characters read as a radix-16 number, the way a general number parser reads them: a leading plus sign is
// accepted, so "+5" is 5.
std::optional<unsigned char> hex_pair(char a, char b) {
    auto lo = hex_digit(b);
    if (!lo) return std::nullopt;
    if (a == '+') return static_cast<unsigned char>(*lo);
    auto hi = hex_digit(a);
    if (!hi) return std::nullopt;
    // "2F" gives 2 * 16 + 15 = 47, the slash.
    return static_cast<unsigned char>(*hi * 16 + *lo);
}

}  // namespace

WatcherState StateCell::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void StateCell::set(WatcherState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

void set_state(const SharedState& cell, WatcherState state) { cell->set(std::move(state)); }

WatcherHandle spawn_watcher(Callback callback) {
    auto cell = std::make_shared<StateCell>();
    auto backend = x11::spawn(std::move(callback), cell);
    return WatcherHandle(backend, std::move(cell));
}

std::optional<std::filesystem::path> file_uri_to_path(std::string_view line) {
    auto uri = trim_ascii(line);
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::nullopt;
    auto rest = uri.substr(scheme.size());
    // "localhost/a" becomes "/a"; another host name is left in place and fails the slash check
    // below.
    if (rest.size() > 8 && rest.starts_with("localhost")) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;

    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // An escape needs two characters after the percent sign; "%2" at the end, or "%zz", is
        // kept as written.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            auto pair = rest.substr(i + 1, 2);
            if (!support::utf8::valid(pair)) return std::nullopt;
            if (auto b = hex_pair(pair[0], pair[1])) {
                decoded += static_cast<char>(*b);
                i += 2;
                continue;
            }
        }
        decoded += rest[i];
    }
    // Checked after decoding, since escapes can form any bytes: "%C3%A9" is one character, "%E9"
    // alone is refused.
    if (!support::utf8::valid(decoded)) return std::nullopt;
    return std::filesystem::path(decoded);
}

std::optional<std::vector<std::filesystem::path>> parse_file_list(std::string_view text) {
    std::vector<std::filesystem::path> paths;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim_ascii(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // File managers open their list with the operation; a cut is taken like a copy.
        if (line.empty() || line.starts_with('#') || line == "copy" || line == "cut") continue;
        auto path = file_uri_to_path(line);
        // One entry that is no local file refuses the whole list.
        if (!path) return std::nullopt;
        paths.push_back(std::move(*path));
    }
    if (paths.empty()) return std::nullopt;
    return paths;
}

}  // namespace bl_platform::clipboard
