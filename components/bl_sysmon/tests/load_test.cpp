/*
 * Checks how load figures are turned into titles, percentages and JSON, and how the metric
 * switches are read back. The title and switch tests run tables of cases and print the expected
 * text or the input when one fails. No system state is read: each Load is filled by hand.
 */
#include "bl_sysmon/load.hpp"

#include <gtest/gtest.h>

using bl_sysmon::Load;
using bl_sysmon::Metric;
using bl_sysmon::Shown;

namespace {
const std::array<std::string, 3> labels = {"CPU", "RAM", "Disk"};
constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
}  // namespace

TEST(Title, Table) {
    struct Case {
        double cpu;
        std::uint64_t ram_used, ram_total, disk_used, disk_total;
        Shown shown;
        const char* expect;
    };
    // The rows cover rounding and padding: 7.4 becomes a padded 7, 616 of 1000 is 61.6 and becomes
    // 62, 9.5 rounds up to an unpadded 10 and 9.49 down to a padded 9. A zero total shows the
    // dash, and a default Shown gives an empty title.
    const Case cases[] = {
        {7.4, 616, 1000, 0, 0, {true, true, true}, "CPU \u20077%  RAM 62%  Disk \u2013"},
        {7.4, 616, 1000, 0, 0, {}, ""},
        {7.4, 616, 1000, 0, 0, {false, true, false}, "RAM 62%"},
        {9.5, 0, 0, 0, 0, {true, false, false}, "CPU 10%"},
        {9.49, 0, 0, 0, 0, {true, false, false}, "CPU \u20079%"},
        {100, 0, 0, 5, 10, {true, false, true}, "CPU 100%  Disk 50%"},
        {0, 0, 0, 0, 0, {true, true, false}, "CPU \u20070%  RAM \u2013"},
    };
    for (const auto& c : cases) {
        Load load;
        load.cpu_percent = c.cpu;
        load.ram_used = c.ram_used;
        load.ram_total = c.ram_total;
        load.disk_used = c.disk_used;
        load.disk_total = c.disk_total;
        EXPECT_EQ(bl_sysmon::title(load, c.shown, labels), c.expect) << c.expect;
    }
}

TEST(LoadGet, PercentagesAndMissingTotals) {
    Load load;
    load.ram_used = 3 * GiB;
    load.ram_total = 8 * GiB;
    // 3 / 8 is exactly 37.5, so no rounding blurs the comparison.
    EXPECT_DOUBLE_EQ(*load.get(Metric::Ram), 37.5);
    EXPECT_EQ(load.get(Metric::Disk), std::nullopt);
    // An idle CPU is a real 0, unlike a metric without a total, which has no value.
    EXPECT_DOUBLE_EQ(*load.get(Metric::Cpu), 0.0);
    load.ram_total = 0;
    EXPECT_EQ(load.get(Metric::Ram), std::nullopt);
}

// The dumped text is compared as a whole, so reordering the assignments in to_json fails here too.
TEST(LoadJson, KeysInFieldOrder) {
    Load load;
    load.disk_mount = "/";
    EXPECT_EQ(support::json::dump(load.to_json()),
              R"({"cpuPercent":0.0,"cpuCores":0,"ramUsed":0,"ramTotal":0,"diskUsed":0,"diskTotal":0,"diskMount":"/"})");
}

TEST(ShownJson, ObjectsAndArrays) {
    struct Case {
        const char* text;
        std::optional<Shown> expect;
    };
    // An expected nullopt means the read must fail: numbers are not taken as booleans, a fourth
    // element is too many and a bare string is neither form. Short arrays and missing keys leave
    // the rest false.
    const Case cases[] = {
        {R"({"ram":true})", Shown{false, true, false}},
        {R"({"cpu":true,"other":5})", Shown{true, false, false}},
        {"[true]", Shown{true, false, false}},
        {"[false,false,true]", Shown{false, false, true}},
        {"[]", Shown{}},
        {R"({"cpu":1})", std::nullopt},
        {"[true,true,true,true]", std::nullopt},
        {"[1]", std::nullopt},
        {"\"cpu\"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = Shown::from_json(*support::json::parse(c.text));
        EXPECT_EQ(r.has_value(), c.expect.has_value()) << c.text;
        if (r && c.expect) {
            EXPECT_EQ(*r, *c.expect) << c.text;
        }
    }
    // The error for a wrong type must name the expected struct.
    EXPECT_NE(Shown::from_json(*support::json::parse("7")).error().find("struct Shown"), std::string::npos);
    EXPECT_EQ(support::json::dump(Shown{true, false, true}.to_json()), R"({"cpu":true,"ram":false,"disk":true})");
}
