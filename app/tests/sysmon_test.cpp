// The system monitor: the bars of its icon, the texts of its menu, what a refresh hands the tray, the service on
// a clock of the test's own, its thread and its commands, and the icon on the real indicator, read and clicked
// over dbusmenu through a watcher of ours.
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <locale>

#include <gtest/gtest.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/events.hpp"
#include "brimlatch_lib/services/ai_usage.hpp"
#include "brimlatch_lib/services/sysmon.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/tray/tray.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "command_harness.hpp"
#include "counting_tray.hpp"
#include "framework/testing.hpp"
#include "framework/tray.hpp"
#include "framework/tray_watcher.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brimlatch_lib;
using namespace brimlatch_lib::services::sysmon;
using brimlatch_lib::testing::render_menu;
using framework::testing::MenuEntry;
using framework::testing::pump_until;
using support::json::Json;

// Unsigned and 64 bits wide, so that sizes of hundreds of GiB can be multiplied below without
// overflow.
constexpr std::uint64_t kGiB = 1ull << 30;

// The picture is stored row by row with four bytes a pixel. Pixel (25,6) starts at (6 * 64 + 25) *
// 4 = 1636. Nothing is checked here, so the caller has to verify the size first.
std::string rgba_at(const std::vector<std::uint8_t>& pixels, int x, int y) {
    const auto* p = &pixels[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
    return fmt::format("{},{},{},{}", p[0], p[1], p[2], p[3]);
}

// Outside the bars the picture is fully transparent; the unfilled part of a bar is a faint white,
// so an empty bar can still be seen.
const char* const kClear = "0,0,0,0";
const char* const kTrackPx = "255,255,255,70";
// The fill takes its colour from the level: green below 60 %, amber from 60 %, red from 85 %.
const char* const kGreenPx = "34,197,94,255";
const char* const kAmberPx = "245,158,11,255";
const char* const kRedPx = "239,68,68,255";

// Bars are 14 pixels wide with gaps of 6, centred in 64 columns. Three take 3 * 14 + 2 * 6 = 54
// and start at column 5, two take 34 and start at 15, one starts at 25. They span rows 6 to 57, 52
// in all, and fill from the bottom, so 28 filled rows at 50 % begin at row 30.
TEST(SysmonIcon, PixelTable) {
    using Values = std::vector<std::optional<double>>;
    struct Case {
        const char* what;
        Values values;
        int x, y;
        const char* rgba;
    };
    const Case cases[] = {
        {"3 %: first column, top of the track", {3}, 25, 6, kTrackPx},
        {"3 %: last column above the fill", {3}, 38, 53, kTrackPx},
        {"3 %: one step of fill", {3}, 25, 54, kGreenPx},
        {"3 %: fill to the bottom row", {3}, 38, 57, kGreenPx},
        {"3 %: column before the bar", {3}, 24, 30, kClear},
        {"3 %: column after the bar", {3}, 39, 30, kClear},
        {"3 %: row above the bar", {3}, 30, 5, kClear},
        {"3 %: row below the bar", {3}, 30, 58, kClear},
        {"three bars: first", {10, 10, 10}, 5, 6, kTrackPx},
        {"three bars: before the first", {10, 10, 10}, 4, 6, kClear},
        {"three bars: second", {10, 10, 10}, 25, 6, kTrackPx},
        {"three bars: gap", {10, 10, 10}, 19, 6, kClear},
        {"three bars: third", {10, 10, 10}, 45, 6, kTrackPx},
        {"three bars: end of the third", {10, 10, 10}, 58, 6, kTrackPx},
        {"three bars: after the third", {10, 10, 10}, 59, 6, kClear},
        {"two bars: first", {10, 10}, 15, 6, kTrackPx},
        {"two bars: before the first", {10, 10}, 14, 6, kClear},
        {"two bars: second", {10, 10}, 35, 6, kTrackPx},
        {"two bars: gap", {10, 10}, 34, 6, kClear},
        {"50 %: top of the fill", {50}, 30, 30, kGreenPx},
        {"50 %: above the fill", {50}, 30, 29, kTrackPx},
        {"100 %: full", {100}, 30, 6, kRedPx},
        {"150 %: as full", {150}, 30, 6, kRedPx},
        {"59.9 %: green", {59.9}, 30, 57, kGreenPx},
        {"60 %: amber", {60}, 30, 57, kAmberPx},
        {"84.9 %: amber", {84.9}, 30, 57, kAmberPx},
        {"85 %: red", {85}, 30, 57, kRedPx},
        {"0 %: track only", {0}, 30, 57, kTrackPx},
        {"no value: track only", {std::nullopt}, 30, 57, kTrackPx},
        {"second bar without value", {90, std::nullopt}, 35, 57, kTrackPx},
        {"first bar of two, red", {90, std::nullopt}, 15, 57, kRedPx},
    };
    for (const auto& c : cases) {
        auto pixels = icon(c.values);
        // Fatal, because rgba_at would otherwise read past the end of a picture that is too small.
        ASSERT_EQ(pixels.size(), 64u * 64 * 4);
        EXPECT_EQ(rgba_at(pixels, c.x, c.y), c.rgba) << c.what << " at (" << c.x << "," << c.y << ")";
    }
}

TEST(SysmonIcon, BarsTable) {
    // A Bar is the number of filled rows and the level. The fill goes in steps of four rows: 84.9
    // % of 52 is 44.1 and gives 44, 59.9 % is 31.1 and gives 32, and any value above zero gets at
    // least one step. Values are held between 0 and 100. No value has level 0, while a true zero
    // has level 1 with nothing filled.
    const std::pair<std::optional<double>, Bar> cases[] = {
        {std::nullopt, {0, 0}}, {0, {0, 1}},   {-3, {0, 1}},    {3, {4, 1}},   {0.1, {4, 1}},  {50, {28, 1}},
        {59.9, {32, 1}},        {60, {32, 2}}, {84.9, {44, 2}}, {85, {44, 3}}, {100, {52, 3}}, {250, {52, 3}},
    };
    for (const auto& [value, bar] : cases) {
        EXPECT_EQ(bar_of(value), bar) << (value ? fmt::format("{}", *value) : "none");
    }
}

// Sizes are in bytes, and no mount means there is no disk to report. The eight cores are fixed,
// which the "8 cores" texts rely on.
Load load_of(double cpu, std::uint64_t ram_used, std::uint64_t ram_total, std::uint64_t disk_used,
             std::uint64_t disk_total, std::optional<std::string> mount) {
    Load l;
    l.cpu_percent = cpu;
    l.cpu_cores = 8;
    l.ram_used = ram_used;
    l.ram_total = ram_total;
    l.disk_used = disk_used;
    l.disk_total = disk_total;
    l.disk_mount = std::move(mount);
    return l;
}

// 5.3 of 15.5 GiB of memory, 120.4 of 467.9 GiB on "/".
Load usual(double cpu) {
    // Multiplied before dividing, because 53 / 10 on its own would give 5 and lose the tenths.
    // What the division drops is less than a byte and does not show at one decimal place.
    return load_of(cpu, 53 * kGiB / 10, 155 * kGiB / 10, 1204 * kGiB / 10, 4679 * kGiB / 10, "/");
}

// Throws instead of using ASSERT_TRUE, which works only in functions that return void; the
// fixtures also call it from their constructors.
std::unique_ptr<bl_core::Db> open_db(const std::filesystem::path& dir) {
    // Static, so the module outlives every database opened with it.
    static const bl_clipboard::ClipboardModule clipboard;
    const bl_core::Module* const modules[] = {&clipboard};
    auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
}

// Writes numbers with a decimal comma, as a German locale would.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    // The separator is changed as well as the decimal point, so a text that follows the locale
    // could not pass by having no fraction.
    char do_thousands_sep() const override { return '.'; }
    // One character with the value 3, not the digit: groups of three, so 1204 would come out as
    // 1.204.
    std::string do_grouping() const override { return "\3"; }
};

