#include "brimlatch_lib/services/sync.hpp"

namespace brimlatch_lib::services::sync {

void SyncService::trigger(Trigger trigger) {
    std::lock_guard lock(mutex_);
    // A closed channel means the sync thread has ended; the wake-up is then of no use to anyone.
    if (channel_) (void)channel_->send(trigger);
}

void SyncService::attach(std::shared_ptr<support::Channel<Trigger>> channel) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
}

}  // namespace brimlatch_lib::services::sync
