#include "bl_ai_usage/antigravity.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>
#include <vector>

#include "bl_ai_usage/claude.hpp"
#include "local_files.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_ai_usage::antigravity {

namespace {

constexpr std::string_view kMarker = "RESOURCE_EXHAUSTED";
constexpr std::size_t kPiece = 64 * 1024;

struct LocalTime {
    std::int64_t month, day, hours, minutes, seconds;
};

// A signed decimal integer read one character at a time, as local::signed_int reads it whole: leading zeros of
// any length are fine, a value past 64 bits is not.
class IntReader {
public:
    void push(char32_t c) {
        if (bad_) return;
        if (!seen_any_ && (c == '+' || c == '-')) {
            negative_ = c == '-';
        } else if (c >= '0' && c <= '9') {
            ++digits_;
            value_ = value_ * 10 + (c - '0');
            if (value_ > (static_cast<__int128>(1) << 64)) bad_ = true;
        } else {
            bad_ = true;
        }
        seen_any_ = true;
    }
    std::optional<std::int64_t> value() const {
        if (bad_ || digits_ == 0 || value_ > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
        return local::narrow(negative_ ? -value_ : value_);
    }

private:
    __int128 value_ = 0;
    std::size_t digits_ = 0;
    bool negative_ = false, seen_any_ = false, bad_ = false;
};

// The local date and time at the start of a log line such as "E0612 14:03:22.123456 ...", read as the line goes
// by, so that a line of any length is dated in the same small memory: the first character is skipped, the date
// runs to the first blank and the time is the first word after it.
class LineDater {
public:
    void feed(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size() && step_ != Step::Done) {
            if (step_ == Step::Date && date_head_chars_ == 4) {
                // The rest of the date only counts towards its length.
                auto blank = text.find(' ', pos);
                date_bytes_ += (blank == std::string_view::npos ? text.size() : blank) - pos;
                if (blank == std::string_view::npos) return;
                pos = blank;
            }
            std::size_t at = pos;
            char32_t c = support::utf8::next(text, pos);
            take(c, text.substr(at, pos - at));
        }
    }

    // The time, once the whole line went by.
    std::optional<LocalTime> finish() {
        if (step_ == Step::Word) end_word();
        return time_;
    }

private:
    enum class Step { First, Date, Blanks, Word, Done };

    void take(char32_t c, std::string_view bytes) {
        switch (step_) {
            case Step::First: step_ = Step::Date; return;
            case Step::Date:
                if (c == ' ') return end_date();
                date_bytes_ += bytes.size();
                if (date_head_chars_ < 4) {
                    date_head_.append(bytes);
                    ++date_head_chars_;
                }
                return;
            case Step::Blanks:
                if (support::text::is_white_space(c)) return;
                step_ = Step::Word;
                [[fallthrough]];
            case Step::Word:
                if (support::text::is_white_space(c)) return end_word();
                if (piece_ == 3) return;  // the fraction and any further pieces are not read
                if (c == ':' || c == '.') return end_piece();
                int_.push(c);
                return;
            case Step::Done: return;
        }
    }

    void end_date() {
        auto month_text = support::utf8::first_chars(date_head_, 2);
        month_ = local::signed_int(month_text);
        day_ = local::signed_int(support::utf8::first_chars(std::string_view(date_head_).substr(month_text.size()), 2));
        step_ = date_bytes_ >= 4 && month_ && day_ ? Step::Blanks : Step::Done;
    }

    void end_piece() {
        auto v = int_.value();
        if (!v) {
            step_ = Step::Done;
            return;
        }
        hms_[piece_++] = *v;
        int_ = {};
    }

    void end_word() {
        if (piece_ < 3) end_piece();
        if (step_ != Step::Done && piece_ == 3) time_ = LocalTime{*month_, *day_, hms_[0], hms_[1], hms_[2]};
        step_ = Step::Done;
    }

    Step step_ = Step::First;
    std::string date_head_;  // the date's first four characters
    std::size_t date_head_chars_ = 0, date_bytes_ = 0;
    std::optional<std::int64_t> month_, day_;
    IntReader int_;
    std::array<std::int64_t, 3> hms_{};
    std::size_t piece_ = 0;
    std::optional<LocalTime> time_;
};

// The last line holding the marker, from text fed in pieces of any size; its time, when it has one.
struct QuotaLine {
    std::optional<LocalTime> time;
};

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
        // A carriage return before the line feed is white space to the time, so it needs no removing here.
        dater_.feed(part);
        tail_.append(part.substr(part.size() - std::min(part.size(), kMarker.size() - 1)));
        if (tail_.size() > kMarker.size() - 1) tail_.erase(0, tail_.size() - (kMarker.size() - 1));
    }

    void end_line() {
        if (marked_) last_ = QuotaLine{dater_.finish()};
        dater_ = {};
        tail_.clear();
        marked_ = false;
    }

    LineDater dater_;
    std::string tail_;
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
    return local::signed_int(support::utf8::first_chars(std::string_view(name).substr(4), 4));
}

ProviderUsage entry() {
    return {"antigravity", "Gemini (Antigravity)", std::nullopt, {}, "local", std::nullopt, std::nullopt};
}

// The entry of a dated quota line; none when its time cannot be read.
std::optional<ProviderUsage> dated(const QuotaLine& line, std::int64_t year) {
    if (!line.time) return std::nullopt;
    ProviderUsage usage = entry();
    usage.as_of = unix_ms(year, *line.time);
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
