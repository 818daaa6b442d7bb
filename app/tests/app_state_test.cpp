#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bl_core/settings.hpp"
#include "command_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

// When the state goes, its parts stop latest first and before any other member goes: the part started first may
// still use the database while it stops.
TEST(AppState, ItsPartsStopLatestFirstWhileTheDatabaseIsStillOpen) {
    support::TempDir dir;
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    auto db = bl_core::Db::open(dir / "brimlatch.db", {});
    ASSERT_TRUE(db) << db.error().message();
    auto state = brimlatch_lib::harness::app_state(*app, std::move(*db), dir / "data", "device-a");
    std::vector<std::string> steps;
    bl_core::Db& open = *state->db;
    state->parts.add("the first", [&steps, &open] {
        auto conn = open.conn();
        const bool answered = conn && bl_core::settings::get_raw(*conn, "any.key");
        steps.push_back(answered ? "the first, on the database" : "the first, without it");
    });
    state->parts.add("the second", [&steps] { steps.push_back("the second"); });
    state.reset();
    EXPECT_EQ(steps, (std::vector<std::string>{"the second", "the first, on the database"}));
}

}  // namespace
