#include "bl_platform/clipboard.hpp"

#include "bl_platform/clipboard_x11.hpp"
#include "support/text.hpp"

namespace bl_platform::clipboard {

namespace {

using support::text::trim_ascii;

// The length of the well-formed UTF-8 sequence at the start of `s`, or, when it is ill-formed, the negated length
// of its longest prefix that could still start one (at least 1), so that each such prefix becomes one U+FFFD.
int sequence_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else return -1;
    for (int k = 1; k <= need; ++k) {
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        unsigned char b = byte(k);
        // Only the first continuation byte has the narrowed range that rules out overlong forms and surrogates.
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
    }
    return need + 1;
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        int n = sequence_length(s);
        if (n < 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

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

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
        } else {
            out.append("\xEF\xBF\xBD");
            n = -n;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::filesystem::path> file_uri_to_path(std::string_view line) {
    auto uri = trim_ascii(line);
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::nullopt;
    auto rest = uri.substr(scheme.size());
    if (rest.size() > 8 && rest.starts_with("localhost")) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;

    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size()) {
            auto pair = rest.substr(i + 1, 2);
            if (!valid_utf8(pair)) return std::nullopt;
            if (auto b = hex_pair(pair[0], pair[1])) {
                decoded += static_cast<char>(*b);
                i += 2;
                continue;
            }
        }
        decoded += rest[i];
    }
    if (!valid_utf8(decoded)) return std::nullopt;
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
        if (!path) return std::nullopt;
        paths.push_back(std::move(*path));
    }
    if (paths.empty()) return std::nullopt;
    return paths;
}

}  // namespace bl_platform::clipboard
