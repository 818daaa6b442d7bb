/*
 * Finds the machine's listening TCP sockets from the text under a proc folder and works out who
 * owns each one. listening_sockets reads the IPv4 and IPv6 tables, turns their rows into raw
 * sockets, then joins these by inode with the fd links of the processes and by uid with the passwd
 * names. The sources are read one after another, so a process may come or go in between, and a gap
 * in one of them leaves a field empty. Only an unreadable IPv4 table fails the scan.
 */
#include "bl_ports/linux.hpp"

#include <charconv>
#include <expected>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_ports {

// IPv6 is written with its longest run of zero groups as "::", the first such run on a tie, and a
// lone zero group stays "0". The groups 1,0,0,2,0,0,0,3 give best = 4 and best_len = 3, so the
// text is "1:0:0:2::3"; eight zero groups give "::".
std::string IpAddr::text() const {
    if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::uint16_t groups[8];
    // The bytes are in network order, so the first of each pair is the high one: 0x20, 0x01 gives
    // 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own ++i steps over the last group of the run.
            i += best_len - 1;
            continue;
        }
        // After "::" the separator is already there; another colon would make ":::".
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

namespace linux {

namespace {

// The standard decimal parse: digits with an optional leading "+", nothing else.
template <class T>
std::optional<T> decimal(std::string_view s) {
    // from_chars takes no leading "+", so one is dropped here; a second one, as in "++5", fails
    // the digit check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for T is refused rather than wrapped: 4294967296 as 32 bits gives
    // nothing.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The same rules in base 16, with letters of either case and no "0x". Read as 16 bits, "1F90"
// gives 8080 and "10000" gives nothing.
template <class T>
std::optional<T> hexadecimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!g_ascii_isxdigit(c)) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The views point into `line`, which must outlive them. A run of blanks counts as one separator,
// so the padding before a row makes no empty first field.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && g_ascii_isspace(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !g_ascii_isspace(line[j])) ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The most any proc file is read to: the socket tables take some 150 bytes a socket.
constexpr std::size_t max_read = std::size_t{64} << 20;

std::expected<std::string, support::OsError> read_file(const std::filesystem::path& path) {
    return support::fs::read_file(path, max_read);
}

// Drops the first line, which is the table's heading, and appends to `out`, so that both tables
// can be gathered in one list. Rows that parse_table turns down are passed over.
void parse_lines(std::string_view text, std::vector<RawSocket>& out) {
    bool first = true;
    while (!text.empty()) {
        auto eol = text.find('\n');
        auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            first = false;
            continue;
        }
        if (auto row = parse_table(line)) out.push_back(*row);
    }
}

// Directory entries by name; an unlistable folder gives nothing.
std::optional<std::vector<std::string>> list_dir(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// Maps socket inodes to pids. A socket that several processes hold open goes to the one listed
// last, and a process whose fd folder cannot be opened adds nothing.
std::map<std::uint64_t, std::uint32_t> socket_owners(const std::filesystem::path& proc) {
    std::map<std::uint64_t, std::uint32_t> owners;
    auto pids = list_dir(proc);
    if (!pids) return owners;
    // The fd links are the costly part of a scan: they are read relative to an open folder, without building
    // a path for each one.
    std::string fd_dir;
    for (const auto& name : *pids) {
        // Only folders named by a number are processes; entries such as "net" and "self" fall out
        // here.
        auto pid = decimal<std::uint32_t>(name);
        if (!pid) continue;
        fd_dir = (proc / name / "fd").native();
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(fd_dir.c_str()), closedir);
        if (!d) continue;
        while (dirent* e = readdir(d.get())) {
            if (e->d_name[0] == '.') continue;
            char target[256];
            auto n = readlinkat(dirfd(d.get()), e->d_name, target, sizeof target);
            if (n <= 0) continue;
            // readlinkat writes no terminating NUL, so the length must come from its result.
            std::string_view t(target, static_cast<std::size_t>(n));
            if (t.size() <= 9 || !t.starts_with("socket:[") || !t.ends_with(']') || !support::utf8::valid_text(t))
                continue;
            // "socket:[12345]" has 14 characters: 8 are skipped and 14 - 9 = 5 are kept, which
            // leaves "12345". The size check above rules out empty brackets.
            if (auto inode = decimal<std::uint64_t>(t.substr(8, t.size() - 9))) owners[*inode] = *pid;
        }
    }
    return owners;
}

}  // namespace

