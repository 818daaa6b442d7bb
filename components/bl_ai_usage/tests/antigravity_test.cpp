/*
 * Tests the Antigravity log reader on temporary log folders. Each table case writes its files,
 * fetches the folder and compares one rendered text: the time of the quota error that counts and
 * the quota mark, or an error. Further tests cover entries that are no regular files, finding the
 * tool's folder and the offset from UTC. The fixture fixes the time zone, because log lines carry
 * local time while the expected values are Unix milliseconds.
 */
#include "bl_ai_usage/antigravity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace bl_ai_usage;

namespace {

// Local time two hours east of UTC, so that a line's clock time and its Unix time differ.
class AntigravityTest : public testing::Test {
protected:
    // POSIX counts TZ offsets westward, so the minus sign means ahead of UTC: 14:03:22 on 12 June
    // 2025 is 12:03:22 UTC, or 1749729802 seconds.
    void SetUp() override { env_.set("TZ", "XXX-2"); }
    fixtures::ScopedEnv env_;
};

// Starts with a blank and ends the line, so a case only puts a letter, date and time in front, and
// lines can be joined.
const std::string kQuota = " 1 api.go:88] request failed: RESOURCE_EXHAUSTED: quota\n";
const std::string kHit = "quota_hit(quota reached);";

std::string read_logs(const std::map<std::string, std::string>& files) {
    support::TempDir dir;
    // Made for an empty map too, so that case reads an empty folder, not a missing one.
    std::filesystem::create_directories(dir / "log");
    for (const auto& [name, bytes] : files) fixtures::write(dir / "log" / name, bytes);
    return fixtures::render(antigravity::Antigravity().fetch(dir / "log"));
}

}  // namespace

TEST_F(AntigravityTest, LogFolderTable) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string expect;
    };
    // The year comes from the file name, the rest from the line: cli-2024-01-01.log with W0101
    // 00:00:01 gives 22:00:01 UTC on 31 December 2023. When a file's last quota line has no full
    // time, as with 10:00, the file is left altogether and its earlier good line is not used.
    const Case cases[] = {
        {"the greater name is read first",
         {{"cli-2025-06-11.log", "E0611 09:00:00.000001" + kQuota},
          {"cli-2025-06-12.log", "E0612 14:03:22.123456" + kQuota}},
         "asOf=1749729802000;" + kHit},
        {"names without a year, or not logs, are passed over",
         {{"cli-x.log", "E0612 14:03:22" + kQuota},
          {"notes.log", "E0612 14:03:22" + kQuota},
          {"cli-2026.txt", "E0612 14:03:22" + kQuota},
          {".log", "E0612 14:03:22" + kQuota},
          {"cli-2024-01-01.log", "W0101 00:00:01" + kQuota}},
         "asOf=1704060001000;" + kHit},
        {"an unreadable last quota line sends the search to the older file",
         {{"cli-2025-06-12.log", "E0612 10:00:00" + kQuota + "E0612 10:00" + kQuota},
          {"cli-2025-06-11.log", "E0611 09:00:00" + kQuota}},
         "asOf=1749625200000;" + kHit},
        {"the last quota line counts, not the last line",
         {{"cli-2025-06-12.log", "E0612 08:00:00" + kQuota + "E0612 09:00:00" + kQuota + "I0612 23:00:00 fine\n"}},
         "asOf=1749711600000;" + kHit},
        {"no quota error anywhere", {{"cli-2025-06-12.log", "I0612 10:00:00 started\n"}}, "error=no_percent;"},
        {"a file that is not UTF-8 is passed over",
         {{"cli-2025-06-12.log", "E0612 14:03:22" + kQuota + "I0612 \xC3(\n"},
          {"cli-2025-06-11.log", "E0611 09:00:00" + kQuota}},
         "asOf=1749625200000;" + kHit},
        {"a sign and one digit, blanks before the time, a fraction and more pieces, CRLF",
         {{"cli-2025-x.log", "E+6+1   10:00:00.5.7 RESOURCE_EXHAUSTED\r\n"}},
         "asOf=1748764800000;" + kHit},
        {"Unicode white space ends the time",
         {{"cli-2025-06-12.log", "E0612 23:59:59\xE3\x80\x80RESOURCE_EXHAUSTED\n"}},
         "asOf=1749765599000;" + kHit},
        {"month and day must be numbers, the date at least four bytes",
         {{"cli-2025-06-12.log", "E06x2 10:00:00" + kQuota},
          {"cli-2025-06-11.log", "E061 10:00:00" + kQuota},
          {"cli-2025-06-10.log", "E\xC3\xA9\xC3\xA9 10:00:00" + kQuota}},
         "error=no_percent;"},
        {"an hour count that overflows leaves the time out",
         {{"cli-2025-06-12.log", "E0612 9223372036854775807:00:00" + kQuota}},
         kHit},
        {"an empty log folder", {}, "error=no_percent;"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_logs(c.files), c.expect) << c.name;
}

