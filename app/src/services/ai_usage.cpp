/*
 * Shows AI usage in the tray as a ring icon with a menu, and acts on what is picked there.
 * make_service() wires the service's outlets so that a published snapshot goes both to
 * update_tray() and, as an event, to the windows. update_tray() draws the ring and builds the menu
 * from the same snapshot. A pick comes back as an item id to on_menu(), which changes the ring
 * choice, asks for a refresh or opens the window. The ids hold provider and window positions, so
 * the code that writes them and the code that reads them must agree.
 */
#include "brimlatch_lib/services/ai_usage.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "bl_core/clock.hpp"
#include "brimlatch_lib/events.hpp"
#include "brimlatch_lib/i18n/tr.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::ai_usage {

namespace {

using bl_ai_usage::ProviderUsage;
using bl_ai_usage::RingChoice;
using bl_ai_usage::UsageSnapshot;
using bl_ai_usage::UsageWindow;
using framework::plugins::MenuItem;
using framework::plugins::menu_item;
using framework::plugins::menu_separator;

constexpr std::string_view kTarget = "brimlatch_lib::ai_usage";

struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kRed{0xEF, 0x44, 0x44};
constexpr Rgb kAmber{0xF5, 0x9E, 0x0B};
constexpr Rgb kGreen{0x22, 0xC5, 0x5E};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};
constexpr Rgb kGrey{0xA0, 0xA0, 0xA0};
// Lengths in pixels: around a centre of 32, an outer radius of 30 puts the ring's edge at 2 and
// 62, and the band is 12.8 wide.
constexpr double kInner = 17.2;
constexpr double kOuter = 30.0;
constexpr double kCentre = 32.0;

// tr() gives empty text for an id it does not know, and then the label that came with the window
// is shown.
std::string window_name(i18n::Lang lang, const UsageWindow& w) {
    auto text = i18n::tr(lang, w.id);
    return text.empty() ? w.label : std::string(text);
}

// Windows without a percentage are left out but still counted in j, so the id holds the true
// position. ring_choice_for_id() rebuilds the same id, so its format and filter must match these.
MenuItem ring_submenu(i18n::Lang lang, const UsageSnapshot& snapshot) {
    MenuItem sub = menu_item("ai-ring", std::string(i18n::tr(lang, "ring")), true);
    MenuItem automatic = menu_item("ai-ring-auto", std::string(i18n::tr(lang, "ring_auto")), true);
    automatic.checked = !snapshot.ring.has_value();
    sub.submenu.push_back(std::move(automatic));
    for (std::size_t i = 0; i < snapshot.providers.size(); ++i) {
        const auto& p = snapshot.providers[i];
        for (std::size_t j = 0; j < p.windows.size(); ++j) {
            const auto& w = p.windows[j];
            if (!w.used_percent) continue;
            MenuItem choice = menu_item(fmt::format("ai-ring-{}-{}", i, j),
                                        fmt::format("{} · {}", p.name, window_name(lang, w)));
            choice.checked = snapshot.ring && snapshot.ring->provider == p.provider && snapshot.ring->window == w.id;
            sub.submenu.push_back(std::move(choice));
        }
    }
    return sub;
}

// A reset time far from now, in either direction, must not wrap around: the difference is taken wide and held
// to the range of the duration text.
std::int64_t until(std::int64_t at, std::int64_t now) {
    __int128 left = static_cast<__int128>(at) - now;
    return static_cast<std::int64_t>(std::clamp<__int128>(left, INT64_MIN, INT64_MAX));
}

}  // namespace

