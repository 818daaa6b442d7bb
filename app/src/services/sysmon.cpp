/*
 * Measures processor, memory and disk load and shows it in a tray icon with a menu. A thread
 * samples and redraws every two seconds while some metric is chosen; with none chosen it removes
 * the icon and sleeps until woken. Callers that want a snapshot reuse the last sample while it is
 * fresh and otherwise take a new one. The sampler, the last sample and the choice of metrics each
 * have their own lock. The remembered tray parts say what the menu was built for: clearing them
 * and then waking the thread is how a change of language or choice gets the menu rebuilt.
 */
#include "brimlatch_lib/services/sysmon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "bl_core/clock.hpp"
#include "bl_core/settings.hpp"
#include "brimlatch_lib/events.hpp"
#include "brimlatch_lib/i18n/tr.hpp"
#include "brimlatch_lib/services/ai_usage.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "framework/app.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::sysmon {

namespace {

using framework::plugins::MenuItem;
using framework::plugins::menu_item;
using framework::plugins::menu_separator;
using support::json::Json;

constexpr std::string_view kTarget = "brimlatch_lib::sysmon";
// One nanosecond under 1.5 seconds: compared with <=, a sample aged exactly 1.5 seconds is already
// stale.
constexpr auto kFresh = std::chrono::nanoseconds(1'499'999'999);
constexpr auto kPeriod = std::chrono::seconds(2);
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Indexed by the number of the Metric, so the order must follow that enum.
constexpr std::string_view kLabelKeys[] = {"sys_cpu", "sys_ram", "sys_disk"};

struct Rgba {
    std::uint8_t r, g, b, a;
};
constexpr Rgba kTrack{255, 255, 255, 70};
constexpr Rgba kGreen{0x22, 0xC5, 0x5E, 255};
constexpr Rgba kAmber{0xF5, 0x9E, 0x0B, 255};
constexpr Rgba kRed{0xEF, 0x44, 0x44, 255};
// Rows 6 to 57, both included, give 52 pixels, which is 13 steps of 4. The limits in fill_of()
// rest on this height.
constexpr int kTop = 6;
constexpr int kBottom = 57;
constexpr int kBarWidth = 14;

std::string label(i18n::Lang lang, Metric metric) {
    return std::string(i18n::tr(lang, kLabelKeys[static_cast<std::size_t>(metric)]));
}

// The fill in pixels of a value above 0: 4 × the nearest of 13 steps, halves away from zero, at least one step.
int fill_of(double value) {
    // For example, 50 gives 6.5 steps, rounded to 7, so 28 pixels. A value of 1 rounds to no step
    // and is lifted to 4 pixels, and anything above 100 stays at 52.
    return std::clamp(4 * static_cast<int>(std::round(std::min(value, 100.0) * 13 / 100)), 4, 52);
}

// fmt writes numbers the same in every locale.
std::string gigabytes(std::uint64_t used, std::uint64_t total) {
    return fmt::format("{:.1f} / {:.1f} GB", static_cast<double>(used) / kGiB, static_cast<double>(total) / kGiB);
}

void run(framework::App& app, SysmonService& service, const std::function<i18n::Lang()>& lang,
         SysmonService::Wake& wake) {
    for (;;) {
        // The choice and the language are read anew on each pass, so a wake is all it takes to
        // apply a change.
        const Shown shown = service.shown();
        std::variant<std::monostate, support::TimedOut, support::Closed> got;
        if (shown.cpu || shown.ram || shown.disk) {
            const Load load = service.sample();
            update_tray(app, service, lang(), shown, load);
            // The two seconds count from the end of the drawing, so slow sampling stretches the
            // rhythm instead of piling up passes.
            got = wake.recv_until(std::chrono::steady_clock::now() + kPeriod);
            if (std::holds_alternative<support::TimedOut>(got)) continue;
        } else {
            remove_tray(app, service);
            // With nothing to show the wait has no deadline, so the thread costs nothing until a
            // wake or the stop.
            got = wake.recv();
        }
        if (std::holds_alternative<support::Closed>(got)) return;
        // Several wakes fold into one pass.
        while (wake.try_recv()) {
        }
    }
}

}  // namespace

Json SysmonSnapshot::to_json() const {
    Json j = Json::object();
    j["load"] = load.to_json();
    j["tray"] = tray.to_json();
    return j;
}

// Reduces a value to what can be seen of it: fill height and colour, where 1 is green, 2 amber and
// 3 red. Equal bars mean an equal picture, which lets update_tray() skip the drawing. The limits
// 60 and 85 must match those in icon(). For example, 85 gives 44 pixels in red.
Bar bar_of(std::optional<double> value) {
    if (!value) return {0, 0};
    const double v = *value;
    // Written as "not above 0" so that a NaN also ends here and never reaches the rounding.
    if (!(v > 0)) return {0, 1};
    return {fill_of(v), v >= 85 ? 3 : v >= 60 ? 2 : 1};
}

// Draws up to three bars on a transparent ground, four bytes a pixel in the order red, green,
// blue, alpha. Painting replaces pixels instead of blending them. The bars reach column 58 and row
// 57, so the icon must be at least 59 pixels each way.
std::vector<std::uint8_t> icon(std::span<const std::optional<double>> values) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kIconSize) * kIconSize * 4, 0);
    auto paint = [&](int left, int top, Rgba colour) {
        for (int y = top; y <= kBottom; ++y)
            for (int x = left; x < left + kBarWidth; ++x) {
                auto* px = &pixels[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
                px[0] = colour.r;
                px[1] = colour.g;
                px[2] = colour.b;
                px[3] = colour.a;
            }
    };
    const int n = std::max<int>(1, static_cast<int>(std::min<std::size_t>(values.size(), 3)));
    // Bars are 14 wide and start 20 apart, and the group is centred: one bar starts at column 25,
    // two at 15 and 35, three at 5, 25 and 45.
    const int first = (70 - 20 * n) / 2;
    // With no values n is still 1, so the second condition is what keeps the loop from reading an
    // empty span.
    for (int i = 0; i < n && i < static_cast<int>(values.size()); ++i) {
        const int left = first + 20 * i;
        paint(left, kTop, kTrack);
        const auto& value = values[static_cast<std::size_t>(i)];
        // A missing value and a zero both show the bare track.
        if (!value || !(*value > 0)) continue;
        const Rgba fill = *value >= 85 ? kRed : *value >= 60 ? kAmber : kGreen;
        // The fill grows up from the bottom row: at 50 it is 28 pixels high, so it starts at row
        // 30 and ends at row 57.
        paint(left, kBottom + 1 - fill_of(*value), fill);
    }
    return pixels;
}

