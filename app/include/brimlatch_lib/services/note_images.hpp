#pragma once
// The daily clean-up of note pictures that no note references any more, on the thread "bl-note-images".
#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>

#include "bl_core/db.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"

namespace brimlatch_lib::services::note_images {

// A picture younger than this survives even when unreferenced: its note may not have been saved yet.
inline constexpr std::chrono::seconds kMinAge{86400};

struct Schedule {
    std::chrono::milliseconds first{std::chrono::seconds(60)};      // from the start to the first run
    std::chrono::milliseconds period{std::chrono::seconds(86400)};  // from the end of one run to the next
};

// Deletes the pictures of `picture_dir` that no note references any more, once, and logs what came of it.
void clean_once(bl_core::Db& db, const std::filesystem::path& picture_dir);

// The clean-up thread.
class ImageCleanup {
public:
    // Starts the thread on `schedule`, or says that the system refused it.
    support::Outcome<void> start(bl_core::Db& db, std::filesystem::path picture_dir, Schedule schedule);
    // Ends the wait for the next run and joins the thread; a run under way is finished first. Idempotent.
    void stop();

private:
    support::ServiceSlot<std::monostate> thread_;
};

// The set-up step's call: starts the thread on the daily schedule; it is stopped before the database goes. Should
// the thread not start, the program goes on without it: null then.
std::shared_ptr<ImageCleanup> start_image_cleanup(bl_core::Db& db, std::filesystem::path picture_dir);

}  // namespace brimlatch_lib::services::note_images