// The pixels are RGBA, four bytes each, row by row, and start out fully transparent. No headline
// gives a plain grey ring, which differs from a known 0 percent, drawn as a faint white one.
std::vector<std::uint8_t> draw_ring(std::optional<double> headline) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kRingSize) * kRingSize * 4, 0);
    Rgb fill_colour = kGreen;
    double fill = 0;
    if (headline) {
        const double p = *headline;
        // A NaN fails both comparisons and ends up green, and the next line gives it an empty
        // fill, because clamp would let it through.
        fill_colour = p >= 85 ? kRed : p >= 60 ? kAmber : kGreen;
        fill = std::isnan(p) ? 0 : std::clamp(p, 0.0, 100.0) / 100;
    }
    for (int y = 0; y < kRingSize; ++y) {
        for (int x = 0; x < kRingSize; ++x) {
            const double dx = x + 0.5 - kCentre;
            const double dy = y + 0.5 - kCentre;
            const double r = std::sqrt(dx * dx + dy * dy);
            // Softens both edges over one pixel: at r = 16.7 the inner factor is 0, at 17.2 it is
            // 0.5 and from 17.7 on it is 1. The outer factor falls in the same way around 30.
            const double coverage = std::clamp(r - kInner + 0.5, 0.0, 1.0) * std::clamp(kOuter - r + 0.5, 0.0, 1.0);
            if (coverage <= 0) continue;
            Rgb colour = kGrey;
            double alpha = 200;
            if (headline) {
                // Swapping the arguments and negating dy makes the angle start at the top and run
                // clockwise. Straight right gives 0.25; straight left gives -0.25, which the next
                // line turns into 0.75. At 50 percent the right half is therefore filled.
                double t = std::atan2(dx, -dy) / (2 * std::numbers::pi);
                if (t < 0) t += 1;
                if (fill > t) {
                    colour = fill_colour;
                    alpha = 255;
                } else {
                    colour = kWhite;
                    alpha = 70;
                }
            }
            auto* px = &pixels[(static_cast<std::size_t>(y) * kRingSize + x) * 4];
            px[0] = colour.r;
            px[1] = colour.g;
            px[2] = colour.b;
            // Coverage scales the alpha alone, so edge pixels keep their full colour and fade into
            // whatever lies behind the icon.
            px[3] = static_cast<std::uint8_t>(std::clamp(std::round(alpha * coverage), 0.0, 255.0));
        }
    }
    return pixels;
}

// A cell stands for 4 percent, rounded to the nearest: 49 gives 12.25 and fills 12 cells, 50 gives
// 12.5 and fills 13. NaN is tested first because converting it to int is undefined.
std::string bar(double percent) {
    constexpr int kCells = 25;
    int filled = 0;
    if (!std::isnan(percent)) filled = static_cast<int>(std::round(std::clamp(percent, 0.0, 100.0) / 100 * kCells));
    std::string out;
    for (int i = 0; i < kCells; ++i) out += i < filled ? "\u2583" : "\u2581";
    return out;
}

// Rounds up to whole minutes, so 60001 ms reads as 2 and time still left does not show as 0; zero
// or negative input does. Adding the remainder's minute after the division avoids an overflow near
// the largest value.
std::string fmt_duration(i18n::Lang lang, std::int64_t ms) {
    const std::int64_t minutes = ms > 0 ? ms / 60000 + (ms % 60000 != 0 ? 1 : 0) : 0;
    // 1500 minutes split into 1 day, 1 hour and 0 minutes. The key picks the text, and a
    // placeholder missing from it is simply not replaced.
    const std::int64_t d = minutes / 1440, h = minutes % 1440 / 60, m = minutes % 60;
    std::string_view key = minutes >= 1440 ? "dur_dh" : minutes < 60 ? "dur_m" : "dur_hm";
    std::string text(i18n::tr(lang, key));
    text = i18n::fill(std::move(text), "{d}", std::to_string(d));
    text = i18n::fill(std::move(text), "{h}", std::to_string(h));
    return i18n::fill(std::move(text), "{m}", std::to_string(m));
}

