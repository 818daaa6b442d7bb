#pragma once
// The note-sync service as the rest of the program sees it: the one place that wakes the sync thread. Until the
// sync thread is started no channel is attached, and a wake-up simply has nowhere to go.
#include <cstdint>
#include <memory>
#include <mutex>

#include "support/channel.hpp"

namespace brimlatch_lib::services::sync {

// Why the sync thread is woken; one byte on its channel.
enum class Trigger : std::uint8_t {
    Soon = 0,         // a note was created, changed, deleted or restored
    WindowShown = 1,  // the notes, quick-note or main target was shown
    Now = 2,          // an immediate pass
};

class SyncService {
public:
    // Sends the trigger to the sync thread when one is attached; otherwise does nothing. Never fails and holds
    // only the service's own short lock, so any thread may call it, also while showing a window.
    void trigger(Trigger trigger);

    // Gives the service the channel its sync thread waits on; the thread's start calls it once.
    void attach(std::shared_ptr<support::Channel<Trigger>> channel);

private:
    std::mutex mutex_;
    std::shared_ptr<support::Channel<Trigger>> channel_;  // guarded by mutex_
};

}  // namespace brimlatch_lib::services::sync
