/*
 * Tests the parsers on fixed text, then the sampler on fixture files and on the running system.
 * The fixture tests give exact figures, while the live ones compare with free and df and allow
 * some slack. The live tests need those commands and a readable proc file system.
 */
#include "bl_sysmon/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "support/temp_dir.hpp"

using namespace bl_sysmon;

TEST(CpuTimes, ParseAndUsage) {
    // The second line must not be counted: the total is 1000 from the first line alone.
    auto a = parse_cpu_times("cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    auto b = parse_cpu_times("cpu  150 0 150 850 50 0 0 0 0 0\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->total, 1000u);
    EXPECT_EQ(a->busy, 200u);
    // 100 busy ticks of 200: iowait counts as idle.
    EXPECT_DOUBLE_EQ(cpu_usage(*a, *b), 50.0);
    EXPECT_DOUBLE_EQ(cpu_usage(*a, *a), 0.0);
    // Counters that went backwards (a wrapped or reset counter) must not give a negative or huge figure.
    EXPECT_DOUBLE_EQ(cpu_usage(*b, *a), 0.0);
    // Here the total still grows, from 1000 to 2100, while busy falls from 200 to 100, so the busy
    // difference itself must stop at zero.
    auto busy_back = parse_cpu_times("cpu  50 0 50 2000 0 0 0 0\n");
    EXPECT_DOUBLE_EQ(cpu_usage(*a, *busy_back), 0.0);
    EXPECT_FALSE(parse_cpu_times("intr 1 2 3"));
    EXPECT_FALSE(parse_cpu_times("cpu 1 x 3 4"));
}

TEST(Meminfo, WithAndWithoutAvailable) {
    auto modern = parse_meminfo("MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n");
    EXPECT_EQ(modern.total, 1000u * 1024);
    EXPECT_EQ(modern.available, 600u * 1024);
    // Without MemAvailable the figure is 100 + 50 + 250 = 400 kB.
    auto old = parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
    EXPECT_EQ(old.available, 400u * 1024);
    auto empty = parse_meminfo("");
    EXPECT_EQ(empty.total, 0u);
}

TEST(Mounts, RealFileSystemsOnly) {
    auto disks = parse_disk_mounts(
        "proc /proc proc rw 0 0\n"
        "/dev/vda / ext4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "/dev/vdb /mnt/my\\040disk xfs rw 0 0\n"
        "overlay /var/lib/x overlay rw 0 0\n");
    // The virtual types are dropped, the order of the table is kept and \040 comes back as a
    // space.
    EXPECT_EQ(disks, (std::vector<std::string>{"/", "/mnt/my disk"}));
}

TEST(Sampler, FixtureFilesWithoutRootDisk) {
    support::TempDir dir;
    std::ofstream(dir / "stat") << "cpu  100 0 100 800 0 0 0 0\n";
    std::ofstream(dir / "meminfo") << "MemTotal: 8388608 kB\nMemAvailable: 5242880 kB\n";
    // An overlay root is not counted as a disk, so the sampler finds no root and the disk fields
    // keep their defaults.
    std::ofstream(dir / "mounts") << "overlay / overlay rw 0 0\n";
    // The zero interval removes the wait. The constructor takes its snapshot here, so the first
    // stat file must be complete by now.
    Sampler s({dir / "stat", dir / "meminfo", dir / "mounts"}, std::chrono::milliseconds(0));
    // Rewrites the same file in place, which the sampler's open descriptor sees at its next read.
    // Busy goes from 200 to 230 and the total from 1000 to 1100, hence 30%.
    std::ofstream(dir / "stat") << "cpu  130 0 100 870 0 0 0 0\n";
    auto load = s.sample();
    EXPECT_DOUBLE_EQ(load.cpu_percent, 30.0);
    EXPECT_EQ(load.ram_total, 8ull << 30);
    // 8388608 kB is 8 GiB and 5242880 kB is 5 GiB, which leaves 3 GiB used.
    EXPECT_EQ(load.ram_used, 3ull << 30);
    EXPECT_EQ(load.disk_mount, std::nullopt);
    EXPECT_EQ(load.disk_total, 0u);
    EXPECT_EQ(load.disk_used, 0u);
}

// The default interval is 200 ms, and the constructor has already started it, so both samples
// wait.
TEST(Sampler, BackToBackSamplesAreSpacedByTheMinimumInterval) {
    Sampler s;
    auto start = std::chrono::steady_clock::now();
    s.sample();
    s.sample();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

namespace {

// Returns the unsigned numbers on the command's output lines that start with first_word. The word
// itself is cut off first, so digits in it are not collected.
std::vector<std::uint64_t> numbers_of_line(const char* command, const char* first_word) {
    FILE* p = popen(command, "r");
    char line[512];
    std::vector<std::uint64_t> out;
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string_view l(line);
        if (!l.starts_with(first_word)) continue;
        std::string rest(l.substr(std::string_view(first_word).size()));
        char* cur = rest.data();
        while (*cur != '\0') {
            char* end = nullptr;
            auto v = std::strtoull(cur, &end, 10);
            // No number starts here, so one character is skipped; without that step the loop would
            // never end.
            if (end == cur) {
                ++cur;
                continue;
            }
            out.push_back(v);
            cur = end;
        }
    }
    pclose(p);
    return out;
}

}  // namespace

TEST(Sampler, AgreesWithFreeAndDf) {
    Sampler s;
    // Memory moves while other programs run, so the sample must lie between what free says just before and
    // just after it, give or take the usual slack.
    auto before = numbers_of_line("free -b", "Mem:");  // total used free shared buff/cache available
    auto load = s.sample();
    auto mem = numbers_of_line("free -b", "Mem:");
    ASSERT_GE(before.size(), 6u);
    ASSERT_GE(mem.size(), 6u);
    EXPECT_EQ(load.ram_total, mem[0]);
    // Used is total minus available, columns 0 and 5, because the sampler counts it that way;
    // free's own used column may differ.
    const double used_before = static_cast<double>(before[0] - before[5]);
    const double used_after = static_cast<double>(mem[0] - mem[5]);
    const double slack = 256.0 * 1024 * 1024;
    EXPECT_GE(static_cast<double>(load.ram_used), std::min(used_before, used_after) - slack);
    EXPECT_LE(static_cast<double>(load.ram_used), std::max(used_before, used_after) + slack);
    EXPECT_GT(load.cpu_cores, 0u);
    EXPECT_GE(load.cpu_percent, 0.0);
    EXPECT_LE(load.cpu_percent, 100.0);

    // tail drops the header line. With the leading "/" cut off, only size and avail remain, which
    // is why two numbers are expected.
    auto df = numbers_of_line("df -B1 --output=target,size,avail / | tail -n 1", "/");
    // In a container the root is often an overlay, which the sampler leaves out, so there is
    // nothing to compare with df.
    if (!load.disk_mount) GTEST_SKIP() << "the root file system is not a disk here";
    ASSERT_EQ(df.size(), 2u);
    EXPECT_EQ(load.disk_total, df[0]);
    // Other programs may write between the sample and df, so used space may differ by up to 64
    // MiB, while the total must match exactly.
    EXPECT_NEAR(static_cast<double>(load.disk_used), static_cast<double>(df[0] - df[1]), 64.0 * 1024 * 1024);
}
