#include "bl_runtimes/run.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <vector>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "text.hpp"

namespace process = support::process;

namespace bl_runtimes::run {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto tick = std::chrono::milliseconds(200);
constexpr auto kill_after_cancel = std::chrono::seconds(5);

using support::text::trim_ascii;
using support::text::trim_ascii_end;

// Hands every finished line of `pending` to the callback; a carriage return ends a line too, so progress drawn
// in place arrives line by line. Blank lines are not handed on.
void take_lines(std::string& pending, const LineFn& on_line) {
    for (;;) {
        auto end = pending.find_first_of("\r\n");
        if (end == std::string::npos) return;
        std::string_view line(pending.data(), end);
        if (!trim_ascii(line).empty()) on_line(std::string(line));
        pending.erase(0, end + 1);
    }
}

}  // namespace

SystemRunner::Job::~Job() {
    if (runner_ == nullptr) return;
    runner_->in_job_ = false;
    runner_->cancelled_ = false;
}

SystemRunner::Job SystemRunner::begin_job() {
    cancelled_ = false;
    in_job_ = true;
    return Job(this);
}

void SystemRunner::signal_group(int sig) {
    std::lock_guard lock(pid_mutex_);
    if (pid_ <= 0) return;
    // A stopped process would not act on the signal until it is continued.
    (void)process::signal_group(pid_, sig);
    (void)process::signal_group(pid_, SIGCONT);
}

void SystemRunner::cancel() {
    cancelled_.exchange(true);
    signal_group(SIGTERM);
}

Result<Outcome> SystemRunner::run_outcome(const Cmd& cmd, const LineFn& on_line) {
    bool job = in_job_;
    if (!job) cancelled_ = false;
    else if (cancelled_) return Outcome{{}, {}, false, true};

    process::Options options;
    options.program = cmd.program;
    options.args = cmd.args;
    options.env = cmd.environment;
    options.cwd = cmd.cwd;
    options.env.emplace_back("NO_COLOR", "1");
    options.env.emplace_back("TERM", "dumb");
    options.group = process::Group::NewSession;
    auto child = process::spawn(options);
    if (!child) {
        if (!job) cancelled_ = false;
        return std::unexpected(Error::internal(child.error().message()));
    }
    {
        std::lock_guard lock(pid_mutex_);
        pid_ = child->pid();
    }
    // A cancel that came while the process was starting found no process to signal.
    if (cancelled_) signal_group(SIGTERM);

    auto start = Clock::now();
    bool timed_out = false;
    bool killed = false;
    std::optional<Clock::time_point> cancel_seen;
    // Sends the time limit's or the cancel's SIGKILL when it is due; true when the run must stop waiting.
    auto limit_reached = [&] {
        auto now = Clock::now();
        if (timeout_ && now - start > *timeout_) {
            signal_group(SIGKILL);
            timed_out = true;
            return true;
        }
        if (cancelled_) {
            if (!cancel_seen) cancel_seen = now;
            else if (now - *cancel_seen > kill_after_cancel) {
                signal_group(SIGKILL);
                return true;
            }
        }
        return false;
    };

    Outcome outcome;
    std::string pending;
    support::utf8::Stream decoders[2];
    auto add_text = [&](const std::string& text) {
        outcome.output += text;
        pending += text;
        take_lines(pending, on_line);
    };

    // The run lasts until both pipes end, not until the main process exits: a background process it started may
    // still be writing. A process that keeps the pipes open is stopped by the time limit or a cancel alone.
    process::OutputReader reader(std::move(child->out), std::move(child->err));
    for (;;) {
        auto next = reader.next(Clock::now() + tick);
        if (next && std::holds_alternative<support::Closed>(*next)) break;
        if (next && std::holds_alternative<process::Chunk>(*next)) {
            const auto& chunk = std::get<process::Chunk>(*next);
            add_text(decoders[chunk.stream == process::Stream::Out ? 0 : 1].feed(chunk.bytes));
        }
        if (limit_reached()) {
            killed = true;
            break;
        }
    }
    // Whatever still holds the pipes (a process that left the group) writes to no one from here on.
    reader.close();
    add_text(decoders[0].finish());
    add_text(decoders[1].finish());
    if (!trim_ascii(pending).empty()) on_line(std::string(trim_ascii_end(pending)));

    // The main process may have closed its output and go on running: the limits still apply while it does.
    process::Result<bool> ended = false;
    while (ended && !*ended) {
        ended = child->wait_exit(killed ? process::Deadline::max() : Clock::now() + tick);
        if (ended && !*ended && limit_reached()) killed = true;
    }
    {
        std::lock_guard lock(pid_mutex_);
        pid_ = 0;
    }
    auto exit = ended ? child->reap() : process::Result<process::Exit>(std::unexpected(ended.error()));
    outcome.cancelled = job ? cancelled_.load() : cancelled_.exchange(false);
    if (!exit) return std::unexpected(Error::internal(exit.error().text()));
    outcome.exit = *exit;
    outcome.timed_out = timed_out;
    return outcome;
}

Result<std::string> SystemRunner::run(const Cmd& cmd, const LineFn& on_line) {
    auto outcome = run_outcome(cmd, on_line);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->cancelled) return std::unexpected(Error::cancelled());
    if (outcome->timed_out) return std::unexpected(Error::failed(cmd.program + " took too long"));
    if (outcome->exit.success()) return std::move(outcome->output);
    return std::unexpected(Error::failed(failure_lines(outcome->output)));
}

namespace {

std::vector<std::string_view> shown_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        auto end = text.find_first_of("\r\n");
        auto line = trim_ascii_end(text.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string joined(std::span<const std::string_view> lines) {
    std::string out;
    for (auto line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// "error: ...", "error[E0425]: ..." (rustc, cargo, rustup, uv) or "mise ERROR ...".
bool names_an_error(std::string_view line) {
    line = trim_ascii(line);
    if (line.starts_with("error:") || line.starts_with("error[")) return true;
    return line.find(" ERROR ") != std::string_view::npos;
}

}  // namespace

std::string last_lines(std::string_view text, std::size_t count) {
    auto lines = shown_lines(text);
    std::span<const std::string_view> all(lines);
    return joined(all.last(std::min(count, lines.size())));
}

std::string failure_lines(std::string_view text) {
    constexpr std::size_t kept = 6;
    auto lines = shown_lines(text);
    if (lines.size() <= kept) return joined(lines);
    std::span<const std::string_view> all(lines);
    auto tail = all.last(kept);
    if (std::ranges::any_of(tail, names_an_error)) return joined(tail);
    auto before = all.first(lines.size() - kept);
    auto error = std::ranges::find_if(before.rbegin(), before.rend(), names_an_error);
    if (error == before.rend()) return joined(tail);
    std::vector<std::string_view> out{*error};
    out.insert(out.end(), tail.begin() + 1, tail.end());
    return joined(out);
}

std::optional<float> percent(std::string_view line) {
    auto sign = line.rfind('%');
    if (sign == std::string_view::npos) return std::nullopt;
    std::size_t end = sign;
    while (end > 0 && line[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && (detail::ascii_digit(line[begin - 1]) || line[begin - 1] == '.')) --begin;
    float value = 0;
    auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + end, value);
    if (begin == end || ec != std::errc{} || ptr != line.data() + end) return std::nullopt;
    if (value < 0 || value > 100) return std::nullopt;
    return value;
}

}  // namespace bl_runtimes::run
