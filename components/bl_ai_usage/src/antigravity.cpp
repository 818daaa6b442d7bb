#include "bl_ai_usage/antigravity.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>
#include <vector>

#include "bl_ai_usage/claude.hpp"
#include "local_files.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace bl_ai_usage::antigravity {

namespace {

constexpr std::string_view kMarker = "RESOURCE_EXHAUSTED";
constexpr std::size_t kPiece = 64 * 1024;
// How much of a line is kept for dating it. The date and time stand at its start; a line whose time is not
// over within this many bytes cannot be dated.
constexpr std::size_t kHead = 4096;

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first n code points of valid text, or fewer when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) support::utf8::next(text, pos);
    return text.substr(0, pos);
}

struct QuotaLine {
    std::string head;  // the line's first bytes, at most kHead and cut at a character boundary
    bool whole;        // the head is the whole line
};

// The last line holding the marker, from text fed in pieces of any size.
class QuotaScan {
public:
    void feed(std::string_view text) {
        for (;;) {
            auto nl = text.find('\n');
            append(text.substr(0, nl));
            if (nl == std::string_view::npos) return;
            end_line();
            text.remove_prefix(nl + 1);
        }
    }

    std::optional<QuotaLine> finish() {
        end_line();
        return last_;
    }

private:
    void append(std::string_view part) {
        if (!marked_) marked_ = part.find(kMarker) != std::string_view::npos;
        if (!marked_ && !tail_.empty()) {
            // The marker may straddle two pieces: look at the end of what came before together with this part.
            std::string joined = tail_;
            joined.append(part.substr(0, kMarker.size() - 1));
            marked_ = joined.find(kMarker) != std::string::npos;
        }
        if (head_.size() < kHead) head_.append(part.substr(0, kHead - head_.size()));
        length_ += part.size();
        tail_.append(part.substr(part.size() - std::min(part.size(), kMarker.size() - 1)));
        if (tail_.size() > kMarker.size() - 1) tail_.erase(0, tail_.size() - (kMarker.size() - 1));
    }

    void end_line() {
        if (marked_) {
            bool whole = length_ == head_.size();
            std::string head = head_;
            if (whole && head.ends_with('\r')) head.pop_back();
            // A cut head may end inside a character: keep the whole characters before it.
            if (!whole) head.resize(support::utf8::check(head).valid_up_to);
            last_ = QuotaLine{std::move(head), whole};
        }
        head_.clear();
        tail_.clear();
        length_ = 0;
        marked_ = false;
    }

    std::string head_, tail_;
    std::size_t length_ = 0;
    bool marked_ = false;
    std::optional<QuotaLine> last_;
};

// Reads the file in pieces, so that a large log costs one piece of memory. Nothing when the file cannot be
// read, is not valid UTF-8 throughout, or has no quota line.
std::optional<QuotaLine> last_quota_line(const std::filesystem::path& path) {
    auto file = support::fs::open_outside(path, support::fs::Links::Follow);
    if (!file) return std::nullopt;
    QuotaScan scan;
    std::vector<char> piece(kPiece);
    std::string pending;  // valid text up to here, then the start of a character the next piece completes
    for (;;) {
        auto n = support::read_some(file->fd, piece);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        pending.append(piece.data(), *n);
        auto check = support::utf8::check(pending);
        if (check.error_len != 0) return std::nullopt;
        scan.feed(std::string_view(pending).substr(0, check.valid_up_to));
        pending.erase(0, check.valid_up_to);
    }
    if (!pending.empty()) return std::nullopt;
    return scan.finish();
}

struct LocalTime {
    std::int64_t month, day, hours, minutes, seconds;
};

