/*
 * Builds the Codex usage entry from the session logs on disk, without any request. The logs are
 * collected from the sessions folder, sorted newest first and cut to a fixed number, and the end
 * of each is searched backwards for its last usable "rate_limits" record. The first log that has
 * one supplies the whole entry; readings of several logs are not merged. Files and lines that
 * cannot be read are passed over, and an error is reported only when no log gives a record.
 */
#include "bl_ai_usage/codex.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "bl_ai_usage/claude.hpp"
#include "local_files.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace bl_ai_usage::codex {

using support::json::Json;

namespace {

constexpr std::size_t kMaxFiles = 20;
constexpr std::size_t kTailBytes = 512 * 1024;
// Counted from the sessions folder as level 0; folders found at level 4 are not entered.
constexpr int kMaxLevel = 4;
// The key with its quotes: a cheap test that passes over most lines without parsing them.
constexpr std::string_view kMarker = "\"rate_limits\"";

// The last max bytes of a regular file, or all of a smaller one.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t max) {
    auto file = support::fs::open_outside(path, support::fs::Links::Follow);
    if (!file) return std::nullopt;
    // The tail may begin in the middle of a line: a 600 KiB file is read from 88 KiB on. Such a
    // cut line normally fails to parse as JSON and is skipped.
    const std::uint64_t start = file->size > max ? file->size - max : 0;
    std::string bytes(static_cast<std::size_t>(file->size - start), '\0');
    auto got = support::read_at(file->fd, bytes, start);
    if (!got) return std::nullopt;
    // The file can shrink after its size was taken, so only the bytes really read are kept; the
    // rest would be null bytes.
    bytes.resize(*got);
    return bytes;
}

struct RateLimits {
    Json limits;
    std::optional<std::int64_t> time;
};

// The last line of the bytes that holds a "rate_limits" object. Lines are split and the marker found on the
// raw bytes: repairing broken UTF-8 never touches an ASCII byte, so only the candidate line needs repair.
std::optional<RateLimits> last_rate_limits(std::string_view bytes) {
    for (;;) {
        auto at = bytes.rfind(kMarker);
        if (at == std::string_view::npos) return std::nullopt;
        auto nl = bytes.rfind('\n', at);
        std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        // A last line without a line feed gives npos, the greatest value, so the smaller of the
        // two is the end of the text.
        std::size_t end = std::min(bytes.find('\n', at), bytes.size());
        std::string_view line = bytes.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The line is cut off before it is examined, so each "continue" goes on with the earlier
        // lines and the loop must end.
        bytes = bytes.substr(0, start);

        auto value = support::json::parse(support::utf8::repair(line));
        if (!value) continue;
        // The marker can also stand inside a string value, so the parsed line has to hold the key
        // itself, at any depth, with an object as its value.
        const Json* limits = find_key(*value, "rate_limits");
        if (limits == nullptr || !limits->is_object()) continue;
        // The limits are copied, because the parsed line they point into ends with this round of
        // the loop.
        RateLimits found{*limits, std::nullopt};
        if (value->is_object()) {
            if (auto ts = value->find("timestamp"); ts != value->end() && ts->is_string())
                found.time = parse_rfc3339_ms(ts->get_ref<const std::string&>());
        }
        return found;
    }
}

// The pointer leads into the given object and is valid only as long as that object is. A null
// value is found as a member; only a missing key or a non-object gives nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Joins the two ways a field can fail, absent or refused by the reader, into one empty result. The
// return type is taken from the reader's own outcome.
template <class Reader>
auto read(const Json& object, std::string_view key, Reader reader)
    -> std::optional<typename decltype(reader(object))::value_type> {
    const Json* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    auto r = reader(*v);
    if (!r) return std::nullopt;
    return *r;
}

std::pair<std::string, std::string> window_name(std::uint64_t minutes) {
    switch (minutes) {
        case 300: return {"five_hour", "5h"};
        case 10080: return {"weekly", "weekly"};
        // Months of 28, 30 and 31 days in minutes: 28 * 1440 = 40320.
        case 40320:
        case 43200:
        case 44640: return {"monthly", "monthly"};
        // Whole hours only: 1440 minutes gives "24 h" and 90 gives "1 h". Every unlisted length
        // shares the id "window".
        default: return {"window", fmt::format("{} h", minutes / 60)};
    }
}

// Seconds from a log turned into milliseconds, or nothing when a hostile value overflows.
std::optional<std::int64_t> reset_time(const Json& window, std::int64_t as_of) {
    // The absolute time goes first. The relative one counts from the reading, not from now: 600
    // seconds after 1000000 ms is 1600000 ms. An absolute value that overflows gives nothing and
    // does not fall back to the relative one.
    if (auto at = read(window, "resets_at", support::json::read_i64))
        return local::narrow(static_cast<__int128>(*at) * 1000);
    if (auto in = read(window, "resets_in_seconds", support::json::read_i64))
        return local::narrow(static_cast<__int128>(*in) * 1000 + as_of);
    return std::nullopt;
}

