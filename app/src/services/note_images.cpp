#include "brimlatch_lib/services/note_images.hpp"

#include <memory>

#include "bl_notes/images.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::services::note_images {

namespace {
// The clean-up belongs to the notes, and its log lines say so.
constexpr std::string_view kTarget = "brimlatch_lib::commands::notes";
}  // namespace

void clean_once(bl_core::Db& db, const std::filesystem::path& picture_dir) {
    auto removed = bl_notes::images::clean(db, picture_dir, kMinAge);
    if (!removed) {
        support::log::warn(kTarget, "cleaning note pictures failed", {{"error", removed.error().message()}});
        return;
    }
    if (*removed > 0) support::log::info(kTarget, "unused note pictures deleted", {{"removed", *removed}});
}

support::Outcome<void> ImageCleanup::start(bl_core::Db& db, std::filesystem::path picture_dir, Schedule schedule) {
    // Nothing is ever sent: the channel only carries its closing, which ends the wait at once at exit.
    return thread_.start("bl-note-images",
                         [&db, dir = std::move(picture_dir), schedule](support::Channel<std::monostate>& wake) {
                             auto next = std::chrono::steady_clock::now() + schedule.first;
                             while (!std::holds_alternative<support::Closed>(wake.recv_until(next))) {
                                 clean_once(db, dir);
                                 next = std::chrono::steady_clock::now() + schedule.period;
                             }
                         });
}

void ImageCleanup::stop() { thread_.stop(); }

std::shared_ptr<ImageCleanup> start_image_cleanup(bl_core::Db& db, std::filesystem::path picture_dir) {
    auto cleanup = std::make_shared<ImageCleanup>();
    // Without the clean-up only disk space is lost, which is no reason to refuse to start.
    if (auto started = cleanup->start(db, std::move(picture_dir), Schedule{}); !started) {
        support::log::warn(kTarget, "the clean-up of note pictures did not start", {{"error", started.error()}});
        return nullptr;
    }
    return cleanup;
}

}  // namespace brimlatch_lib::services::note_images
