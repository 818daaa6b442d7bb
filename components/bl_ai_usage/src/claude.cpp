/*
 * Turns the login that Claude Code keeps on disk into one usage reading, and holds the date
 * arithmetic and RFC 3339 reader that the log readers use too. A fetch reads the login file,
 * checks its expiry, asks the usage endpoint and maps the JSON reply to windows. Each step that
 * fails ends the fetch with an entry that carries an error in place of windows, and the plan too
 * once it is known. File and reply are treated as foreign input: a missing or mistyped field falls
 * back to a default or to nothing. No state is kept between calls.
 */
#include "bl_ai_usage/claude.hpp"

#include <cstdlib>
#include <cmath>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "bl_core/clock.hpp"
#include "local_files.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_ai_usage {

using support::json::Json;

namespace {

using Wide = __int128;

// A login is a few hundred bytes; this only keeps a mistaken huge file out of the memory.
constexpr std::size_t kMaxLogin = std::size_t{1} << 20;

using local::signed_int;

// C++ division cuts towards zero, while the calendar needs rounding down: for -1 and 400 the
// quotient 0 is corrected to -1. The remainder then stays between 0 and b - 1 for a positive b, so
// -1 modulo 12 is 11.
Wide floor_div(Wide a, Wide b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
Wide floor_mod(Wide a, Wide b) { return a - floor_div(a, b) * b; }

// Wide enough that no year, month or day a hostile text can hold overflows.
Wide days_wide(Wide y, Wide m, Wide d) {
    // Years are counted from March, which puts the leap day at the very end, so January and
    // February belong to the year before. 1970-01-01 becomes year 1969 with era 4, year of era 369
    // and day of year 306. That gives 4 * 146097 + 135080 = 719468, and the constant taken off at
    // the end makes it day 0.
    if (m < 3) y -= 1;
    Wide era = floor_div(y, 400);
    Wide yoe = y - era * 400;
    // March has index 0 and February 11. The formula gives the days before that month: 0 for
    // March, 31 for April, 306 for January.
    Wide doy = (153 * floor_mod(m + 9, 12) + 2) / 5 + d - 1;
    Wide doe = yoe * 365 + floor_div(yoe, 4) - floor_div(yoe, 100) + doy;
    return era * 146097 + doe - 719468;
}

// There is at least one part, as empty text gives one empty part, so callers may read the first
// without a check. The parts are views into the text and live no longer than it does.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto i = s.find(sep);
        parts.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return parts;
        s.remove_prefix(i + 1);
    }
}


std::string underscores_to_blanks(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

// An absent key, a null and a number written as a string all give nothing, so a caller cannot tell
// them apart.
std::optional<double> number_of(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::int64_t> time_of(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return parse_rfc3339_ms(it->get_ref<const std::string&>());
}

// The text with its first character in upper case by Unicode's full mapping (ü as Ü, ß as SS), the rest as it is.
std::string first_char_upper(std::string_view text) {
    if (text.empty()) return {};
    auto first = support::utf8::first_chars(text, 1);
    // The length is passed because a view need not end in a null byte. GLib allocates the result,
    // so g_free has to release it, also when building the string throws.
    std::unique_ptr<char, decltype(&g_free)> upper(g_utf8_strup(first.data(), static_cast<gssize>(first.size())),
                                                   g_free);
    return std::string(upper.get()) + std::string(text.substr(first.size()));
}

bool has_id(const std::vector<UsageWindow>& windows, std::string_view id) {
    return std::ranges::any_of(windows, [&](const auto& w) { return w.id == id; });
}

}  // namespace

// Days since 1970-01-01, negative before it. The day is not checked against its month but simply
// added: 2025-02-30 counts as 2025-03-02.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    return static_cast<std::int64_t>(days_wide(year, month, day));
}

