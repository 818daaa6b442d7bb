// The AI usage ring and its menu: the pixels of the ring, the text bar and time-left texts, the menu of a
// snapshot, and the icon on the real indicator, read and clicked over dbusmenu through a watcher of ours, with
// the service reading tool logs from a temporary home.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/db.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/i18n/tr.hpp"
#include "brimlatch_lib/services/ai_usage.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "command_harness.hpp"
#include "counting_tray.hpp"
#include "fixtures.hpp"
#include "framework/testing.hpp"
#include "framework/tray.hpp"
#include "framework/tray_watcher.hpp"
#include "support/fs.hpp"
#include "support/image.hpp"
#include "support/temp_dir.hpp"
#include "tray_host.hpp"

namespace {

using namespace brimlatch_lib;
using namespace brimlatch_lib::services::ai_usage;
using bl_ai_usage::ProviderUsage;
using brimlatch_lib::testing::render_menu;
using bl_ai_usage::RingChoice;
using bl_ai_usage::UsageSnapshot;
using bl_ai_usage::UsageWindow;
using framework::testing::MenuEntry;
using framework::testing::pump_until;
using support::json::Json;

// Pixels are stored row by row, four bytes each: (32, 10) starts at byte (10 * 64 + 32) * 4 =
// 2688. Coordinates aren't checked, so callers stay within 0 to kRingSize - 1.
std::string rgba_at(const std::vector<std::uint8_t>& pixels, int x, int y) {
    const auto* p = &pixels[(static_cast<std::size_t>(y) * kRingSize + x) * 4];
    return fmt::format("{},{},{},{}", p[0], p[1], p[2], p[3]);
}

// The arc runs clockwise from the top around (32, 32), and a pixel is judged by its centre. (32,
// 10) lies just right of the top, at about 0.4 percent, so 1 fills it and 0 doesn't. (31, 10) lies
// just left, at about 99.63 percent, which is why 99.6 leaves it empty and 99.7 fills it.
TEST(AiRing, PixelTable) {
    struct Case {
        int x, y;
        // Nullopt means no figure at all and gives a grey ring; NaN is drawn like 0, as an empty
        // track.
        std::optional<double> headline;
        const char* rgba;
    };
    // Green holds below 60, amber from 60, red from 85, and values over 100 fill the whole ring.
    // Alphas such as 206 come from the soft edge: (49, 32) has radius 17.51, 0.81 of a pixel past
    // the inner limit of 16.7, and 255 * 0.81 gives 206. The same share of the track's 70 gives
    // 56.
    const Case cases[] = {
        {32, 10, 1, "34,197,94,255"},
        {32, 10, 0, "255,255,255,70"},
        {31, 10, 99.6, "255,255,255,70"},
        {31, 10, 99.7, "239,68,68,255"},
        {31, 10, 100, "239,68,68,255"},
        {31, 10, 150, "239,68,68,255"},
        {49, 32, 30, "34,197,94,206"},
        {49, 32, 20, "255,255,255,56"},
        {14, 32, 80, "245,158,11,206"},
        {32, 2, 50, "34,197,94,254"},
        {32, 14, std::nullopt, "160,160,160,161"},
        {32, 1, 50, "0,0,0,0"},
        {32, 32, 50, "0,0,0,0"},
        {0, 0, 50, "0,0,0,0"},
        {32, 10, 84.9, "245,158,11,255"},
        {32, 10, 85, "239,68,68,255"},
        {32, 10, 59.99, "34,197,94,255"},
        {32, 10, 60, "245,158,11,255"},
        {32, 10, std::numeric_limits<double>::quiet_NaN(), "255,255,255,70"},
    };
    for (const auto& c : cases) {
        auto pixels = draw_ring(c.headline);
        ASSERT_EQ(pixels.size(), 64u * 64 * 4);
        EXPECT_EQ(rgba_at(pixels, c.x, c.y), c.rgba)
            << "(" << c.x << "," << c.y << ") at " << (c.headline ? fmt::format("{}", *c.headline) : "none");
    }
}

// The two bands a pixel wide, 16.7 to 17.7 and 29.5 to 30.5, are left unchecked, since alpha fades
// across them. Inside them the grey must be even, outside them the picture fully transparent.
TEST(AiRing, NothingOutsideTheRingAndAllOfItWithoutHeadline) {
    auto pixels = draw_ring(std::nullopt);
    int ring = 0;
    for (int y = 0; y < kRingSize; ++y)
        for (int x = 0; x < kRingSize; ++x) {
            // The half pixel moves the measurement to the pixel's centre, as the drawing does.
            double r = std::hypot(x + 0.5 - 32, y + 0.5 - 32);
            auto px = rgba_at(pixels, x, y);
            if (r < 16.7 || r > 30.5) EXPECT_EQ(px, "0,0,0,0") << x << "," << y;
            else if (r >= 17.7 && r <= 29.5) {
                EXPECT_EQ(px, "160,160,160,200") << x << "," << y;
                ++ring;
            }
        }
    // Guards against a loop that checks nothing: the solid band covers about 3.14 * (29.5² -
    // 17.7²) = 1750 pixels.
    EXPECT_GT(ring, 1500);
}

TEST(AiTexts, BarTable) {
    auto bars = [](int filled) {
        std::string s;
        for (int i = 0; i < 25; ++i) s += i < filled ? "\u2583" : "\u2581";
        return s;
    };
    const std::pair<double, int> cases[] = {
        {0, 0},    {-5, 0},  {2, 1},     {50, 13},   {100, 25},
        {150, 25}, {1.9, 0}, {98.1, 25}, {97.9, 24}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& [p, filled] : cases) EXPECT_EQ(bar(p), bars(filled)) << p;
}

// Time is rounded up to whole minutes before it is split, so 3'540'001 ms is 60 minutes and reads
// "1h 0m", never "60m". The two largest units are shown, and a day drops its minutes. The
// INT64_MAX row fails if the rounding adds to the value before dividing, as that overflows;
// negative values read as no time left.
TEST(AiTexts, DurationTable) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0m"},
        {-5000, "0m"},
        {INT64_MIN, "0m"},
        {1, "1m"},
        {59'999, "1m"},
        {60'000, "1m"},
        {3'540'000, "59m"},
        {3'540'001, "1h 0m"},
        {3'600'000, "1h 0m"},
        {86'340'000, "23h 59m"},
        {86'340'001, "1d 0h"},
        {90'000'000, "1d 1h"},
        {INT64_MAX, "106751991167d 7h"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(fmt_duration(i18n::Lang::En, ms), text) << ms;
    // The same 25 hours in Vietnamese, where a space separates number and unit.
    EXPECT_EQ(fmt_duration(i18n::Lang::Vi, 90'000'000), "1 ngày 1 giờ");
}

// The label is made unlike any menu text on purpose-built data: the menus expected below say
// "5-hour" and "Weekly", so a menu that printed this label would fail.
UsageWindow window(std::string id, std::optional<double> percent, std::optional<std::int64_t> resets = {}) {
    return {id, id + " label", percent, resets, std::nullopt};
}

// The window without a percentage sits between two that have one, so the weekly window must keep
// index 2 in its ids rather than move up to 1. The five-hour reset falls one hour after 1'000'000,
// the time most menu cases use. The second provider has no percentage at all.
UsageSnapshot two_providers() {
    UsageSnapshot s;
    s.providers = {
        {"codex",
         "Codex",
         "plus",
         {window("five_hour", 62.5, 1'000'000 + 3'600'000), window("extra", {}), window("weekly", 10)},
         "local",
         1,
         {}},
        {"antigravity", "Gemini (Antigravity)", {}, {window("quota_hit", {})}, "local", 1, {}},
    };
    // Set by hand to agree with the five-hour window, since nothing here computes a headline from
    // the providers.
    s.headline = 62.5;
    s.ring_shows = RingChoice{"codex", "five_hour"};
    return s;
}

// A submenu's entries without the mark after the last.
TEST(AiMenu, IdsTextsAndTicks) {
    const std::string full = bar(62.5);
    const std::string weekly = bar(10);
    struct Case {
        const char* what;
        std::function<void(UsageSnapshot&)> change;
        std::int64_t now;
        std::string menu;
    };
    // The "extra" window and the second provider have no percentage, so neither appears as a
    // choice.
    const std::string ring_auto =
        "ai-ring=Track >[ai-ring-auto=Automatic (highest 5-hour limit) [x]|ai-ring-0-0=Codex · 5-hour [ ]|"
        "ai-ring-0-2=Codex · Weekly [ ]]|";
    const std::string tail = "---|" + ring_auto + "ai-open=Open AI Usage…|";
    const Case cases[] = {
        {"automatic", [](UsageSnapshot&) {}, 1'000'000,
         "ai-refresh=Refresh|---|ai-h0=Codex plus (off)|ai-p0-w0=" + full +
             "  62%  5-hour|"
             "ai-r0-w0=resets in 1h 0m (off)|ai-p0-w2=" +
             weekly + "  10%  Weekly|" + tail},
        // A reset already past reads as no time left, not as thousands of days.
        {"past reset", [](UsageSnapshot&) {}, 1'000'000 + 3'600'000 + 86'400'000,
         "ai-refresh=Refresh|---|ai-h0=Codex plus (off)|ai-p0-w0=" + full +
             "  62%  5-hour|"
             "ai-r0-w0=resets in 0m (off)|ai-p0-w2=" +
             weekly + "  10%  Weekly|" + tail},
        {"chosen provider without a percentage",
         [](UsageSnapshot& s) {
             // The chosen provider keeps its own index, hence ai-h1, and gets a line of
             // explanation in place of bars. Its window isn't among the choices, so no entry is
             // ticked, not even the automatic one.
             s.ring = RingChoice{"antigravity", "quota_hit"};
         },
         1'000'000,
         "ai-refresh=Refresh|---|ai-h1=Gemini (Antigravity) (off)|ai-none=Does not report a quota percentage (off)|"
         "---|ai-ring=Track >[ai-ring-auto=Automatic (highest 5-hour limit) [ ]|ai-ring-0-0=Codex · 5-hour [ ]|"
         "ai-ring-0-2=Codex · Weekly [ ]]|ai-open=Open AI Usage…|"},
        {"chosen weekly",
         [](UsageSnapshot& s) {
             // The tick moves to the weekly entry, but the body stays the same: it lists the
             // provider's windows, not just the chosen one.
             s.ring = RingChoice{"codex", "weekly"};
         },
         1'000'000,
         "ai-refresh=Refresh|---|ai-h0=Codex plus (off)|ai-p0-w0=" + full +
             "  62%  5-hour|"
             "ai-r0-w0=resets in 1h 0m (off)|ai-p0-w2=" +
             weekly +
             "  10%  Weekly|---|"
             "ai-ring=Track >[ai-ring-auto=Automatic (highest 5-hour limit) [ ]|ai-ring-0-0=Codex · 5-hour [ ]|"
             "ai-ring-0-2=Codex · Weekly [x]]|ai-open=Open AI Usage…|"},
        {"nothing tracked",
         [](UsageSnapshot& s) {
             // What remains has no percentage and nobody chose it, so the menu has no provider
             // heading. Automatic stays ticked as the only choice.
             s.providers.erase(s.providers.begin());
             s.ring_shows.reset();
         },
         1'000'000,
         "ai-refresh=Refresh|---|ai-none=Does not report a quota percentage (off)|---|"
         "ai-ring=Track >[ai-ring-auto=Automatic (highest 5-hour limit) [x]]|ai-open=Open AI Usage…|"},
    };
    for (const auto& c : cases) {
        // A fresh snapshot for each case, so one change can't leak into the next.
        auto s = two_providers();
        c.change(s);
        // The time is passed in, not read from the clock, which keeps "resets in 1h 0m" exact.
        EXPECT_EQ(render_menu(menu(i18n::Lang::En, s, c.now)), c.menu) << c.what;
    }
}

// An id holds a provider index and a window index, read against the snapshot given. Provider 1 has
// a single window without a percentage, so 1-0 is no choice and 1-2 is out of range; "00" is
// refused though it would parse as 0. The automatic entry gives nullopt as well, so the result
// alone can't tell it from an id that matches nothing.
TEST(AiMenu, RingIdsMapAgainstTheSnapshotOfTheClick) {
    auto s = two_providers();
    const std::pair<const char*, std::optional<RingChoice>> cases[] = {
        {"ai-ring-0-0", RingChoice{"codex", "five_hour"}},
        {"ai-ring-0-2", RingChoice{"codex", "weekly"}},
        {"ai-ring-0-1", std::nullopt},  // a window without a percentage is no choice
        {"ai-ring-1-0", std::nullopt},
        {"ai-ring-1-2", std::nullopt},
        {"ai-ring-00-0", std::nullopt},
        {"ai-ring-auto", std::nullopt},
    };
    for (const auto& [id, choice] : cases) EXPECT_EQ(ring_choice_for_id(s, id), choice) << id;

    struct Tracked {
        const char* what;
        std::optional<RingChoice> ring, shows;
        std::optional<std::size_t> index;
    };
    // The order of preference is the chosen provider, then the one the ring shows, then the first
    // with a percentage. In the first row the window "x" doesn't exist, yet provider 1 is found:
    // only the provider's id counts. A chosen provider that is no longer listed falls through to
    // the next rule.
    const Tracked tracked_cases[] = {
        {"chosen", RingChoice{"antigravity", "x"}, RingChoice{"codex", "five_hour"}, 1},
        {"shown", std::nullopt, RingChoice{"antigravity", "quota_hit"}, 1},
        {"chosen provider gone", RingChoice{"claude", "five_hour"}, std::nullopt, 0},
        {"first with a percentage", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : tracked_cases) {
        s.ring = c.ring;
        s.ring_shows = c.shows;
        auto found = tracked(s);
        EXPECT_EQ(found ? std::optional(found->first) : std::nullopt, c.index) << c.what;
    }
}

// A Codex session log and an Antigravity log in a temporary home, the real service on a database file, and
// the tray on the indicator with a watcher of ours. The environment comes first so that it outlives the host,
// whose service reads the home it names.
struct AiTrayFixture : fixtures::ScopedEnv, harness::TrayHost {
    // The order matters: the environment and the logs must be in place before the service is made
    // and refreshed, or it would find other logs or none. The item is looked up last, once there
    // is something to register.
    AiTrayFixture() {
        set("HOME", dir.path().string());
        set("CODEX_HOME", (dir.path() / "codex").string());
        set("CLAUDE_CONFIG_DIR", (dir.path() / "no-claude").string());
        // Two hours and half a minute from now: the menu reads "2h 1m" for as long as the case can take.
        const auto resets = bl_core::now_ms() / 1000 + 7230;
        // 300 minutes is the five-hour window and 10080 minutes, seven days, the weekly one. The
        // reset time is in seconds, and the weekly window has none, so its menu entry has no reset
        // line. Doubled braces are fmt's way to write one.
        fixtures::write(
            dir.path() / "codex" / "sessions" / "2025" / "06" / "12" / "s.jsonl",
            fmt::format(R"({{"timestamp":"2025-06-12T10:00:00Z","payload":{{"rate_limits":{{)"
                        R"("plan_type":"plus","primary":{{"window_minutes":300,"used_percent":40,)"
                        R"("resets_at":{}}},"secondary":{{"window_minutes":10080,"used_percent":12.5}}}}}}}})"
                        "\n",
                        resets));
        // The line reports an exhausted quota without a percentage, so this provider is in the
        // snapshot but offers no ring choice.
        fixtures::write(dir.path() / ".gemini" / "antigravity-cli" / "log" / "cli-2025-06-12.log",
                        "E0612 14:03:22.123 RESOURCE_EXHAUSTED\n");

        make_state([&](bl_core::Conn& conn) {
            return std::make_unique<bl_clipboard::ClipboardService>(conn, dir.path() / "clips", [](const auto&) {});
        });
        {
            auto conn = state->db->conn();
            // ASSERT macros can't be used in a constructor, so a failed setup throws, which gtest
            // reports as the test's failure.
            if (!conn) throw std::runtime_error(conn.error().message());
            // The language callback keeps a bare pointer to the state, which holds the service in
            // one of its own members.
            state->ai_usage = make_service(host.app(), *conn, *state->db, [s = state.get()] { return s->lang(); });
        }
        serve();
        // Tests read the snapshot straight after construction, so the logs must have been read
        // before the constructor returns.
        state->ai_usage->refresh(true);
        if (!find_item()) throw std::runtime_error("no item registered");
    }

    // Call it again after the tray was switched off and on: the item found earlier has gone by
    // then.
    bool find_item() { return TrayHost::find_item(kIconId); }
    // An item that no longer answers has no properties. Removal reaches the bus with a delay, so
    // this polls instead of asking once.
    bool gone() {
        return pump_until([&] { return framework::testing::item_properties(item).empty(); });
    }
};

// The same layout as the AiMenu texts but without ids. 12.5 percent prints as 12% and fills three
// cells, 12.5 / 4 = 3.1.
const std::string kTwoProviders = "Refresh|---|Codex plus (off)|" + bar(40) + "  40%  5-hour|resets in 2h 1m (off)|" +
                                  bar(12.5) +
                                  "  12%  Weekly|---|Track >[Automatic (highest 5-hour limit) [x]|"
                                  "Codex · 5-hour [ ]|Codex · Weekly [ ]]|Open AI Usage…|";

TEST(AiTray, MenuOfTwoProvidersAndTheRingTheHostReads) {
    AiTrayFixture f;
    auto snapshot = f.state->ai_usage->snapshot();
    ASSERT_EQ(snapshot.providers.size(), 2u);
    EXPECT_TRUE(f.shows(kTwoProviders));
    auto props = framework::testing::item_properties(f.item);
    EXPECT_EQ(props["Title"], "AI usage");

    // The host reads the picture by name from the theme folder the item names.
    std::optional<std::string> png;
    // Properties are read anew on each pass, since the icon's name may still be empty or its file
    // not yet readable.
    ASSERT_TRUE(pump_until([&] {
        props = framework::testing::item_properties(f.item);
        auto file = std::filesystem::path(props["IconThemePath"]) / (props["IconName"] + ".png");
        if (props["IconName"].empty()) return false;
        auto read = support::fs::read_file(file, 1 << 20);
        if (read) png = std::move(*read);
        // Moving the text out leaves the result still holding a value, so this is true after a
        // successful read.
        return read.has_value();
    }));
    // A view into png, which must stay alive and unchanged while the image is decoded.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
    auto image = support::image::Image::decode(bytes);
    ASSERT_TRUE(image) << image.error().message();
    auto rgba = image->pixels();
    ASSERT_EQ(rgba.size(), 64u * 64 * 4);
    // Exact equality holds because PNG is lossless: the picture must come through file and decoder
    // with each byte intact.
    EXPECT_EQ(rgba, draw_ring(40));
    // Fixed colours as well, since comparing with draw_ring() alone would pass if both were wrong:
    // at 40 percent the arc has passed the pixel right of the top but not the one left of it.
    EXPECT_EQ(rgba_at(rgba, 32, 10), "34,197,94,255");
    EXPECT_EQ(rgba_at(rgba, 31, 10), "255,255,255,70");
    EXPECT_EQ(rgba_at(rgba, 0, 0), "0,0,0,0");
}

TEST(AiTray, PickingARingWindowSetsTheRing) {
    AiTrayFixture f;
    ASSERT_TRUE(f.shows(kTwoProviders));
    auto entries = f.entries();
    // Found by its text, since the entry's id on the bus isn't the "ai-ring" name used in the
    // menu's own ids.
    auto track = std::ranges::find(entries, std::string("Track"), &MenuEntry::label);
    ASSERT_NE(track, entries.end());
    ASSERT_EQ(track->children.size(), 3u);
    // The 2 is a position among the children, after the automatic and five-hour entries; that it
    // equals the weekly window's index is chance.
    ASSERT_TRUE(framework::testing::click(f.item, track->children[2].id));  // ai-ring-0-2, Codex weekly
    // The click crosses the bus, so the new ring is waited for. Once it is set, the headline must
    // already be that window's 12.5.
    EXPECT_TRUE(pump_until([&] { return f.state->ai_usage->snapshot().ring == RingChoice{"codex", "weekly"}; }));
    EXPECT_EQ(f.state->ai_usage->snapshot().headline, 12.5);
    EXPECT_TRUE(f.shows("Refresh|---|Codex plus (off)|" + bar(40) + "  40%  5-hour|resets in 2h 1m (off)|" + bar(12.5) +
                        "  12%  Weekly|---|Track >[Automatic (highest 5-hour limit) [ ]|Codex · 5-hour [ ]|"
                        "Codex · Weekly [x]]|Open AI Usage…|"));
    auto stored = f.state->db->conn();
    ASSERT_TRUE(stored);
    // The choice is also stored, as JSON with the provider first. A failed read becomes nullopt,
    // which doesn't equal the text, so it fails the check too.
    EXPECT_EQ(bl_core::settings::get_raw(*stored, "ai.ring").value_or(std::nullopt),
              R"({"provider":"codex","window":"weekly"})");
}

// Waiting until the item is gone, before switching on again, keeps the second lookup from finding
// the old one.
TEST(AiTray, TrayOffRemovesTheItemAndOnBringsItBack) {
    AiTrayFixture f;
    ASSERT_EQ(f.call("ai_set_tray", R"({"enabled":false})")["ok"], true);
    EXPECT_TRUE(f.gone());
    EXPECT_FALSE(f.state->ai_usage->snapshot().tray_enabled);
    ASSERT_EQ(f.call("ai_set_tray", R"({"enabled":true})")["ok"], true);
    ASSERT_TRUE(f.find_item());
    EXPECT_TRUE(f.shows(kTwoProviders));
}

TEST(AiTray, OpenShowsTheMainWindowAtTheAiTab) {
    AiTrayFixture f;
    // The fixture opens no windows, and windows::show() only logs an error when the label has
    // none, so they must be open before the click.
    for (auto config : brimlatch_lib::harness::loaded_windows()) f.host.open(config);
    f.host.scenario("main", "events");
    ASSERT_TRUE(f.shows(kTwoProviders));
    auto entries = f.entries();
    auto open = std::ranges::find(entries, std::string("Open AI Usage…"), &MenuEntry::label);
    ASSERT_NE(open, entries.end());
    ASSERT_TRUE(framework::testing::click(f.item, open->id));
    Json shown = f.shown();
    ASSERT_FALSE(shown.is_null());
    EXPECT_EQ(shown.value("tab", Json()), "ai") << shown.dump();
    // Checked apart from the event, because windows::show() emits it even when showing the window
    // failed.
    EXPECT_TRUE(f.host.app().window("main")->is_visible().value_or(false));
}

TEST(AiTray, ALanguageChangeRelabelsIt) {
    AiTrayFixture f;
    ASSERT_TRUE(f.shows(kTwoProviders));
    ASSERT_EQ(f.call("app_set_language", R"({"language":"vi"})")["ok"], true);
    std::string seen;
    // Menu and title arrive separately, so both must match in the same pass. The last label seen
    // is kept for the failure message.
    EXPECT_TRUE(pump_until([&] {
        auto entries = f.entries();
        seen = entries.empty() ? "" : entries.front().label;
        return seen == i18n::tr(i18n::Lang::Vi, "refresh") &&
               framework::testing::item_properties(f.item)["Title"] == i18n::tr(i18n::Lang::Vi, "tooltip");
    })) << seen;
}

}  // namespace

namespace {

TEST(AiCommands, ArgumentsRepliesAndStoreFailures) {
    AiTrayFixture f;
    Json got = f.commands.value("ai_usage_get");
    ASSERT_TRUE(got.is_object());
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    // Compared in order: the reply keeps the order of insertion, where sorted keys would begin
    // with "claudeKeychain".
    EXPECT_EQ(keys, (std::vector<std::string>{"providers", "updatedAt", "headline", "ringShows", "ring", "trayEnabled",
                                              "claudeKeychain"}));
    // With no ring chosen, the headline is the highest five-hour limit, here 40, not the weekly
    // 12.5.
    EXPECT_EQ(got["headline"], 40);

    struct Case {
        const char* cmd;
        const char* args;
        bool ok;
        std::optional<RingChoice> ring;  // the ring after the call
    };
    // The rows share one fixture and depend on their order: a refused call must leave the ring of
    // the row before it. A choice may be a pair or an object, unknown keys in the object are
    // ignored, and leaving the choice out returns the ring to automatic.
    const Case cases[] = {
        {"ai_set_ring", R"({"choice":["codex","weekly"]})", true, RingChoice{"codex", "weekly"}},
        {"ai_set_ring", R"({"choice":{"provider":"codex"}})", false, RingChoice{"codex", "weekly"}},
        {"ai_set_ring", R"({"choice":["codex"]})", false, RingChoice{"codex", "weekly"}},
        {"ai_set_ring", R"({"choice":{"provider":"codex","window":"five_hour","x":1}})", true,
         RingChoice{"codex", "five_hour"}},
        {"ai_set_ring", R"({})", true, std::nullopt},
        {"ai_set_tray", R"({})", false, std::nullopt},
        {"ai_set_claude_keychain", R"({"on":"yes"})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        Json reply = f.call(c.cmd, c.args);
        // The type is tested first, so a reply that isn't an object counts as a failure instead of
        // being indexed.
        EXPECT_EQ(reply.is_object() && reply["ok"] == true, c.ok) << c.cmd << " " << c.args << " " << reply.dump();
        EXPECT_EQ(f.state->ai_usage->snapshot().ring, c.ring) << c.cmd << " " << c.args;
    }
    // This command replies with null on success, so its effect is checked in the snapshot.
    EXPECT_TRUE(f.commands.value("ai_set_claude_keychain", Json::parse(R"({"on":true})")).is_null());
    EXPECT_EQ(f.state->ai_usage->snapshot().claude_keychain, true);

    Json refreshed = f.commands.value("ai_usage_refresh");
    EXPECT_TRUE(refreshed["updatedAt"].is_number()) << refreshed.dump();
    EXPECT_EQ(refreshed["claudeKeychain"], true);

    {
        auto conn = f.state->db->conn();
        ASSERT_TRUE(conn);
        // Without the settings table no setting can be stored, which forces the failure path of
        // the three commands below. The block gives the connection back before they run.
        ASSERT_EQ(sqlite3_exec(conn->raw(), "DROP TABLE settings", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Name and arguments share one string, split at the first bar. The arguments are valid, so the
    // error can only come from the store.
    for (const auto* cmd : {R"(ai_set_tray|{"enabled":false})", R"(ai_set_ring|{"choice":null})",
                            R"(ai_set_claude_keychain|{"on":false})"}) {
        std::string_view text = cmd;
        auto bar_at = text.find('|');
        Json reply = f.call(std::string(text.substr(0, bar_at)), std::string(text.substr(bar_at + 1)));
        EXPECT_EQ(reply["error"]["code"], "internal") << cmd << " " << reply.dump();
    }
    // The refused switch must not reach the snapshot: what is in memory may not run ahead of what
    // is stored.
    EXPECT_TRUE(f.state->ai_usage->snapshot().tray_enabled);
}

}  // namespace
