#include "brimlatch_lib/shell/forward.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <unistd.h>

#include "bl_core/error.hpp"
#include "bl_core/hlc.hpp"
#include "support/fs.hpp"
#include "support/socket.hpp"

namespace brimlatch_lib::shell::ipc {

namespace {

constexpr char kRecord = '\x1e';
constexpr char kUnit = '\x1f';

constexpr std::string_view kSocketName = "brimlatch.sock";

// A folder of this user's own in the shared temporary folder, named with the user id so that one name serves
// every start. Another user can take that name first; then any folder of ours named after it serves, or a new
// one with a random end, which nobody else can hold open for us.
std::filesystem::path fallback_folder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const std::string name = fmt::format("brimlatch-{}", ::geteuid());
    const fs::path usual = tmp / name;
    auto own = [](const fs::path& folder) {
        return support::fs::make_private_dir(folder, support::fs::Existing::Own).has_value();
    };
    if (own(usual)) return usual;
    std::vector<fs::path> others;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(name + "-")) others.push_back(it->path());
    std::ranges::sort(others);
    for (const auto& folder : others)
        if (own(folder)) return folder;
    if (auto made = support::fs::make_unique_private_dir(tmp, name + "-")) return *made;
    // Nothing could be made: the socket's own calls then fail with the reason, at a name that is not another's.
    return usual;
}

}  // namespace

std::filesystem::path socket_path() {
    // A relative value (an empty one too) would put the socket in whatever folder the program was started from.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && std::filesystem::path(runtime).is_absolute())
        return std::filesystem::path(runtime) / kSocketName;
    return fallback_folder() / kSocketName;
}

std::string encode(const Forwarded& forwarded) {
    std::string line = std::to_string(forwarded.ts);
    line += kRecord;
    for (std::size_t i = 0; i < forwarded.args.size(); ++i) {
        if (i > 0) line += kUnit;
        line += forwarded.args[i];
    }
    line += '\n';
    return line;
}

std::optional<Forwarded> decode(std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    auto sep = line.find(kRecord);
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view time = line.substr(0, sep);
    if (time.starts_with('+')) time.remove_prefix(1);
    Forwarded out;
    if (time.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), out.ts);
    if (ec != std::errc{} || end != time.data() + time.size()) return std::nullopt;
    std::string_view words = line.substr(sep + 1);
    if (words.empty()) return out;
    while (out.args.size() < kMaxWords) {
        auto at = words.find(kUnit);
        out.args.emplace_back(words.substr(0, at));
        if (at == std::string_view::npos) return out;
        words.remove_prefix(at + 1);
    }
    return std::nullopt;
}

std::string logged_text(std::string_view text) {
    if (text.size() > kLoggedBytes) {
        std::size_t end = kLoggedBytes;
        // Back over the continuation bytes of a character that the cut would split.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
    }
    return bl_core::quoted(text);
}

bool peer_is_me(const support::Fd& fd) {
    auto uid = support::socket::peer_uid(fd);
    return uid && *uid == ::geteuid();
}

Handed try_forward(std::span<const std::string> args, std::uint64_t sent, std::chrono::milliseconds patience) {
    auto fd = support::socket::connect_unix(socket_path());
    if (!fd || !peer_is_me(*fd)) return Handed::Nobody;
    if (!support::socket::send_all(*fd, encode({std::vector<std::string>(args.begin(), args.end()), sent})))
        return Handed::Nobody;
    support::socket::finish_sending(*fd);
    // Only the instance's own answer says the line was taken: an instance killed with the line waiting closes the
    // connection too, and a start that counted that as taken would end with nothing running.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string answer;
    char buffer[16];
    while (answer.size() <= kRefusedAnswer.size()) {
        auto ready = support::wait_readable(fd->get(), deadline);
        if (!ready) return Handed::Nobody;
        if (!*ready) return Handed::Unanswered;
        auto n = support::read_some(*fd, buffer);
        if (!n) return Handed::Nobody;
        if (*n == 0) break;
        answer.append(buffer, *n);
    }
    return answer == kTakenAnswer ? Handed::Taken : Handed::Nobody;
}

std::optional<int> handed_exit(Handed handed) {
    switch (handed) {
        case Handed::Taken: return 0;
        case Handed::Nobody: return std::nullopt;
        case Handed::Unanswered:
            std::fputs("brimlatch: the running instance did not take the command\n", stderr);
            return 1;
    }
    return std::nullopt;
}

}  // namespace brimlatch_lib::shell::ipc