// Splits at the "T", takes the zone off the end of the time, then reads clock and fraction.
// "2025-06-12T14:03:22.5+02:00" gives the milliseconds of 12:03:22.500 UTC. Number ranges are not
// checked, so hour 25 runs into the next day.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
    text = support::text::trim_ascii(text);
    auto t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    auto date = split(text.substr(0, t), '-');
    std::string_view time = text.substr(t + 1);
    if (date.size() < 3) return std::nullopt;
    auto year = signed_int(date[0]), month = signed_int(date[1]), day = signed_int(date[2]);
    if (!year || !month || !day) return std::nullopt;

    // The sign is looked for only behind the "T", so the dashes of the date cannot pass for a
    // zone. A time with neither "Z" nor a sign is taken as UTC.
    Wide offset = 0;
    if (text.ends_with('Z')) {
        time.remove_suffix(1);
    } else if (auto sign = time.find_last_of("+-"); sign != std::string_view::npos) {
        auto zone = split(time.substr(sign + 1), ':');
        auto hours = signed_int(zone[0]);
        if (!hours) return std::nullopt;
        std::optional<std::int64_t> minutes = 0;
        if (zone.size() > 1) minutes = signed_int(zone[1]);
        if (!minutes) return std::nullopt;
        Wide seconds = (static_cast<Wide>(*hours) * 60 + *minutes) * 60;
        // A zone ahead of UTC is subtracted: +02:00 gives -7200 seconds. The sign applies to hours
        // and minutes together, so -05:30 adds 19800.
        offset = time[sign] == '+' ? -seconds : seconds;
        time = time.substr(0, sign);
    }

    auto dot = time.find('.');
    std::string_view clock = time.substr(0, dot);
    std::string fraction(dot == std::string_view::npos ? "0" : time.substr(dot + 1));
    auto hms = split(clock, ':');
    if (hms.size() < 3) return std::nullopt;
    auto h = signed_int(hms[0]), mi = signed_int(hms[1]), s = signed_int(hms[2]);
    if (!h || !mi || !s) return std::nullopt;
    // Digits after the third are cut, not rounded, and a short fraction is filled on the right:
    // "123456" becomes 123 and "5" becomes 500.
    fraction = fraction.substr(0, 3);
    fraction.append(3 - fraction.size(), '0');
    auto ms = signed_int(fraction);
    if (!ms) return std::nullopt;

    Wide seconds = days_wide(*year, *month, *day) * 86400 + static_cast<Wide>(*h) * 3600 + static_cast<Wide>(*mi) * 60 +
                   *s + offset;
    // Seconds beyond this bound cannot be written as 64-bit milliseconds.
    constexpr Wide limit = static_cast<Wide>(INT64_MAX) / 1000;
    if (seconds > limit || seconds < -limit) return std::nullopt;
    Wide result = seconds * 1000 + *ms;
    // The bound on the seconds does not cover the milliseconds added after it: at the limit itself
    // only 807 more fit into 64 bits, and the fraction can bring 999.
    if (result > INT64_MAX || result < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(result);
}

namespace claude {

// CLAUDE_CONFIG_DIR wins whenever it is set, even to empty text. USERPROFILE is tried only when
// HOME is unset; an empty HOME gives nothing.
std::optional<std::filesystem::path> config_dir() {
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) return std::filesystem::path(dir);
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / ".claude";
}