// Each group of 8 hex digits is one 32-bit word whose lowest byte comes first in the address:
// "0100007F" gives 7F, 00, 00, 01, that is 127.0.0.1. One group is IPv4 and four are IPv6.
std::optional<IpAddr> parse_addr(std::string_view hex) {
    std::size_t groups = hex.size() / 8;
    if (groups != 1 && groups != 4) return std::nullopt;
    IpAddr a;
    a.v6 = groups == 4;
    for (std::size_t g = 0; g < groups; ++g) {
        auto word = hexadecimal<std::uint32_t>(hex.substr(g * 8, 8));
        if (!word) return std::nullopt;
        for (int b = 0; b < 4; ++b) a.bytes[g * 4 + b] = static_cast<std::uint8_t>(*word >> (8 * b));
    }
    if (a.v6) {
        bool mapped = a.bytes[10] == 0xff && a.bytes[11] == 0xff;
        for (int i = 0; i < 10; ++i) mapped = mapped && a.bytes[i] == 0;
        if (mapped) {
            IpAddr v4;
            for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
            return v4;
        }
    }
    return a;
}

std::optional<RawSocket> parse_table(std::string_view line) {
    auto f = fields(line);
    if (f.size() < 10 || f[3] != "0A") return std::nullopt;
    auto colon = f[1].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto addr = parse_addr(f[1].substr(0, colon));
    auto port = hexadecimal<std::uint16_t>(f[1].substr(colon + 1));
    auto uid = decimal<std::uint32_t>(f[7]);
    auto inode = decimal<std::uint64_t>(f[9]);
    if (!addr || !port || !uid || !inode) return std::nullopt;
    return RawSocket{*inode, *uid, *port, *addr};
}

// Reads name and uid from the first and third fields. Lines with fewer than two colons or without
// a numeric uid are skipped; where two names share a uid, the later line wins.
std::map<std::uint32_t, std::string> users(std::string_view passwd) {
    std::map<std::uint32_t, std::string> out;
    while (!passwd.empty()) {
        auto eol = passwd.find('\n');
        auto line = passwd.substr(0, eol);
        passwd = eol == std::string_view::npos ? std::string_view{} : passwd.substr(eol + 1);
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        auto third = line.find(':', second + 1);
        auto uid = decimal<std::uint32_t>(
            line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1));
        if (uid) out[*uid] = std::string(line.substr(0, first));
    }
    return out;
}

// Name and command line are read apart, so either can be missing without the other, as when the
// process ends between the scan and this call.
std::pair<std::optional<std::string>, std::optional<std::string>> process_info(std::uint32_t pid,
                                                                               const ProcPaths& paths) {
    auto dir = paths.proc / std::to_string(pid);
    std::optional<std::string> name;
    if (auto comm = read_file(dir / "comm"); comm && support::utf8::valid_text(*comm)) {
        name = std::string(support::text::trim_ascii(*comm));
    }
    std::optional<std::string> cmdline;
    if (auto raw = read_file(dir / "cmdline")) {
        std::string joined;
        std::string_view rest = *raw;
        while (!rest.empty()) {
            auto zero = rest.find('\0');
            // Arguments are separated by NULs, and empty ones are dropped: "a\0\0b\0" becomes "a
            // b". Invalid UTF-8 is repaired here, while a name with invalid UTF-8 is left out as a
            // whole.
            auto piece = rest.substr(0, zero);
            rest = zero == std::string_view::npos ? std::string_view{} : rest.substr(zero + 1);
            if (piece.empty()) continue;
            if (!joined.empty()) joined += ' ';
            support::GCharPtr valid(g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size())));
            joined += valid.get();
        }
        if (!joined.empty()) cmdline = std::move(joined);
    }
    return {std::move(name), std::move(cmdline)};
}

Result<std::vector<Socket>> listening_sockets(const ProcPaths& paths) {
    auto v4 = read_file(paths.proc / "net" / "tcp");
    if (!v4) return std::unexpected(Error::io(v4.error().code));
    std::vector<RawSocket> raw;
    parse_lines(*v4, raw);
    // The IPv6 table is optional, as a machine may run without IPv6.
    if (auto v6 = read_file(paths.proc / "net" / "tcp6")) parse_lines(*v6, raw);

    auto owners = socket_owners(paths.proc);
    // Root can read every fd folder, so a socket without an owner counts as hidden only for other
    // users.
    const bool sees_every_process = ::geteuid() == 0;
    auto names = users(read_file(paths.passwd).value_or(""));
    // Keeps what was read for each pid, so that a process with many sockets is looked up once in a
    // scan.
    std::map<std::uint32_t, std::pair<std::optional<std::string>, std::optional<std::string>>> info;

    std::vector<Socket> out;
    out.reserve(raw.size());
    for (const auto& r : raw) {
        Socket s;
        if (auto it = owners.find(r.inode); it != owners.end()) {
            s.pid = it->second;
            auto cached = info.find(it->second);
            if (cached == info.end()) cached = info.emplace(it->second, process_info(it->second, paths)).first;
            s.process = cached->second.first;
            s.cmdline = cached->second.second;
        } else {
            s.owner_hidden = !sees_every_process;
        }
        auto user = names.find(r.uid);
        s.user = user != names.end() ? user->second : std::to_string(r.uid);
        s.port = r.port;
        s.addr = r.addr;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace linux
}  // namespace bl_ports