// The local date and time at the start of a log line such as "E0612 14:03:22.123456 ...".
std::optional<LocalTime> line_time(const QuotaLine& line) {
    std::string_view text = line.head;
    if (text.empty()) return std::nullopt;
    std::size_t pos = 0;
    support::utf8::next(text, pos);
    text.remove_prefix(pos);

    auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view date = text.substr(0, blank);
    if (date.size() < 4) return std::nullopt;
    auto month_text = first_chars(date, 2);
    auto month = local::signed_int(month_text);
    auto day = local::signed_int(first_chars(date.substr(month_text.size()), 2));
    if (!month || !day) return std::nullopt;

    std::string_view rest = text.substr(blank + 1);
    pos = 0;
    std::size_t word_start = rest.size(), word_end = rest.size();
    while (pos < rest.size()) {
        std::size_t at = pos;
        bool white = is_white(support::utf8::next(rest, pos));
        if (!white && word_start == rest.size()) word_start = at;
        if (white && word_start != rest.size()) {
            word_end = at;
            break;
        }
    }
    // A time that runs to the end of a cut head may go on beyond it.
    if (word_start == rest.size() || (word_end == rest.size() && !line.whole)) return std::nullopt;
    std::string_view word = rest.substr(word_start, word_end - word_start);

    std::array<std::int64_t, 3> hms{};
    for (std::size_t i = 0; i < hms.size(); ++i) {
        auto cut = word.find_first_of(":.");
        auto v = local::signed_int(word.substr(0, cut));
        if (!v) return std::nullopt;
        hms[i] = *v;
        if (cut == std::string_view::npos && i + 1 < hms.size()) return std::nullopt;
        word.remove_prefix(cut == std::string_view::npos ? word.size() : cut + 1);
    }
    return LocalTime{*month, *day, hms[0], hms[1], hms[2]};
}

// Unix milliseconds of a local time, or nothing when a hostile line's numbers overflow.
std::optional<std::int64_t> unix_ms(std::int64_t year, const LocalTime& t) {
    __int128 seconds = static_cast<__int128>(days_from_civil(year, t.month, t.day)) * 86400 +
                       static_cast<__int128>(t.hours) * 3600 + static_cast<__int128>(t.minutes) * 60 + t.seconds;
    return local::narrow(seconds * 1000 - local_offset_ms());
}

// The year in a name like "cli-2025-06-12.log": the four characters after "cli-".
std::optional<std::int64_t> name_year(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (!support::utf8::valid(name) || name.size() < 8 || !name.starts_with("cli-")) return std::nullopt;
    return local::signed_int(first_chars(std::string_view(name).substr(4), 4));
}

ProviderUsage entry() {
    return {"antigravity", "Gemini (Antigravity)", std::nullopt, {}, "local", std::nullopt, std::nullopt};
}

// The entry of a dated quota line; none when its time cannot be read.
std::optional<ProviderUsage> dated(const QuotaLine& line, std::int64_t year) {
    auto time = line_time(line);
    if (!time) return std::nullopt;
    ProviderUsage usage = entry();
    usage.as_of = unix_ms(year, *time);
    usage.windows.push_back({"quota_hit", "quota reached", std::nullopt, std::nullopt, std::nullopt});
    return usage;
}

}  // namespace

std::optional<ProviderUsage> read_log(std::string_view text, std::int64_t year) {
    if (!support::utf8::valid(text)) return std::nullopt;
    QuotaScan scan;
    scan.feed(text);
    auto line = scan.finish();
    if (!line) return std::nullopt;
    return dated(*line, year);
}

std::int64_t local_offset_ms() {
    // Read TZ afresh: localtime_r alone may keep the zone it found first.
    tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

std::optional<std::filesystem::path> Antigravity::detect() const {
    auto home = local::home_dir();
    if (!home) return std::nullopt;
    auto tool = *home / ".gemini" / "antigravity-cli";
    if (!local::is_directory(tool)) return std::nullopt;
    return tool / "log";
}

ProviderUsage Antigravity::fetch(const std::filesystem::path& log_folder) const {
    ProviderUsage usage = entry();
    std::error_code ec;
    std::filesystem::directory_iterator it(log_folder, ec), end;
    if (ec) {
        usage.error = "no_percent";
        return usage;
    }
    std::vector<std::filesystem::path> logs;
    for (; !ec && it != end; it.increment(ec))
        if (local::has_extension(it->path(), "log")) logs.push_back(it->path());
    std::ranges::sort(logs);

    for (auto log = logs.rbegin(); log != logs.rend(); ++log) {
        auto year = name_year(*log);
        if (!year) continue;
        auto line = last_quota_line(*log);
        if (!line) continue;
        if (auto found = dated(*line, *year)) return *found;
    }
    usage.error = "no_percent";
    return usage;
}

}  // namespace bl_ai_usage::antigravity