std::string line_text(i18n::Lang lang, Metric metric, const Load& load) {
    auto value = load.get(metric);
    if (!value) return fmt::format("{}  \u2013", label(lang, metric));
    // The fixed form sends an exact half to the even neighbour: 62.5 is 62 here while the title shows 63.
    return fmt::format("{}  {:.0f}%  {}", ai_usage::bar(*value), *value, label(lang, metric));
}

std::string detail_text(Metric metric, i18n::Lang lang, const Load& load) {
    switch (metric) {
        case Metric::Cpu:
            return i18n::fill(std::string(i18n::tr(lang, "sys_cores")), "{n}", fmt::format("{}", load.cpu_cores));
        case Metric::Ram: return gigabytes(load.ram_used, load.ram_total);
        case Metric::Disk:
            if (!load.disk_mount) return "\u2013";
            return fmt::format("{} \u00b7 {}", gigabytes(load.disk_used, load.disk_total), *load.disk_mount);
    }
    return {};
}

// A choice that is missing or cannot be read leaves the default in place, so the monitor still
// starts.
SysmonService::SysmonService(bl_core::Conn& conn, Options options) : options_(std::move(options)) {
    auto stored = bl_core::settings::get<Shown>(conn, kShownKey);
    if (stored && *stored) shown_ = **stored;
}

