/*
 * Checks how Codex usage is read from session logs on disk, how a key is found inside nested JSON,
 * and how the Codex folder is chosen from the environment. The fetch tests write logs with chosen
 * modification times into a temporary folder, run fetch on it and compare the whole entry as one
 * rendered line. The modification time decides which file is read first, and within a file the
 * last usable line counts. The find_key tests work on JSON values in memory.
 */
#include "bl_ai_usage/codex.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace bl_ai_usage;
using support::json::parse;

namespace {

constexpr std::int64_t kTen = 1749722400000;  // 2025-06-12T10:00:00Z
constexpr std::int64_t kMtime = 1749000000000;

// One session log line with the given rate limits.
std::string event(std::string_view limits, std::string_view timestamp = "\"2025-06-12T10:00:00Z\"") {
    return fmt::format(R"({{"timestamp":{},"type":"event_msg","rate_limits":{}}})", timestamp, limits) + "\n";
}

struct File {
    std::string path;
    std::string bytes;
    std::int64_t mtime = kMtime;
};

// Twenty newer files hold no rate limits and the single oldest one does. A reader that opened a
// 21st file would report a five-hour window instead of no_data.
std::vector<File> twenty_one() {
    std::vector<File> files;
    for (int i = 1; i <= 20; ++i)
        files.push_back({fmt::format("2025/06/{:02}/s.jsonl", i), "{\"type\":\"message\"}\n", kMtime + i});
    files.push_back({"2025/05/01/old.jsonl", event(R"({"primary":{"window_minutes":300}})"), kMtime});
    return files;
}

// A log whose last 512 KiB begin at the given offset into its one rate-limit line.
std::string cut_at(std::size_t offset) {
    std::string line = event(R"({"primary":{"window_minutes":300,"used_percent":9}})");
    // The 9 is the wrapping of the filler line: six characters before the filler and three after
    // it, newline included. The file is thus 524288 + offset bytes long. With offset 5 the window
    // starts five bytes into the rate-limit line; with 0 it starts exactly on its first byte.
    std::size_t filler = 524288 + offset - line.size() - 9;
    return line + "{\"x\":\"" + std::string(filler, 'a') + "\"}\n";
}

}  // namespace