TEST(SysmonTexts, LinesAndDetails) {
    // No mount and no size: the texts then show a dash in place of figures.
    const Load no_disk = load_of(7, 53 * kGiB / 10, 155 * kGiB / 10, 0, 0, std::nullopt);
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The texts must not follow a process locale with a decimal comma.
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    // The texts are made while the comma locale is in force, as the table is filled. The same 62.5
    // gives 62 on the menu line, which rounds a half to the even number, and 63 in the title,
    // which rounds it up. Memory is 5.3 / 15.5 = 34.2 %, shown as 34%.
    const Case cases[] = {
        {"half to even on the line", line_text(i18n::Lang::En, Metric::Cpu, usual(62.5)),
         services::ai_usage::bar(62.5) + "  62%  CPU"},
        {"memory line", line_text(i18n::Lang::En, Metric::Ram, usual(1)),
         fmt::format("{}  34%  RAM", services::ai_usage::bar(5.3 * 100 / 15.5))},
        {"disk without mount", line_text(i18n::Lang::En, Metric::Disk, no_disk), "Disk  \u2013"},
        {"disk line in Vietnamese", line_text(i18n::Lang::Vi, Metric::Disk, no_disk), "Ổ đĩa  \u2013"},
        {"cores", detail_text(Metric::Cpu, i18n::Lang::En, usual(1)), "8 cores"},
        {"cores in Vietnamese", detail_text(Metric::Cpu, i18n::Lang::Vi, usual(1)), "8 nhân"},
        {"memory", detail_text(Metric::Ram, i18n::Lang::En, usual(1)), "5.3 / 15.5 GB"},
        {"no memory figures", detail_text(Metric::Ram, i18n::Lang::En, load_of(1, 0, 0, 0, 0, {})), "0.0 / 0.0 GB"},
        {"disk", detail_text(Metric::Disk, i18n::Lang::En, usual(1)), "120.4 / 467.9 GB \u00b7 /"},
        {"disk without mount", detail_text(Metric::Disk, i18n::Lang::En, no_disk), "\u2013"},
        {"title rounds the half up", bl_sysmon::title(usual(62.5), Shown{true, false, false}, {"CPU", "RAM", "Disk"}),
         "CPU 63%"},
    };
    // Put back before anything is checked, so neither the failure messages nor later tests run
    // under the comma locale.
    std::locale::global(before);
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

// The application state over a database file in a temporary folder, with the service reading load figures
// from files of the test and its clock standing still until moved.
struct ServiceFixture {
    support::TempDir dir;
    std::unique_ptr<framework::App> app = harness::bare_app(dir.path());
    std::shared_ptr<state::AppState> state;
    // Stands in for the desktop's tray and counts what it is handed, so a test can tell a redrawn
    // picture from a changed text.
    std::shared_ptr<brimlatch_lib::testing::CountingTray> tray =
        std::make_shared<brimlatch_lib::testing::CountingTray>();
    // Shared with the service's clock function, which keeps its own reference, so moving the time
    // here moves it for the service too.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());

    // `stored` is the saved choice of metrics as raw text, valid or not; without it the settings
    // hold none.
    explicit ServiceFixture(std::optional<std::string> stored = {}) {
        // The three source files have to exist before the service is built, because the sampler
        // opens them and keeps them open. 8 of 16 GiB available means 50 % used.
        write_meminfo(16 * kGiB, 8 * kGiB);
        write(dir / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
        write(dir / "mounts", "/dev/root / ext4 rw 0 0\n");
        auto db = open_db(dir.path());
        std::unique_ptr<SysmonService> service;
        {
            auto conn = db->conn();
            // Written before the service is constructed, since the constructor reads the choice
            // from this connection.
            if (stored) (void)bl_core::settings::set_raw(*conn, kShownKey, *stored);
            SysmonService::Options options;
            options.clock = [now = now] { return *now; };
            options.sources = {dir / "stat", dir / "meminfo", dir / "mounts"};
            service = std::make_unique<SysmonService>(*conn, options);
        }
        state = harness::app_state(*app, std::move(db), dir.path(), "device");
        // Pins the language, so the texts do not depend on the machine the tests run on.
        state->lang_pref = i18n::LangPref::En;
        state->sysmon = std::move(service);
        app->manage(state);
        app->plugins().tray = tray;
    }
    // The thread uses the state, the tray and the application, so it has to end before the members
    // go. Tests that never started it come through here as well.
    ~ServiceFixture() { state->sysmon->stop(); }

    static void write(const std::filesystem::path& path, const std::string& text) {
        // In place: the sampler keeps its files open.
        std::ofstream(path, std::ios::trunc) << text;
    }
    // Takes bytes and writes kB, as the kernel's file does: 16 GiB becomes 16777216. The memory in
    // use is the total less what is available.
    void write_meminfo(std::uint64_t total, std::uint64_t available) {
        write(dir / "meminfo", fmt::format("MemTotal: {} kB\nMemAvailable: {} kB\n", total / 1024, available / 1024));
    }
    void advance(std::chrono::milliseconds by) { *now += by; }
    SysmonService& service() { return *state->sysmon; }
    // Makes every write to the settings fail while reads go on working. Both triggers are needed,
    // because a key that is new is inserted and one that exists is updated.
    void refuse_settings() {
        auto conn = state->db->conn();
        ASSERT_TRUE(conn);
        ASSERT_EQ(sqlite3_exec(conn->raw(),
                               "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, "
                               "'read only'); END; CREATE TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN "
                               "SELECT RAISE(ABORT, 'read only'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
};

TEST(SysmonService, TheStoredChoiceOrNoneAtStart) {
    // Keys that are missing count as off, and an array is read by position as CPU, memory, disk.
    // One value of the wrong type discards the whole choice, not just that metric.
    const std::pair<std::optional<std::string>, Shown> cases[] = {
        {std::nullopt, {}},
        {R"({"cpu":true,"disk":true})", {true, false, true}},
        {R"([false,true])", {false, true, false}},
        {R"({"cpu":1})", {}},
        {R"("cpu")", {}},
        {"not json", {}},
    };
    for (const auto& [stored, shown] : cases) {
        ServiceFixture f(stored);
        EXPECT_EQ(f.service().shown(), shown) << stored.value_or("none");
    }
}

TEST(SysmonService, ASampleYoungerThanOneAndAHalfSecondsIsReused) {
    ServiceFixture f;
    const auto first = f.service().snapshot();
    EXPECT_EQ(first.load.ram_used, 8 * kGiB);
    EXPECT_EQ(first.load.ram_total, 16 * kGiB);
    // From now on a fresh reading gives 16 - 4 = 12 GiB used, so the figure tells a new sample
    // from the old one.
    f.write_meminfo(16 * kGiB, 4 * kGiB);

    struct Step {
        std::chrono::milliseconds after;
        std::uint64_t ram_used;
    };
    // The steps add up to 1.0, 1.499 and 2.0 s after the first sample. Handing out the old sample
    // must not renew its age: counted from the last read, the third step would be only 0.5 s old
    // and still show 8 GiB.
    const Step steps[] = {
        {std::chrono::milliseconds(1000), 8 * kGiB},  // one second after the sample: the same one
        {std::chrono::milliseconds(499), 8 * kGiB},   // 1.499 s
        {std::chrono::milliseconds(501), 12 * kGiB},  // two seconds after the first: a new sample
    };
    for (const auto& s : steps) {
        f.advance(s.after);
        EXPECT_EQ(f.service().snapshot().load.ram_used, s.ram_used) << s.after.count();
    }
    EXPECT_EQ(f.service().snapshot().tray, Shown{});
}

TEST(SysmonService, AChoiceTheStoreRefusesChangesNothingAndTellsNoPage) {
    support::TempDir dir;
    framework::testing::PageHost host(dir.path());
    // The first configured window is the one the tests call "main", where the events are
    // collected.
    host.open(brimlatch_lib::harness::loaded_windows()[0]);
    auto state = harness::app_state(host.app(), open_db(dir.path()), dir.path(), "device");
    {
        auto conn = state->db->conn();
        state->sysmon = std::make_unique<SysmonService>(*conn);
    }
    host.app().manage(state);

    // A choice that is accepted is stored, taken over by the service and announced to the pages,
    // and the reply carries it too.
    auto done = set_shown(host.app(), *state->sysmon, *state->db, Shown{true, false, false});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->tray, (Shown{true, false, false}));
    auto heard = harness::received(host, "main", events::kSysmonSettings);
    ASSERT_EQ(heard.size(), 1u);
    // The order of the keys is the core's text, which the dispatcher's reply shows; the page holds the values.
    EXPECT_EQ(framework::testing::unordered(heard[0]), framework::testing::unordered(done->to_json()));

    {
        auto conn = state->db->conn();
        // An update trigger is enough, because the choice accepted above has already created the
        // row.
        ASSERT_EQ(sqlite3_exec(conn->raw(),
                               "CREATE TRIGGER refuse BEFORE UPDATE ON settings BEGIN "
                               "SELECT RAISE(ABORT, 'read only'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    auto refused = set_shown(host.app(), *state->sysmon, *state->db, Shown{true, true, true});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("read only"), std::string::npos) << refused.error().message();
    // The service still holds the earlier choice. Had it taken the new one before the store
    // refused it, the tray would show what is gone after a restart.
    EXPECT_EQ(state->sysmon->shown(), (Shown{true, false, false}));
    // Still the one event from the first choice: a refusal is told to the caller alone.
    EXPECT_EQ(harness::received(host, "main", events::kSysmonSettings).size(), 1u);
    state->sysmon->stop();
}

// The picture is handed over again only when the fill or the level of a bar, or the number of
// bars, differs. Titles and tooltips follow every pass. The passes run on this thread, since the
// service's own was never started.
TEST(SysmonTray, OnlyAChangedBarDrawsThePictureAgain) {
    ServiceFixture f;
    struct Step {
        const char* what;
        Shown shown;
        double cpu;
        bool relabel;
        int icons;  // pictures handed over so far
        int menus;
        std::string title;
    };
    const Step steps[] = {
        {"first pass builds", {true, false, false}, 3, false, 1, 1, "CPU \u20073%"},
        {"the same fill step and level", {true, false, false}, 3.9, false, 1, 1, "CPU \u20074%"},
        {"a new fill step", {true, false, false}, 12, false, 2, 1, "CPU 12%"},
        {"a new level in the same step", {true, false, false}, 59.9, false, 3, 1, "CPU 60%"},
        {"the step and level again", {true, false, false}, 60.1, false, 4, 1, "CPU 60%"},
        {"a bar more", {true, true, false}, 60.1, false, 5, 1, "CPU 60%  RAM 50%"},
        {"nothing changed", {true, true, false}, 60.1, false, 5, 1, "CPU 60%  RAM 50%"},
        {"relabelled: a new menu on the same icon", {true, true, false}, 60.1, true, 6, 2, "CPU 60%  RAM 50%"},
    };
    int pass = 0;
    for (const auto& s : steps) {
        // Only marks the menu as out of date; the next pass builds the new one.
        if (s.relabel) relabel(f.service());
        update_tray(*f.app, f.service(), i18n::Lang::En, s.shown,
                    load_of(s.cpu, 8 * kGiB, 16 * kGiB, 0, 0, std::nullopt));
        ++pass;
        auto c = f.tray->counts();
        // Stays at one throughout: a new menu is put on the icon that exists, and the icon is
        // never added a second time.
        EXPECT_EQ(c.added, 1) << s.what;
        EXPECT_EQ(c.icons, s.icons) << s.what;
        EXPECT_EQ(c.menus, s.menus) << s.what;
        EXPECT_EQ(c.titles, pass) << s.what;
        EXPECT_EQ(c.tooltips, pass) << s.what;
        EXPECT_EQ(c.title, s.title) << s.what;
        // The tooltip names all three metrics whichever of them are shown in the title.
        EXPECT_EQ(c.tooltip, bl_sysmon::title(load_of(s.cpu, 8 * kGiB, 16 * kGiB, 0, 0, std::nullopt),
                                              Shown{true, true, true}, {"CPU", "RAM", "Disk"}))
            << s.what;
    }
    // Every refresh set the six texts; the passes that built a menu set none.
    auto c = f.tray->counts();
    // Two of the eight passes built a menu, the first and the relabelled one. The other six each
    // set three lines and three details, 36 texts in all.
    EXPECT_EQ(c.texts, 6 * (pass - 2));
    EXPECT_EQ(c.texts_by_id["sys-m0"], services::ai_usage::bar(60.1) + "  60%  CPU");
    EXPECT_EQ(c.texts_by_id["sys-d2"], "\u2013");
    // Memory is 8 of 16 GiB, so the last picture has bars for 60.1 and 50, and none for the disk,
    // which is not shown.
    EXPECT_EQ(c.picture, icon(std::vector<std::optional<double>>{60.1, 50}));
}

// A relabel that came after a pass read the language but before it took the parts leaves a menu of the language
// before; the pass that follows, in the new language, builds the whole menu again, its open item too.
TEST(SysmonTray, APassInAnotherLanguageThanTheMenusBuildsItAgain) {
    ServiceFixture f;
    update_tray(*f.app, f.service(), i18n::Lang::En, Shown{true, false, false}, usual(7));
    // relabel() is not called in between, so the pass has to notice by itself that the menu was
    // built in another language.
    update_tray(*f.app, f.service(), i18n::Lang::Vi, Shown{true, false, false}, usual(7));
    auto c = f.tray->counts();
    EXPECT_EQ(c.added, 1);
    EXPECT_EQ(c.menus, 2);
    // The open item is not among the six texts a refresh sets, so it can change its language only
    // through a new menu.
    EXPECT_NE(render_menu(c.menu).find("|sys-open=Mở Hệ thống…|"), std::string::npos) << render_menu(c.menu);
    update_tray(*f.app, f.service(), i18n::Lang::Vi, Shown{true, false, false}, usual(7));
    // With the language the same again, the pass only refreshes the texts.
    EXPECT_EQ(f.tray->counts().menus, 2);
}

TEST(SysmonTray, TheMenuHoldsAllThreeMetricsWhateverIsShown) {
    ServiceFixture f;
    update_tray(*f.app, f.service(), i18n::Lang::En, Shown{true, false, false}, usual(7));
    auto c = f.tray->counts();
    // The choice affects the title and the picture, not the menu. Details are switched off because
    // they only inform, and a click on them would do nothing. The disk is 120.4 / 467.9 = 25.7 %,
    // shown as 26%.
    EXPECT_EQ(render_menu(c.menu), "sys-m0=" + services::ai_usage::bar(7) + "  7%  CPU|sys-d0=8 cores (off)|sys-m1=" +
                                       services::ai_usage::bar(5.3 * 100 / 15.5) +
                                       "  34%  RAM|sys-d1=5.3 / 15.5 GB (off)|"
                                       "sys-m2=" +
                                       services::ai_usage::bar(1204.0 / 46.79) +
                                       "  26%  Disk|sys-d2=120.4 / 467.9 GB \u00b7 / (off)|---|sys-open=Open System…|");
    EXPECT_EQ(c.title, "CPU \u20077%");
    EXPECT_EQ(c.tooltip, "CPU \u20077%  RAM 34%  Disk 26%");
    // With one metric shown its bar starts at column 25, and 7 % fills the lowest four rows, up to
    // and including row 57.
    EXPECT_EQ(rgba_at(c.picture, 25, 57), kGreenPx);
}

TEST(SysmonThread, TheLastMetricOffRemovesTheIconAndOneOnBuildsItAnew) {
    ServiceFixture f;
    start(*f.app, f.service(), [] { return i18n::Lang::En; });
    // The tray is updated after set_shown has returned, through the service's thread, so each
    // result is awaited and not read at once.
    auto waits_for = [&](auto done) { return pump_until([&] { return done(f.tray->counts()); }); };
    using Counts = brimlatch_lib::testing::CountingTray::Counts;
    // Nothing was shown before, so this first metric is what brings the icon into being.
    ASSERT_TRUE(set_shown(*f.app, *f.state->sysmon, *f.state->db, Shown{false, true, false}));
    EXPECT_TRUE(waits_for([](const Counts& c) { return c.added == 1 && c.title == "RAM 50%"; }));
    ASSERT_TRUE(set_shown(*f.app, *f.state->sysmon, *f.state->db, Shown{}));
    EXPECT_TRUE(waits_for([](const Counts& c) { return c.removed == 1; }));
    EXPECT_EQ(f.tray->icon(kIconId), nullptr);
    // Remembered because the counter runs on across the removal; only a growth from here proves
    // that the second icon got a menu of its own.
    const int menus = f.tray->counts().menus;
    ASSERT_TRUE(set_shown(*f.app, *f.state->sysmon, *f.state->db, Shown{false, false, true}));
    EXPECT_TRUE(waits_for([&](const Counts& c) { return c.added == 2 && c.menus > menus; }));
    EXPECT_NE(f.tray->icon(kIconId), nullptr);
}

TEST(SysmonCommands, GetAndSetThroughTheDispatcher) {
    ServiceFixture f;
    harness::Commands commands(*f.app);
    commands::register_all(commands.dispatcher());

    Json got = commands.value("sysmon_get");
    EXPECT_EQ(got["tray"].dump(), R"({"cpu":false,"ram":false,"disk":false})");
    EXPECT_EQ(got["load"]["ramUsed"], 8 * kGiB);
    EXPECT_EQ(got["load"]["diskMount"], "/");
    // Checks the order in which the reply lists its keys, which comparing single values would not
    // show.
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"load", "tray"}));

    // An unknown key is ignored even though its value is no boolean, and metrics that are not
    // named are switched off.
    Json set = commands.value("sysmon_set_tray", Json::parse(R"({"shown":{"ram":true,"other":1}})"));
    EXPECT_EQ(set["tray"].dump(), R"({"cpu":false,"ram":true,"disk":false})");
    {
        auto conn = f.state->db->conn();
        // What is stored is the decoded choice with all three keys, not the text the caller sent.
        EXPECT_EQ(bl_core::settings::get_raw(*conn, kShownKey).value_or(std::nullopt),
                  R"({"cpu":false,"ram":true,"disk":false})");
    }

    // An undecodable choice never reaches the command.
    Json rejected = commands.call("sysmon_set_tray", Json::parse(R"({"shown":{"cpu":1}})"));
    ASSERT_EQ(rejected["ok"], false) << rejected.dump();
    // The error is a plain string, without the code and message of an error the command itself
    // returns, as in the last case below.
    EXPECT_TRUE(rejected["error"].is_string()) << rejected.dump();
    EXPECT_EQ(f.service().shown(), (Shown{false, true, false}));

    f.refuse_settings();
    Json refused = commands.call("sysmon_set_tray", Json::parse(R"({"shown":{"cpu":true}})"));
    // Here the choice decodes and the command runs, but the store refuses the write, and the
    // service keeps its earlier choice.
    EXPECT_EQ(refused["error"]["code"], "internal") << refused.dump();
    EXPECT_EQ(f.service().shown(), (Shown{false, true, false}));
}

// The whole program's tray as start-up builds it, the monitor on the real indicator with a watcher of ours.
struct PanelFixture {
    support::TempDir dir;
    framework::testing::PageHost host{dir.path()};
    // Has to be there before the tray is built, since the icons register with it.
    framework::testing::TrayWatcher watcher;
    harness::Commands commands{host.app()};
    std::shared_ptr<state::AppState> state;
    framework::testing::TrayItem item;

    PanelFixture() {
        framework::App& app = host.app();
        for (auto config : brimlatch_lib::harness::loaded_windows()) host.open(config);
        host.scenario("main", "events");
        auto db = open_db(dir.path());
        std::unique_ptr<SysmonService> service;
        {
            // CPU and memory are on from the start and the disk is off, so a test can tell the
            // title apart from the menu and the tooltip, which have all three.
            auto conn = db->conn();
            (void)bl_core::settings::set_raw(*conn, kShownKey, R"({"cpu":true,"ram":true})");
            service = std::make_unique<SysmonService>(*conn);
        }
        state = harness::app_state(app, std::move(db), dir.path(), "device");
        state->lang_pref = i18n::LangPref::En;
        state->sysmon = std::move(service);
        app.manage(state);
        commands::register_all(commands.dispatcher());
        app.plugins().tray = framework::appindicator_tray(dir.path() / "run" / "tray");
        // Failures are thrown, because the fatal assertions of the test library cannot be used in
        // a constructor.
        if (!tray::build(app, false)) throw std::runtime_error("tray");
        // The function holds a plain pointer. The state owns the service, and the destructor below
        // stops the thread before the state goes.
        start(app, *state->sysmon, [state = state.get()] { return state->lang(); });
        // The program's other icon may register as well, so the item is picked by its Id.
        // Registration arrives over the bus, which is why this is awaited.
        bool found = pump_until([&] {
            for (const auto& registered : watcher.items())
                if (framework::testing::item_properties(registered)["Id"] == kIconId) item = registered;
            return !item.bus_name.empty();
        });
        if (!found) throw std::runtime_error("no item registered");
    }
    // Ends the thread while the host, the watcher and the state it works with still exist.
    ~PanelFixture() { state->sysmon->stop(); }

    std::vector<MenuEntry> entries() {
        // A failed read gives an empty list, so a caller that polls simply asks again.
        return framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{});
    }
    // The labels without their figures, which move with the load: a line's label, and "…" for a detail.
    std::string labels() {
        std::string out;
        for (const auto& e : entries()) {
            if (e.type == "separator") {
                out += "---|";
                continue;
            }
            // Details are the only entries switched off, so this is enough to recognise them
            // without reading their figures.
            if (!e.enabled) {
                out += "…|";
                continue;
            }
            std::vector<std::string> parts;
            for (std::size_t from = 0;;) {
                auto at = e.label.find("  ", from);
                parts.push_back(e.label.substr(from, at == std::string::npos ? std::string::npos : at - from));
                if (at == std::string::npos) break;
                // Goes past the two spaces of the separator, so the next part starts with its own
                // text.
                from = at + 2;
            }
            out += (parts.size() == 3 ? parts[2] : parts[0]) + "|";
        }
        return out;
    }
    // Waits until the whole menu matches. On a time-out the last menu seen goes into the failure,
    // and the caller decides whether the test can go on.
    bool shows(const std::string& expected) {
        std::string seen;
        bool ok = pump_until([&] { return (seen = labels()) == expected; });
        if (!ok) ADD_FAILURE() << "menu: " << seen << "\nwanted: " << expected;
        return ok;
    }
    void set_language(i18n::LangPref pref) {
        // The service's thread reads the language at the same time. Only the preference changes
        // here; rebuilding the menu is left to the caller, unlike with the app_set_language
        // command.
        std::lock_guard lock(state->lang_pref_mutex);
        state->lang_pref = pref;
    }
};

const std::string kEnglish = "CPU|…|RAM|…|Disk|…|---|Open System…|";
const std::string kVietnamese = "CPU|…|RAM|…|Ổ đĩa|…|---|Mở Hệ thống…|";

TEST(SysmonPanel, TheItemCarriesTheTitleAndItsLinesOpenTheSystemTab) {
    PanelFixture f;
    std::map<std::string, std::string> props;
    EXPECT_TRUE(pump_until([&] {
        props = framework::testing::item_properties(f.item);
        // The label stays without figures until the first refresh has gone over the bus, so both
        // metrics are awaited together.
        return props["XAyatanaLabel"].starts_with("CPU ") && props["XAyatanaLabel"].find("  RAM ") != std::string::npos;
    })) << props["XAyatanaLabel"];
    // The label beside the icon has the chosen metrics only, while the Title property carries the
    // tooltip text with all three.
    EXPECT_EQ(props["XAyatanaLabel"].find("Disk"), std::string::npos) << props["XAyatanaLabel"];
    EXPECT_NE(props["Title"].find("  Disk "), std::string::npos) << props["Title"];
    ASSERT_TRUE(f.shows(kEnglish));

    // Read after the menu has settled, because the click below needs the id of an entry in the
    // menu that is now in place.
    auto entries = f.entries();
    // Three lines with a detail each, the separator and the open item.
    ASSERT_EQ(entries.size(), 8u);
    ASSERT_TRUE(framework::testing::click(f.item, entries[2].id));  // sys-m1, the memory line
    // Stays null until the event arrives, which is what the wait below looks for.
    Json shown;
    EXPECT_TRUE(pump_until([&] {
        for (const auto& payload : harness::received(f.host, "main", events::kWindowShown)) shown = payload;
        return !shown.is_null();
    }));
    EXPECT_EQ(shown.value("tab", Json()), "system") << shown.dump();
    // The event alone is not enough: the window has to be brought up as well as told which tab to
    // show.
    EXPECT_TRUE(f.host.app().window("main")->is_visible().value_or(false));
}

TEST(SysmonPanel, ALanguageChangeRebuildsTheLabelsOnTheSameItem) {
    PanelFixture f;
    ASSERT_TRUE(f.shows(kEnglish));
    // An icon taken away and made again would be a new one.
    const auto icon = f.host.app().plugins().tray->icon(kIconId);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(f.commands.call("app_set_language", Json::parse(R"({"language":"vi"})"))["ok"], true);
    EXPECT_TRUE(f.shows(kVietnamese));
    EXPECT_EQ(f.host.app().plugins().tray->icon(kIconId), icon);
    // The item found at start-up still answers at its old address on the bus, so the desktop has
    // not seen it go and come back.
    EXPECT_FALSE(framework::testing::item_properties(f.item).empty());
}

TEST(SysmonPanel, AThousandRelabelsFromTheMainThreadAllReturnAndTheLastLanguageWins) {
    PanelFixture f;
    ASSERT_TRUE(f.shows(kEnglish));
    const auto icon = f.host.app().plugins().tray->icon(kIconId);
    ASSERT_NE(icon, nullptr);
    // Each wakes a rebuild on "bl-sysmon" that takes the tray lock while this thread takes it for the next.
    for (int i = 0; i < 1000; ++i) {
        // Set before the relabel, so the rebuild it wakes finds the new language. The last round,
        // i = 999, is odd and leaves Vietnamese.
        f.set_language(i % 2 == 0 ? i18n::LangPref::En : i18n::LangPref::Vi);
        relabel(*f.state->sysmon);
    }
    // Reaching this line shows that none of the calls got stuck. Several relabels may end in one
    // rebuild, so only the final language is checked, not how many menus were made.
    EXPECT_TRUE(f.shows(kVietnamese));
    EXPECT_EQ(f.host.app().plugins().tray->icon(kIconId), icon);
}

}  // namespace
