#include "brimlatch_lib/services/note_images.hpp"

#include <system_error>

#include "bl_notes/images.hpp"
#include "framework/state.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::note_images {

namespace {
// The clean-up belongs to the notes, and its log lines say so.
constexpr std::string_view kTarget = "brimlatch_lib::commands::notes";
}  // namespace

void clean_once(state::AppState& state) {
    auto removed = bl_notes::images::clean(*state.db, state.picture_dir, kMinAge);
    if (!removed) {
        support::log::warn(kTarget, "cleaning note pictures failed", {{"error", removed.error().message()}});
        return;
    }
    if (*removed > 0) support::log::info(kTarget, "unused note pictures deleted", {{"removed", *removed}});
}

ImageCleanup::ImageCleanup(framework::App& app, Schedule schedule)
    // Nothing is ever sent: the channel only carries its closing, which ends the wait at once at exit.
    : thread_("bl-note-images", [&app, schedule](support::Channel<std::monostate>& wake) {
          auto next = std::chrono::steady_clock::now() + schedule.first;
          while (!std::holds_alternative<support::Closed>(wake.recv_until(next))) {
              framework::with_state<state::AppState>(app, "bl-note-images", clean_once);
              next = std::chrono::steady_clock::now() + schedule.period;
          }
      }) {}

void ImageCleanup::stop() { thread_.join(); }

void start_image_cleanup(framework::App& app) {
    try {
        framework::with_state<state::AppState>(app, "bl-note-images", [&app](state::AppState& state) {
            state.parts.own("bl-note-images", std::make_shared<ImageCleanup>(app, Schedule{}));
        });
    } catch (const std::system_error&) {
        // Without the clean-up only disk space is lost, which is no reason to refuse to start.
    }
}

}  // namespace brimlatch_lib::services::note_images
