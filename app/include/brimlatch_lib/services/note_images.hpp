#pragma once
// The daily clean-up of note pictures that no note references any more, on the thread "bl-note-images".
#include <chrono>
#include <memory>
#include <variant>

#include "brimlatch_lib/state/app_state.hpp"
#include "framework/app.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"

namespace brimlatch_lib::services::note_images {

// A picture younger than this survives even when unreferenced: its note may not have been saved yet.
inline constexpr std::chrono::seconds kMinAge{86400};

struct Schedule {
    std::chrono::milliseconds first{std::chrono::seconds(60)};     // from the start to the first run
    std::chrono::milliseconds period{std::chrono::seconds(86400)};  // from the end of one run to the next
};

// Deletes the unreferenced pictures of the state's picture folder once and logs what came of it.
void clean_once(state::AppState& state);

// The running clean-up thread. It takes the application state afresh for every run and skips the run when
// there is none.
class ImageCleanup {
public:
    ImageCleanup(framework::App& app, Schedule schedule);
    ImageCleanup(const ImageCleanup&) = delete;
    ImageCleanup& operator=(const ImageCleanup&) = delete;

    // Ends the wait for the next run and joins the thread; a run under way is finished first. Idempotent.
    void stop();

private:
    support::ServiceThread<std::monostate> thread_;
};

// The set-up step's call: starts the thread on the daily schedule and hands it to the state's parts, which stop
// it before the state goes. Should the thread not start, the program goes on without it.
void start_image_cleanup(framework::App& app);

}  // namespace brimlatch_lib::services::note_images