// The "limits" list is read first and has precedence, the older-style named windows fill in the
// ids it lacks, and extra usage comes last. A reply that is not an object gives an empty list, not
// an error.
std::vector<UsageWindow> parse(const Json& reply) {
    std::vector<UsageWindow> windows;
    if (!reply.is_object()) return windows;
    if (auto limits = reply.find("limits"); limits != reply.end() && limits->is_array()) {
        for (const auto& e : *limits) {
            // An entry without a usable kind, even one that is not an object, still becomes a
            // window with the id "limit".
            std::string kind = "limit";
            std::string group;
            if (e.is_object()) {
                if (auto k = e.find("kind"); k != e.end() && k->is_string()) kind = k->get<std::string>();
                if (auto g = e.find("group"); g != e.end() && g->is_string()) group = g->get<std::string>();
            }
            // Both reply forms must end in the same ids, since these are compared below and stored
            // in the ring's choice. Any kind in the group "session" is "five_hour"; in "weekly"
            // only "weekly_all" is renamed, so "weekly_opus" keeps its own id.
            std::string id = group == "session"                          ? "five_hour"
                             : group == "weekly" && kind == "weekly_all" ? "weekly"
                                                                         : kind;
            windows.push_back(
                {id, underscores_to_blanks(kind), number_of(e, "percent"), time_of(e, "resets_at"), std::nullopt});
        }
    }
    const std::pair<const char*, const char*> named[] = {{"five_hour", "five_hour"},
                                                         {"seven_day", "weekly"},
                                                         {"seven_day_opus", "weekly_opus"},
                                                         {"seven_day_sonnet", "weekly_sonnet"}};
    for (const auto& [key, id] : named) {
        auto it = reply.find(key);
        // A window already taken from the list is not added a second time, even when its entry
        // there had no percentage.
        if (it == reply.end() || !it->is_object() || has_id(windows, id)) continue;
        windows.push_back(
            {id, underscores_to_blanks(key), number_of(*it, "utilization"), time_of(*it, "resets_at"), std::nullopt});
    }
    if (auto extra = reply.find("extra_usage"); extra != reply.end() && extra->is_object()) {
        // A missing or non-boolean flag counts as switched off.
        bool enabled = false;
        if (auto e = extra->find("is_enabled"); e != extra->end() && e->is_boolean()) enabled = e->get<bool>();
        if (!enabled) {
            windows.push_back({"extra_off", "extra usage", std::nullopt, std::nullopt, std::nullopt});
            return windows;
        }
        // Amounts come in the currency's smallest unit: with two decimal places 1234 is shown as
        // "12.34 USD", with none it is divided by 1. A missing or negative count keeps 100.
        double divisor = 100;
        if (auto d = extra->find("decimal_places"); d != extra->end() && d->is_number_integer()) {
            // The unsigned case is settled first, because a value past the signed range could look
            // negative when read as signed.
            bool non_negative = d->is_number_unsigned() || d->get<std::int64_t>() >= 0;
            if (non_negative) divisor = std::pow(10.0, static_cast<double>(d->get<std::uint64_t>()));
        }
        std::string currency = "USD";
        if (auto c = extra->find("currency"); c != extra->end() && c->is_string()) currency = c->get<std::string>();
        auto amount = [&](const char* key) -> std::optional<std::string> {
            auto v = number_of(*extra, key);
            if (!v) return std::nullopt;
            return fmt::format("{:.2f} {}", *v / divisor, currency);
        };
        auto used = amount("used_credits");
        auto monthly = amount("monthly_limit");
        std::optional<std::string> detail;
        // The monthly limit appears only next to a used amount, as in "12.34 USD / 50.00 USD"; on
        // its own it gives no detail.
        if (used) detail = monthly ? *used + " / " + *monthly : *used;
        windows.push_back({"extra", "extra usage", number_of(*extra, "utilization"), std::nullopt, detail});
    }
    return windows;
}

