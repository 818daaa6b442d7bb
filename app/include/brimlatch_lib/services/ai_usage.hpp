#pragma once
// AI usage at work in the program: the service of the state wired to the tray and the pages, its thread, and
// the second tray icon "ai-usage", a ring that fills clockwise with the tracked percentage, with a menu of the
// tracked provider's windows. The text bar and the time-left text serve the system monitor's tray menu as well.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bl_ai_usage/service.hpp"
#include "bl_core/db.hpp"
#include "brimlatch_lib/i18n/lang.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"

namespace brimlatch_lib::services::ai_usage {

inline constexpr std::string_view kIconId = "ai-usage";
inline constexpr int kRingSize = 64;

// The ring icon in straight (not premultiplied) RGBA, rows from the top. Without a headline the whole ring is
// grey. Drawn pixel by pixel: the colours must be exact, which a premultiplying painter cannot give.
std::vector<std::uint8_t> draw_ring(std::optional<double> headline);

// 25 cells, "▃" for the used share (rounded) and "▁" for the rest.
std::string bar(double percent);

// The time left as days and hours, hours and minutes, or minutes, rounded up to the minute; none left is 0m.
std::string fmt_duration(i18n::Lang lang, std::int64_t ms);

// The provider whose windows the menu lists: the chosen ring's, else the shown ring's, else the first with a
// percentage.
std::optional<std::pair<std::size_t, const bl_ai_usage::ProviderUsage*>> tracked(
    const bl_ai_usage::UsageSnapshot& snapshot);

// The window that "ai-ring-{i}-{j}" stands for in this snapshot.
std::optional<bl_ai_usage::RingChoice> ring_choice_for_id(const bl_ai_usage::UsageSnapshot& snapshot,
                                                          std::string_view id);

// The icon's whole menu; now_ms is the wall clock the reset times count from.
std::vector<framework::plugins::MenuItem> menu(i18n::Lang lang, const bl_ai_usage::UsageSnapshot& snapshot,
                                               std::int64_t now_ms);

// Creates, updates or removes the icon to match the snapshot, its texts in `lang`; an item picked from the menu
// goes to on_pick. Any thread; failures are logged.
void update_tray(framework::App& app, i18n::Lang lang, const bl_ai_usage::UsageSnapshot& snapshot,
                 std::function<void(std::string)> on_pick);

// What picking an item of the icon's menu does: a ring chosen is stored in `db`; on the main thread.
void on_menu(framework::App& app, bl_ai_usage::AiUsageService& service, bl_core::Db& db, std::string_view id);

// The service as start-up builds it, reading its settings on the connection to `db` start-up holds: every change
// redraws the icon in the language `lang` gives then, and reaches all windows as "ai://usage". Its thread starts
// with the service's own start(); its relabel() rebuilds the icon, never waiting for the main loop.
std::unique_ptr<bl_ai_usage::AiUsageService> make_service(framework::App& app, bl_core::Conn& conn, bl_core::Db& db,
                                                          std::function<i18n::Lang()> lang);

}  // namespace brimlatch_lib::services::ai_usage