// Picks the provider that the menu details, with its position for the ids. The pointer leads into
// the snapshot, which must stay alive and unchanged while it is used.
std::optional<std::pair<std::size_t, const ProviderUsage*>> tracked(const UsageSnapshot& snapshot) {
    const auto& providers = snapshot.providers;
    auto index_of = [&](const std::optional<RingChoice>& choice) -> std::optional<std::size_t> {
        if (!choice) return std::nullopt;
        auto it = std::ranges::find(providers, choice->provider, &ProviderUsage::provider);
        if (it == providers.end()) return std::nullopt;
        return static_cast<std::size_t>(it - providers.begin());
    };
    // The user's choice comes first, then the one the ring shows, then the first provider with a
    // percentage. A choice whose provider is not in the list falls through to the next step.
    auto found = index_of(snapshot.ring);
    if (!found) found = index_of(snapshot.ring_shows);
    if (!found) {
        auto it = std::ranges::find_if(providers, [](const ProviderUsage& p) {
            return std::ranges::any_of(p.windows, [](const UsageWindow& w) { return w.used_percent.has_value(); });
        });
        if (it != providers.end()) found = static_cast<std::size_t>(it - providers.begin());
    }
    if (!found) return std::nullopt;
    return std::pair{*found, &providers[*found]};
}

// "ai-ring-1-0" means the first window of the second provider. Rebuilding the ids instead of
// parsing them means that malformed or outdated positions match nothing.
std::optional<RingChoice> ring_choice_for_id(const UsageSnapshot& snapshot, std::string_view id) {
    for (std::size_t i = 0; i < snapshot.providers.size(); ++i) {
        const auto& p = snapshot.providers[i];
        for (std::size_t j = 0; j < p.windows.size(); ++j)
            if (p.windows[j].used_percent && fmt::format("ai-ring-{}-{}", i, j) == id)
                return RingChoice{p.provider, p.windows[j].id};
    }
    return std::nullopt;
}

std::vector<MenuItem> menu(i18n::Lang lang, const UsageSnapshot& snapshot, std::int64_t now_ms) {
    std::vector<MenuItem> items;
    items.push_back(menu_item("ai-refresh", std::string(i18n::tr(lang, "refresh")), true));
    items.push_back(menu_separator());
    // Stays false both when no provider is tracked and when the tracked one has no percentages, so
    // either case gets the "no_percent" line.
    bool listed = false;
    if (auto found = tracked(snapshot)) {
        const auto& [i, p] = *found;
        items.push_back(
            menu_item(fmt::format("ai-h{}", i), p->plan ? fmt::format("{} {}", p->name, *p->plan) : p->name, false));
        for (std::size_t j = 0; j < p->windows.size(); ++j) {
            const auto& w = p->windows[j];
            if (!w.used_percent) continue;
            listed = true;
            // fmt writes numbers the same in every locale.
            items.push_back(menu_item(
                fmt::format("ai-p{}-w{}", i, j),
                fmt::format("{}  {:.0f}%  {}", bar(*w.used_percent), *w.used_percent, window_name(lang, w)), true));
            if (w.resets_at)
                items.push_back(menu_item(fmt::format("ai-r{}-w{}", i, j),
                                          i18n::fill(std::string(i18n::tr(lang, "resets_in")), "{left}",
                                                     fmt_duration(lang, until(*w.resets_at, now_ms))),
                                          false));
        }
    }
    if (!listed) items.push_back(menu_item("ai-none", std::string(i18n::tr(lang, "no_percent")), false));
    items.push_back(menu_separator());
    items.push_back(ring_submenu(lang, snapshot));
    items.push_back(menu_item("ai-open", std::string(i18n::tr(lang, "open")), true));
    return items;
}

