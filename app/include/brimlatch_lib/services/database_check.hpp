#pragma once
// The daily check of the database file's pages, on the thread "bl-db-check", so that a program left running for
// days finds damage at rest as a start would, without the window or the writing connection waiting for it.
#include <chrono>
#include <memory>
#include <variant>

#include "bl_core/check.hpp"
#include "bl_core/db.hpp"
#include "support/thread.hpp"

namespace brimlatch_lib::services::database_check {

struct Schedule {
    // A check that passed holds this long; the next one comes then, and a check that did not finish is tried
    // again this long after it began.
    std::chrono::milliseconds period{bl_core::check::kPeriod};
    // How often the wall clock is read while waiting: a suspended machine's steady clock stands still.
    std::chrono::milliseconds poll{std::chrono::hours(1)};
    // The longest one check may read the file; one that takes longer is given up until the next period.
    std::chrono::milliseconds bound{std::chrono::minutes(2)};
};

class DailyCheck {
public:
    // Starts the thread, or says that the system refused it. The first check falls a period after the last one
    // that passed (the start's own, often), or a period after now when none is known.
    support::Outcome<void> start(bl_core::Db& db, Schedule schedule);
    // Interrupts a check under way and joins the thread. Idempotent.
    void stop();

private:
    support::ServiceSlot<std::monostate> thread_;
};

// The set-up step's call: the daily schedule; null when the thread did not start, which is logged.
std::shared_ptr<DailyCheck> start_daily_check(bl_core::Db& db);

}  // namespace brimlatch_lib::services::database_check