TEST(CodexFetch, SessionLogTable) {
    const std::string five = R"({"primary":{"window_minutes":300,"used_percent":50}})";
    struct Case {
        const char* name;
        std::vector<File> files;
        std::string expect;
    };
    // Only names ending in .jsonl count as logs. A window's hours are whole, so 90 minutes reads
    // as 1 h, and both 43200 and 44640 minutes (30 and 31 days) are monthly. resets_at is in
    // seconds: -1 becomes -1000 ms. resets_in_seconds is added to the line's time, or to the
    // file's time when the line has no usable one: 10:00 plus 3600 s gives 1749726000000.
    const Case cases[] = {
        {"no session logs", {{"notes.txt", event(five)}, {"a.jsonl.bak", event(five)}}, "error=no_data;"},
        {"only the newest 20 are read", twenty_one(), "error=no_data;"},
        {"a line cut by the 512 KiB window is skipped", {{"s.jsonl", cut_at(5)}}, "error=no_data;"},
        {"an uncut line just inside the window", {{"s.jsonl", cut_at(0)}}, "asOf=1749722400000;five_hour(5h)=9;"},
        {"nested in the payload, resets relative to the line's time",
         {{"s.jsonl",
           R"({"timestamp":"2025-06-12T10:00:00Z","payload":{"type":"token_count","rate_limits":{"plan_type":"plus",)"
           R"("primary":{"used_percent":12.5,"window_minutes":300,"resets_in_seconds":3600},)"
           R"("secondary":{"used_percent":40,"window_minutes":10080,"resets_at":1749800000}}}})"
           "\n"}},
         "plan=plus;asOf=1749722400000;five_hour(5h)=12.5@1749726000000;weekly(weekly)=40@1749800000000;"},
        {"window lengths in whole hours",
         {{"s.jsonl", event(R"({"primary":{"window_minutes":60},"secondary":{"window_minutes":90}})")}},
         "asOf=1749722400000;window(1 h);window(1 h);"},
        {"missing, fractional and negative lengths count as 0",
         {{"s.jsonl",
           event(R"({"primary":{"used_percent":1},"secondary":{"window_minutes":300.5}})") +
               event(R"({"primary":{"window_minutes":-120},"secondary":{"window_minutes":18446744073709551616}})")}},
         "asOf=1749722400000;window(0 h);window(0 h);"},
        {"monthly windows",
         {{"s.jsonl", event(R"({"primary":{"window_minutes":43200},"secondary":{"window_minutes":44640}})")}},
         "asOf=1749722400000;monthly(monthly);monthly(monthly);"},
        {"no timestamp: the file's time, and resets count from it",
         {{"s.jsonl",
           R"({"rate_limits":{"primary":{"window_minutes":300,"resets_in_seconds":60}}})"
           "\n",
           kMtime}},
         fmt::format("asOf={};five_hour(5h)@{};", kMtime, kMtime + 60000)},
        {"a timestamp that is no date: the file's time",
         {{"s.jsonl", event(R"({})", "\"yesterday\""), kMtime}},
         fmt::format("asOf={};", kMtime)},
        {"credits with a balance as text",
         {{"s.jsonl", event(R"({"credits":{"has_credits":true,"balance":"12.5"}})")}},
         "asOf=1749722400000;extra(credits)[12.50];"},
        {"a balance rounds its exact value, halves to even",
         {{"s.jsonl", event(R"({"credits":{"has_credits":true,"balance":12.125}})") +
                          event(R"({"credits":{"has_credits":true,"balance":"+1e3"}})")}},
         "asOf=1749722400000;extra(credits)[1000.00];"},
        {"a balance that is no number, credits not the boolean true",
         {{"a.jsonl", event(R"({"credits":{"has_credits":true,"balance":"12,5"}})"), kMtime + 1},
          {"b.jsonl", event(R"({"credits":{"has_credits":"true","balance":3}})"), kMtime}},
         "asOf=1749722400000;extra(credits);"},
        {"reset times that overflow are absent",
         {{"s.jsonl", event(R"({"primary":{"window_minutes":300,"resets_at":9223372036854775807},)"
                            R"("secondary":{"window_minutes":300,"resets_in_seconds":9223372036854775807}})")}},
         "asOf=1749722400000;five_hour(5h);five_hour(5h);"},
        {"a fractional resets_at falls back to resets_in_seconds",
         {{"s.jsonl", event(R"({"primary":{"window_minutes":300,"resets_at":1.5,"resets_in_seconds":10},)"
                            R"("secondary":{"window_minutes":300,"resets_at":-1}})")}},
         "asOf=1749722400000;five_hour(5h)@1749722410000;five_hour(5h)@-1000;"},
        {"the newest file's last usable line wins",
         {{"old.jsonl", event(R"({"plan_type":"old"})"), kMtime},
          {"new.jsonl",
           event(R"({"plan_type":"first"})") + event(R"({"plan_type":"last"})") +
               R"({"rate_limits":null})"
               "\n"
               R"({"rate_limits":[1]})"
               "\n"
               R"({"rate_limits":{"plan_type":)"
               "\n",
           kMtime + 1}},
         "plan=last;asOf=1749722400000;"},
        {"the marker needs its quotes",
         {{"s.jsonl", event(R"({"plan_type":"quoted"})") + R"({"x":"rate_limits","rate_limits_v2":{}})"
                                                           "\n"}},
         "plan=quoted;asOf=1749722400000;"},
        {"CRLF line ends and broken UTF-8 in a value",
         {{"s.jsonl", "{\"timestamp\":\"2025-06-12T10:00:00Z\",\"rate_limits\":{\"plan_type\":\"pl\xFFus\"}}\r\n"}},
         "plan=pl\xEF\xBF\xBDus;asOf=1749722400000;"},
        {"folders are listed down to four levels below",
         {{"a/b/c/d/deep.jsonl", event(R"({"plan_type":"level4"})"), kMtime},
          {"a/b/c/d/e/deeper.jsonl", event(R"({"plan_type":"level5"})"), kMtime + 1}},
         "plan=level4;asOf=1749722400000;"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, since a log left by an earlier case could be the newest
        // one and answer for this case.
        support::TempDir dir;
        for (const auto& f : c.files) fixtures::write(dir / f.path, f.bytes, f.mtime);
        EXPECT_EQ(fixtures::render(codex::Codex().fetch(dir.path())), c.expect) << c.name;
    }
}

TEST(CodexFetch, PassesOverWhatIsNoRegularFile) {
    support::TempDir dir;
    // This is the only real log here and the oldest by its set time, so it is reported only if the
    // entries below are passed over.
    fixtures::write(dir / "s.jsonl", event(R"({"plan_type":"plain"})"), kMtime);
    // Newer, but a pipe would block the reader and the device would never end.
    ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.jsonl");
    // The directory sits at the deepest level that is still listed, and its name ends like a
    // log's.
    std::filesystem::create_directories(dir / "a/b/c/d/dir.jsonl");
    auto later = kMtime + 1000;
    // The link is not in this list because last_write_time follows links and would try to change
    // the time of /dev/zero itself.
    for (const char* name : {"pipe.jsonl", "a/b/c/d/dir.jsonl"}) fixtures::set_mtime(dir / name, later);
    EXPECT_EQ(fixtures::render(codex::Codex().fetch(dir.path())), "plan=plain;asOf=1749722400000;");
}

TEST(CodexFetch, FollowsLinkedFolders) {
    support::TempDir dir;
    // The log lies beside the sessions folder, not in it. Since fetch gets only "sessions", the
    // link is the one way to reach it.
    fixtures::write(dir / "elsewhere/2025/s.jsonl", event(R"({"plan_type":"linked"})"));
    std::filesystem::create_directories(dir / "sessions");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "sessions/link");
    EXPECT_EQ(fixtures::render(codex::Codex().fetch(dir / "sessions")), "plan=linked;asOf=1749722400000;");
}

