#include "brimlatch_lib/services/database_check.hpp"

#include <algorithm>
#include <optional>

#include "bl_core/clock.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::database_check {

namespace {
constexpr std::string_view kTarget = "brimlatch_lib::database_check";
}  // namespace

support::Outcome<void> DailyCheck::start(bl_core::Db& db, Schedule schedule) {
    // Nothing is ever sent: the channel only carries its closing, which ends the wait at once at exit.
    return thread_.start("bl-db-check", [&db, schedule](support::Channel<std::monostate>& wake) {
        const auto stop = support::thread_stop();
        const std::int64_t period = schedule.period.count();
        // The start stands for a check when no passed one is known; a check begun here counts whatever came of it.
        const std::int64_t started = bl_core::now_ms();
        std::optional<std::int64_t> tried;
        for (;;) {
            const std::int64_t now = bl_core::now_ms();
            const auto passed = bl_core::check::last_passed(db.file());
            std::int64_t since = passed && *passed <= now ? *passed : started;
            if (tried) since = std::max(since, *tried);
            const auto wait = std::clamp<std::int64_t>(since + period - now, 0, schedule.poll.count());
            const auto woken = wake.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait));
            if (std::holds_alternative<support::Closed>(woken)) return;
            if (bl_core::now_ms() < since + period) continue;
            tried = bl_core::now_ms();
            // Damage met already stopped the writes and told the window; a check has nothing to add.
            if (db.damaged()) continue;
            const auto until = std::chrono::steady_clock::now() + schedule.bound;
            auto checked = db.check([&] { return stop.stopped() || std::chrono::steady_clock::now() >= until; });
            if (checked) {
                support::log::info(kTarget, "the database file passed its check");
            } else if (!db.damaged()) {
                support::log::warn(kTarget, "the database check did not finish",
                                   {{"error", checked.error().message()}});
            }
        }
    });
}

void DailyCheck::stop() { thread_.stop(); }

std::shared_ptr<DailyCheck> start_daily_check(bl_core::Db& db) {
    auto check = std::make_shared<DailyCheck>();
    // Without it the file is still checked by a start a day after the last check.
    if (auto started = check->start(db, Schedule{}); !started) {
        support::log::warn(kTarget, "the daily database check did not start", {{"error", started.error()}});
        return nullptr;
    }
    return check;
}

}  // namespace brimlatch_lib::services::database_check