TEST_F(AntigravityTest, LargeLogsAreReadPieceByPiece) {
    // Longer than one 64 KiB piece by itself.
    const std::string pad(70000, 'x');
    struct Case {
        const char* name;
        std::string log;
        std::string expect;
    };
    // The marker starts at byte 65531, so its first five bytes end the first piece; the two-byte
    // character has its first byte at 65535. Hours of 2^64 are no readable number and make the
    // line unusable, whereas 9223372036854775807 in the table above still parses and only the time
    // is left out.
    const Case cases[] = {
        // Reading goes in 64 KiB pieces: the marker and a character each straddle the first boundary.
        {"a marker across pieces", "E0612 14:03:22 " + std::string(65536 - 20, 'x') + "RESOURCE_EXHAUSTED\n",
         "asOf=1749729802000;" + kHit},
        {"a character across pieces", std::string(65535, 'x') + "\xC3\xA9\nE0612 14:03:22" + kQuota,
         "asOf=1749729802000;" + kHit},
        {"a long line keeps its time", "E0612 14:03:22 " + pad + kQuota, "asOf=1749729802000;" + kHit},
        {"a character broken at the very end", "E0612 14:03:22" + kQuota + "\xC3", "error=no_percent;"},
        // However far into the line the date ends and the time begins, the whole line dates it.
        {"blanks before the time", "E0612" + std::string(5000, ' ') + "14:03:22" + kQuota,
         "asOf=1749729802000;" + kHit},
        {"a long date", "E0612" + std::string(5000, 'x') + " 14:03:22" + kQuota, "asOf=1749729802000;" + kHit},
        {"zeros before the hours", "E0612 " + std::string(5000, '0') + "14:03:22" + kQuota,
         "asOf=1749729802000;" + kHit},
        {"a long fraction", "E0612 14:03:22." + std::string(5000, '7') + kQuota, "asOf=1749729802000;" + kHit},
        {"a time across pieces", "E0612" + std::string(65530, ' ') + "14:03:22" + kQuota, "asOf=1749729802000;" + kHit},
        {"hours past 64 bits", "E0612 18446744073709551616:03:22" + kQuota, "error=no_percent;"},
        {"a date that never ends", "E0612" + std::string(70000, 'x') + "RESOURCE_EXHAUSTED\n", "error=no_percent;"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_logs({{"cli-2025-06-12.log", c.log}}), c.expect) << c.name;
}

TEST_F(AntigravityTest, PassesOverWhatIsNoRegularFile) {
    support::TempDir dir;
    fixtures::write(dir / "log/cli-2025-06-11.log", "E0611 09:00:00" + kQuota);
    // This name and the next two sort above the one regular file, so they would be read first if
    // they were not passed over. A plain open of a pipe waits for a writer, and /dev/zero never
    // ends.
    ASSERT_EQ(::mkfifo((dir / "log/cli-2025-06-12.log").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "log/cli-2025-06-13.log");
    std::filesystem::create_symlink("/dev/zero", dir / "log/cli-2025-06-14.log");
    EXPECT_EQ(fixtures::render(antigravity::Antigravity().fetch(dir / "log")), "asOf=1749625200000;" + kHit);
}

TEST_F(AntigravityTest, DetectsTheToolFolderEvenWithoutLogs) {
    support::TempDir home;
    env_.set("HOME", home.path().string());
    antigravity::Antigravity reader;
    EXPECT_EQ(reader.detect(), std::nullopt);
    std::filesystem::create_directories(home / ".gemini/antigravity-cli");
    auto logs = reader.detect();
    // The log folder does not exist yet: detect goes by its parent, and fetch treats a missing
    // folder like one without quota errors.
    ASSERT_EQ(logs, home / ".gemini/antigravity-cli/log");
    EXPECT_EQ(fixtures::render(reader.fetch(*logs)), "error=no_percent;");
}

TEST_F(AntigravityTest, LocalOffsetFollowsTz) {
    EXPECT_EQ(antigravity::local_offset_ms(), 7200000);
    // Changed in mid-test, so an offset kept from the first call would fail here. Five hours west
    // is -5 * 3600000.
    env_.set("TZ", "XXX+5");
    EXPECT_EQ(antigravity::local_offset_ms(), -18000000);
}