SysmonService::~SysmonService() { stop(); }

// A wake that cannot be delivered is dropped: the thread reads the choice before its first wait
// anyway.
void SysmonService::wake() { (void)thread_.send(std::monostate{}); }

// Sampling has its own lock, so a caller that only wants the last result does not wait for a
// measurement under way.
Load SysmonService::sample() {
    Load load;
    {
        std::lock_guard lock(sampler_mutex_);
        // The sampler is made on first use and then kept, so later samples come from the same one.
        if (!sampler_) sampler_.emplace(options_.sources);
        load = sampler_->sample();
    }
    std::lock_guard lock(last_mutex_);
    last_.emplace(options_.clock(), load);
    return load;
}

Load SysmonService::current() {
    {
        std::lock_guard lock(last_mutex_);
        // The block releases the lock before sample() is called, because sample() takes the same
        // lock to store its result.
        if (last_ && options_.clock() - last_->first <= kFresh) return last_->second;
    }
    return sample();
}

SysmonSnapshot SysmonService::snapshot() {
    Load load = current();
    return {std::move(load), shown()};
}

Shown SysmonService::shown() {
    std::lock_guard lock(shown_mutex_);
    return shown_;
}

// Changes only the choice in memory; set_shown() is what stores it and wakes the thread.
void SysmonService::take_shown(const Shown& shown) {
    std::lock_guard lock(shown_mutex_);
    shown_ = shown;
}

void SysmonService::start(support::ServiceThread<std::monostate>::Body body) {
    if (auto started = thread_.start("bl-sysmon", std::move(body)); !started)
        support::log::error(kTarget, "could not start the system monitor thread", {{"error", started.error()}});
}

void SysmonService::stop() { thread_.stop(); }

void update_tray(framework::App& app, SysmonService& service, i18n::Lang lang, const Shown& shown, const Load& load) {
    const auto& tray = app.plugins().tray;
    if (!tray) return;
    const std::array<std::string, 3> labels = {label(lang, Metric::Cpu), label(lang, Metric::Ram),
                                               label(lang, Metric::Disk)};
    std::string title = bl_sysmon::title(load, shown, labels);
    // The title shows only the chosen metrics, while the tooltip always covers all three.
    std::string tooltip = bl_sysmon::title(load, Shown{true, true, true}, labels);
    std::vector<std::optional<double>> values;
    std::vector<Bar> bars;
    // The bars follow the order of metrics(), and values and bars are filled side by side from the
    // same reading.
    for (Metric m : shown.metrics()) {
        values.push_back(load.get(m));
        bars.push_back(bar_of(values.back()));
    }

    service.with_tray([&](std::optional<TrayParts>& parts) {
        auto found = tray->icon(kIconId);
        // A relabel can come between this pass's reading of the language and its taking of the parts: the menu
        // it builds is then of the language before, and the next pass, in the new one, builds it again.
        if (!parts || !found || parts->lang != lang) {
            std::vector<MenuItem> menu;
            TrayParts made;
            for (Metric m : bl_sysmon::all_metrics) {
                const auto i = static_cast<int>(m);
                // The ids are built from the metric's number, as in "sys-m0" and "sys-d0", and are
                // kept in the parts so later passes can change the texts in place.
                TrayParts::Items ids{m, fmt::format("sys-m{}", i), fmt::format("sys-d{}", i)};
                menu.push_back(menu_item(ids.line, line_text(lang, m, load), true));
                menu.push_back(menu_item(ids.detail, detail_text(m, lang, load), false));
                made.items.push_back(std::move(ids));
            }
            menu.push_back(menu_separator());
            menu.push_back(menu_item("sys-open", std::string(i18n::tr(lang, "sys_open")), true));
            made.bars = bars;
            made.lang = lang;

            if (!found) {
                auto added = tray->add_icon(std::string(kIconId), [&app](std::string id) { on_menu(app, id); });
                if (!added) {
                    support::log::warn(kTarget, "failed to create system monitor tray icon",
                                       {{"error", added.error()}});
                    // The parts are not set on this path, so the next pass tries to create the
                    // icon again.
                    return;
                }
                std::optional<std::string> failed;
                // All four calls are made, in this order, before the first result is looked at;
                // only the first error is kept for the log.
                for (auto done :
                     {support::as_outcome((*added)->set_icon(kIconSize, kIconSize, icon(values))),
                      (*added)->set_title(title), (*added)->set_tooltip(tooltip), (*added)->set_menu(std::move(menu))})
                    if (!done && !failed) failed = done.error();
                if (failed) {
                    // An icon left half made is taken away again, so the next pass builds it anew.
                    (void)tray->remove_icon(kIconId);
                    support::log::warn(kTarget, "failed to create system monitor tray icon", {{"error", *failed}});
                    return;
                }
            } else {
                (void)found->set_menu(std::move(menu));
                (void)found->set_icon(kIconSize, kIconSize, icon(values));
                (void)found->set_title(title);
                (void)found->set_tooltip(tooltip);
            }
            // The parts are remembered only once the icon has its menu; from then on passes take
            // the shorter path below.
            parts = std::move(made);
            return;
        }
        found->together([&] {
            for (const auto& ids : parts->items) {
                (void)found->set_text(ids.line, line_text(lang, ids.metric, load));
                (void)found->set_text(ids.detail, detail_text(ids.metric, lang, load));
            }
            // The load changes a little on nearly every pass, but the bars move in steps of 4
            // pixels, so most small changes need no new picture.
            if (bars != parts->bars) {
                (void)found->set_icon(kIconSize, kIconSize, icon(values));
                parts->bars = std::move(bars);
            }
            (void)found->set_title(std::move(title));
            (void)found->set_tooltip(std::move(tooltip));
        });
    });
}