TEST(CodexFetch, DeeplyNestedLineIsPassedOver) {
    support::TempDir dir;
    // 250,000 arrays deep, with the limits in a member after the deep one: refused by the JSON reader
    // rather than walked, so the line before it is the one used.
    const std::size_t depth = 250000;
    std::string deep = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') +
                       R"(,"z":{"rate_limits":{"plan_type":"deep"}}})"
                       "\n";
    // The deep line has to fit the 512 KiB window, or it would be skipped as a cut line and its
    // depth would not be tested. The brackets alone take 500,000 of the 524,288 bytes.
    ASSERT_LT(deep.size(), 524288u);
    // The deep line comes last, so it is the first candidate; "shallow" shows that the reader went
    // on to the line before.
    fixtures::write(dir / "s.jsonl", event(R"({"plan_type":"shallow"})") + deep, kMtime);
    EXPECT_EQ(fixtures::render(codex::Codex().fetch(dir.path())), "plan=shallow;asOf=1749722400000;");
}

TEST(CodexFindKey, WalksDeepValuesWithoutRecursion) {
    support::json::Json value = support::json::Json::array();
    // Each round wraps the value in one more array. Moving it in and out avoids copying the whole
    // nest 250,000 times.
    for (int i = 0; i < 250000; ++i) {
        support::json::Json outer = support::json::Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    // The deep member is added last: growing an object of ordered keys copies the members already in it.
    support::json::Json top;
    top["z"]["k"] = 7;
    top["a"] = std::move(value);
    // "a" sorts before "z", so the search has to get through the deep member before it reaches the
    // key. One call per level would need 250,000 stack frames.
    const auto* found = codex::find_key(top, "k");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 7);
}

TEST(CodexFindKey, DepthFirstInKeyOrder) {
    struct Case {
        const char* json;
        std::optional<int> found;
    };
    // Members are visited by sorted name, not in document order: with "b" written before "a", the
    // 2 under "a" is found. A branch is searched to its end before the next one, so the 1 nested
    // in the first array element beats the 2 in the second. The text "k" as a value is not a
    // match, only a member name is.
    const Case cases[] = {
        {R"({"b":{"k":1},"a":{"k":2}})", 2},        {R"({"x":{"k":1},"k":3})", 3},
        {R"([{"j":[{"k":1}]},{"k":2}])", 1},        {R"({"a":{"b":{"c":{"k":4}}},"b":{"k":5}})", 4},
        {R"({"a":[1,"k",{"j":0}]})", std::nullopt}, {R"("k")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = *parse(c.json);
        const auto* found = codex::find_key(value, "k");
        // A wrong null answer has to end the test here, because the pointer is dereferenced below.
        ASSERT_EQ(found != nullptr, c.found.has_value()) << c.json;
        if (found) {
            EXPECT_EQ(*found, *c.found) << c.json;
        }
    }
}

TEST(CodexHome, FolderChoice) {
    // CODEX_HOME and HOME are set more than once below. The guard undoes its changes in reverse
    // order, so the values from before the test are the last ones put back.
    fixtures::ScopedEnv env;
    env.set("CODEX_HOME", "/opt/codex");
    EXPECT_EQ(codex::home_dir(), std::filesystem::path("/opt/codex"));
    // CODEX_HOME is used as it stands, while a home folder gets "/.codex" appended. USERPROFILE is
    // consulted because HOME is unset.
    env.set("CODEX_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", "/users/u");
    EXPECT_EQ(codex::home_dir(), std::filesystem::path("/users/u/.codex"));
    // An empty HOME is not the same as an unset one: it gives no folder at all, although
    // USERPROFILE is still set.
    env.set("HOME", "");
    EXPECT_EQ(codex::home_dir(), std::nullopt);
}