std::expected<Login, LoginFailure> read_login(std::string_view text) {
    auto fail = [](std::optional<std::string> plan, std::string error) {
        return std::unexpected(LoginFailure{std::move(plan), std::move(error)});
    };
    // The file is text first: bytes that are not UTF-8 are a failure to read it, not a JSON fault.
    if (!support::utf8::valid(text))
        return fail(std::nullopt, "cannot read Claude login: stream did not contain valid UTF-8");
    // A byte-order mark is a character before the JSON value, which JSON does not allow.
    if (text.starts_with("\xEF\xBB\xBF")) return fail(std::nullopt, "Claude login file is not valid JSON");
    auto login = support::json::parse(text);
    if (!login) return fail(std::nullopt, "Claude login file is not valid JSON");
    // For JSON that is not an object this iterator is only a placeholder, so the test for an
    // object has to stay in front of each use of it.
    auto oauth = login->is_object() ? login->find("claudeAiOauth") : login->end();
    if (!login->is_object() || oauth == login->end())
        return fail(std::nullopt, "not logged in to Claude Code with a subscription");
    // The plan is read before the token, so that a login without a token can still report its
    // plan.
    std::optional<std::string> plan;
    if (oauth->is_object()) {
        if (auto type = oauth->find("subscriptionType"); type != oauth->end() && type->is_string()) {
            plan = first_char_upper(type->get_ref<const std::string&>());
        }
    }
    auto token = oauth->is_object() ? oauth->find("accessToken") : oauth->end();
    if (!oauth->is_object() || token == oauth->end() || !token->is_string())
        return fail(std::move(plan), "no access token in Claude login");
    Login out{std::move(plan), token->get<std::string>(), std::nullopt};
    // A missing or unreadable expiry is no failure: the login then counts as usable and the
    // endpoint decides.
    if (auto exp = oauth->find("expiresAt"); exp != oauth->end())
        if (auto at = support::json::read_i64(*exp)) out.expires_at = *at;
    return out;
}

// The error code keeps the check from throwing; a file that cannot be examined counts as absent.
std::optional<std::filesystem::path> Claude::detect(bool) const {
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    auto file = *dir / ".credentials.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    return file;
}

ProviderUsage Claude::fetch(const std::filesystem::path& login_file) const {
    ProviderUsage usage{"claude", "Claude", std::nullopt, {}, "live", std::nullopt, std::nullopt};
    // Returns a copy of the entry as filled so far, so a plan set before the failure stays in it.
    auto fail = [&](std::string error) {
        usage.error = std::move(error);
        return usage;
    };

    // Another program's file: a pipe or a device there must not hold the reader, nor a huge file fill the memory.
    auto text = support::fs::read_outside(login_file, kMaxLogin, support::fs::Links::Follow);
    if (!text) return fail(fmt::format("cannot read Claude login: {}", text.error().text()));

    auto login = read_login(*text);
    if (!login) {
        usage.plan = std::move(login.error().plan);
        return fail(std::move(login.error().error));
    }
    usage.plan = std::move(login->plan);
    // Both sides are Unix milliseconds. A login that ends this very moment already counts as
    // expired, which saves a request.
    if (login->expires_at && *login->expires_at <= bl_core::now_ms()) return fail("login_expired");

    support::http::Request request;
    request.method = "GET";
    request.url = endpoint_.base_url + "/api/oauth/usage";
    request.headers = {{"Authorization", "Bearer " + login->access_token},
                       {"anthropic-beta", "oauth-2025-04-20"},
                       {"User-Agent", "brimlatch/0.9.0"}};
    request.timeout = std::chrono::seconds(15);
    if (endpoint_.ca_file) request.ca_file = endpoint_.ca_file->string();
    support::http::Client client;
    auto reply = client.send(request);
    if (!reply) return fail("offline");
    // The same code as for an expiry found locally. These two statuses must be tested before the
    // general case below, which would otherwise swallow them; the service's back-off depends on
    // "rate_limited".
    if (reply->status == 401) return fail("login_expired");
    if (reply->status == 429) return fail("rate_limited");
    if (reply->status >= 400) return fail(fmt::format("usage request failed (HTTP {})", reply->status));
    auto body = support::json::parse(reply->body);
    if (!body) return fail(fmt::format("unexpected usage response: {}", body.error()));
    usage.windows = parse(*body);
    // Set only after a complete reply, so a failed fetch has no reading time.
    usage.as_of = bl_core::now_ms();
    return usage;
}

}  // namespace claude
}  // namespace bl_ai_usage