// The parts go together with the icon, so a later pass that shows metrics again starts with a full
// build.
void remove_tray(framework::App& app, SysmonService& service) {
    service.with_tray([&](std::optional<TrayParts>& parts) {
        parts.reset();
        const auto& tray = app.plugins().tray;
        if (tray && tray->icon(kIconId)) (void)tray->remove_icon(kIconId);
    });
}

// The parts are cleared before the wake; the other way round, the woken pass could still find the
// old ones and keep the old labels.
void relabel(SysmonService& service) {
    service.with_tray([](std::optional<TrayParts>& parts) { parts.reset(); });
    service.wake();
}

// The choice is stored first, so a failed write returns with the memory, the tray and the windows
// unchanged.
bl_core::Result<SysmonSnapshot> set_shown(framework::App& app, SysmonService& service, bl_core::Db& db,
                                          const Shown& shown) {
    {
        auto conn = db.conn();
        if (!conn) return std::unexpected(conn.error());
        if (auto stored = bl_core::settings::set(*conn, kShownKey, shown); !stored)
            return std::unexpected(stored.error());
    }
    // The new choice has to be in memory before the wake, or the woken pass could read the old one
    // and draw it again.
    service.take_shown(shown);
    service.with_tray([](std::optional<TrayParts>& parts) { parts.reset(); });
    service.wake();
    auto snapshot = service.snapshot();
    // The event goes to every window, so all of them show the new choice, not just the one that
    // made it.
    app.emit_all(std::string(events::kSysmonSettings), snapshot.to_json());
    return snapshot;
}

void on_menu(framework::App& app, std::string_view id) {
    // Every line item and the open item; the detail items are disabled.
    if (id.starts_with("sys-")) windows::show(app, windows::Target::System, bl_core::now_ms());
}

// The language function moves into the thread's body, but the app and the service are held by
// reference and must outlive the thread.
void start(framework::App& app, SysmonService& service, std::function<i18n::Lang()> lang) {
    service.start(
        [&app, &service, lang = std::move(lang)](SysmonService::Wake& wake) { run(app, service, lang, wake); });
}

}  // namespace brimlatch_lib::services::sysmon