std::optional<std::string> balance_text(const Json& credits) {
    const Json* balance = member(credits, "balance");
    std::optional<double> amount;
    if (balance != nullptr && balance->is_number()) amount = balance->get<double>();
    else if (balance != nullptr && balance->is_string())
        amount = local::parse_f64(balance->get_ref<const std::string&>());
    if (!amount) return std::nullopt;
    return fmt::format("{:.2f}", *amount);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* dir = std::getenv("CODEX_HOME")) return std::filesystem::path(dir);
    auto home = local::home_dir();
    if (!home) return std::nullopt;
    return *home / ".codex";
}

void collect_jsonl(const std::filesystem::path& folder, int level, std::vector<SessionLog>& list) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened or read further ends quietly, and what was found before stays
    // in the list.
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        std::error_code kind;
        // is_directory follows symbolic links, so the level limit is also what ends a walk through
        // a link that leads back up.
        if (level < kMaxLevel && it->is_directory(kind)) collect_jsonl(path, level + 1, list);
        else if (local::has_extension(path, "jsonl")) list.push_back({path, local::modified_ms(path)});
    }
}

const Json* find_key(const Json& value, std::string_view key) {
    // Depth first with a stack of its own, so deep nesting does not use up the call stack. An
    // object's own key wins over the same key deeper inside it, and a branch is searched to its
    // end before the next one.
    std::vector<const Json*> pending{&value};
    std::vector<std::pair<const std::string*, const Json*>> members;
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        if (v->is_object()) {
            if (auto it = v->find(key); it != v->end()) return &*it;
            members.clear();
            for (auto it = v->begin(); it != v->end(); ++it) members.emplace_back(&it.key(), &*it);
            // Greatest key pushed first, so the smallest is searched next.
            std::ranges::sort(members, std::greater{}, [](const auto& m) { return std::string_view(*m.first); });
            for (const auto& m : members) pending.push_back(m.second);
        } else if (v->is_array()) {
            // Pushed from the back, so that the first element is searched next.
            for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
        }
    }
    return nullptr;
}

std::optional<std::filesystem::path> Codex::detect() const {
    auto home = home_dir();
    if (!home) return std::nullopt;
    auto sessions = *home / "sessions";
    if (!local::is_directory(sessions)) return std::nullopt;
    return sessions;
}

std::optional<ProviderUsage> read_log_tail(std::string_view bytes, std::int64_t modified_ms) {
    auto found = last_rate_limits(bytes);
    if (!found) return std::nullopt;
    ProviderUsage usage{"codex", "Codex", std::nullopt, {}, "local", std::nullopt, std::nullopt};
    const Json& limits = found->limits;
    // A record without a readable timestamp is dated by its file, which also becomes the base for
    // relative reset times.
    const std::int64_t as_of = found->time.value_or(modified_ms);
    usage.as_of = as_of;
    usage.plan = read(limits, "plan_type", support::json::read_string);
    for (const char* name : {"primary", "secondary"}) {
        const Json* window = member(limits, name);
        if (window == nullptr || !window->is_object()) continue;
        // A window without a readable length is kept: 0 minutes gives the id "window" and the
        // label "0 h".
        auto [id, label] = window_name(read(*window, "window_minutes", support::json::read_u64).value_or(0));
        usage.windows.push_back({std::move(id), std::move(label),
                                 read(*window, "used_percent", support::json::read_f64), reset_time(*window, as_of),
                                 std::nullopt});
    }
    // Credits are listed only when "has_credits" is exactly true; an unreadable balance leaves the
    // entry without a detail.
    if (const Json* credits = member(limits, "credits")) {
        const Json* has = member(*credits, "has_credits");
        if (has != nullptr && has->is_boolean() && has->get<bool>())
            usage.windows.push_back({"extra", "credits", std::nullopt, std::nullopt, balance_text(*credits)});
    }
    return usage;
}

ProviderUsage Codex::fetch(const std::filesystem::path& sessions) const {
    std::vector<SessionLog> logs;
    collect_jsonl(sessions, 0, logs);
    // Sorting has to come before the cut, or recent logs could be dropped. Logs of equal time keep
    // the order in which they were found.
    std::ranges::stable_sort(logs, std::greater{}, &SessionLog::modified_ms);
    if (logs.size() > kMaxFiles) logs.resize(kMaxFiles);

    for (const auto& log : logs) {
        auto tail = read_tail(log.path, kTailBytes);
        if (!tail) continue;
        if (auto usage = read_log_tail(*tail, log.modified_ms)) return *usage;
    }
    ProviderUsage usage{"codex", "Codex", std::nullopt, {}, "local", std::nullopt, std::nullopt};
    usage.error = "no_data";
    return usage;
}

}  // namespace bl_ai_usage::codex