// Brings the icon in line with the snapshot: it is removed when the tray is switched off or there
// are no providers, and otherwise created or updated.
void update_tray(framework::App& app, i18n::Lang lang, const UsageSnapshot& snapshot,
                 std::function<void(std::string)> on_pick) {
    const auto& tray = app.plugins().tray;
    if (!tray) return;
    if (!snapshot.tray_enabled || snapshot.providers.empty()) {
        if (tray->icon(kIconId)) (void)tray->remove_icon(kIconId);
        return;
    }
    auto pixels = draw_ring(snapshot.headline);
    auto items = menu(lang, snapshot, bl_core::now_ms());
    std::string tooltip(i18n::tr(lang, "tooltip"));

    auto icon = tray->icon(kIconId);
    if (!icon) {
        // on_pick is handed over only when the icon is created; later updates keep the first
        // callback. It must therefore look up current data when called and not hold a snapshot.
        auto made = tray->add_icon(std::string(kIconId), std::move(on_pick));
        if (made) {
            std::optional<std::string> failed;
            // All three calls run before the loop looks at their results, and the first error is
            // the one kept for the log.
            for (auto done : {support::as_outcome((*made)->set_icon(kRingSize, kRingSize, std::move(pixels))),
                              (*made)->set_tooltip(std::move(tooltip)), (*made)->set_menu(std::move(items))})
                if (!done && !failed) failed = done.error();
            if (!failed) return;
            // An icon without its picture is taken away again, so the next update builds it anew.
            (void)tray->remove_icon(kIconId);
            support::log::warn(kTarget, "failed to create AI usage tray icon", {{"error", *failed}});
            return;
        }
        // Another thread's update may have built it since the lookup; this one then updates it.
        icon = tray->icon(kIconId);
        // The pixels, menu and tooltip are moved from only when creation succeeds, so on this path
        // they are still whole for the update below.
        if (!icon) {
            support::log::warn(kTarget, "failed to create AI usage tray icon", {{"error", made.error()}});
            return;
        }
    }
    (void)icon->set_icon(kRingSize, kRingSize, std::move(pixels));
    (void)icon->set_menu(std::move(items));
    (void)icon->set_tooltip(std::move(tooltip));
}

// The order of the tests matters: "ai-ring-auto" also begins with "ai-ring-", and both of those
// begin with "ai-". What is left for the last branch, such as "ai-open" or a usage line, opens the
// window.
void on_menu(framework::App& app, bl_ai_usage::AiUsageService& service, bl_core::Db& db, std::string_view id) {
    if (id == "ai-ring-auto") {
        (void)service.set_ring(db, std::nullopt);
    } else if (id == "ai-refresh") {
        service.refresh_soon();
    } else if (id.starts_with("ai-ring-")) {
        // The id is resolved against the snapshot at the time of the pick; if it matches nothing,
        // the ring choice stays as it is.
        if (auto choice = ring_choice_for_id(service.snapshot(), id)) (void)service.set_ring(db, choice);
    } else if (id.starts_with("ai-")) {
        windows::show(app, windows::Target::Ai, bl_core::now_ms());
    }
}

// The outlets refer to app and db, so both must outlive the service. The menu callback reaches the
// service through a plain pointer and must not run after it is destroyed.
std::unique_ptr<bl_ai_usage::AiUsageService> make_service(framework::App& app, bl_core::Conn& conn, bl_core::Db& db,
                                                          std::function<i18n::Lang()> lang) {
    // The icon's menu acts on the service that draws the icon, which exists only once its outlets do: they reach
    // it through this place, filled in before the service publishes anything.
    auto made = std::make_shared<bl_ai_usage::AiUsageService*>(nullptr);
    bl_ai_usage::ServiceOutlets outlets{
        [&app, &db, lang = std::move(lang), made](const UsageSnapshot& copy) {
            // lang() is asked again for each snapshot, so a changed language shows at the next
            // update.
            update_tray(app, lang(), copy, [&app, &db, made](std::string id) { on_menu(app, **made, db, id); });
        },
        [&app](const UsageSnapshot& copy) { app.emit_all(std::string(events::kAiUsage), copy.to_json()); }};
    auto service = std::make_unique<bl_ai_usage::AiUsageService>(conn, std::move(outlets));
    *made = service.get();
    // Returning the unique_ptr moves ownership but not the service itself, so the address stored
    // in made stays right.
    return service;
}

}  // namespace brimlatch_lib::services::ai_usage
