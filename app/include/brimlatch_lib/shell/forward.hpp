#pragma once
// The hand-over of a second start's words to the running instance over a Unix socket of the user's own: one line
// per connection, the sent time in decimal milliseconds, 0x1E, the words joined by 0x1F, and a newline. This half
// is all the entry program needs before it knows whether an instance runs, so it uses no desktop library.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bl_core/clock.hpp"
#include "support/fd.hpp"

namespace brimlatch_lib::shell::ipc {

struct Forwarded {
    std::vector<std::string> args;
    std::uint64_t ts = 0;  // Unix milliseconds when the second start built its line

    bool operator==(const Forwarded&) const = default;
};

// $XDG_RUNTIME_DIR/brimlatch.sock whenever the variable names a folder. Without it the socket sits in a folder
// that only this user may enter, made in the shared temporary folder ("brimlatch-{uid}"), where another user can
// neither reach the socket nor take its name away.
std::filesystem::path socket_path();

// What one hand-over may carry, on the socket and on the bus alike. A start's words are at most two short ones,
// so a line, or a list of words, beyond these is no start's and is refused before it costs more than its bytes.
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxWords = 8;
// How much of a text that the instance cannot perform goes into its log: enough to see what it was.
inline constexpr std::size_t kLoggedBytes = 1024;

// The text as a log field shows it: its first kLoggedBytes bytes, ending on a whole character, quoted.
std::string logged_text(std::string_view text);

// The line as written, newline included. Words are not escaped.
std::string encode(const Forwarded& forwarded);
// The line's time and words; none when it is not a hand-over line, or holds more than kMaxWords words.
std::optional<Forwarded> decode(std::string_view line);

// The other end runs as this user: otherwise a listener could swallow our words, or a client inject its own.
bool peer_is_me(const support::Fd& fd);

// The running instance's answer to a line it read: it performs the line (or logged why it cannot), or it has
// begun to quit. A connection closed with no answer (an instance killed while the line waited) took nothing.
inline constexpr std::string_view kTakenAnswer = "taken\n";
inline constexpr std::string_view kRefusedAnswer = "refused\n";

// What became of a second start's words.
enum class Handed {
    Taken,   // the running instance read the whole line, said so, and performs it
    Nobody,  // no instance took the line (none runs, it has begun to quit, or it ended unanswered): this start goes on
    Unanswered,  // a listener left the line unread for kAnswerPatience
};
// A running instance reads a waiting line at once; one busy with clients that dawdle gives each kReadTimeout.
inline constexpr std::chrono::seconds kAnswerPatience{10};

// Second start: writes the line to a listener of this user and waits for its answer. An instance that has begun
// to quit refuses the line; one that ends before it answers (killed, or gone with the line unread) took nothing.
Handed try_forward(std::span<const std::string> args, std::uint64_t sent = bl_core::now_ms(),
                   std::chrono::milliseconds patience = kAnswerPatience);

// The exit code of a start whose words went to an instance, or a listener that never read them (said on the
// error stream); none when this start goes on.
std::optional<int> handed_exit(Handed handed);

}  // namespace brimlatch_lib::shell::ipc
