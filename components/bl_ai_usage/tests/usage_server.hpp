#pragma once
// A Claude usage endpoint on loopback: answers with the statuses it is given, in turn, and counts the requests.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "bl_ai_usage/claude.hpp"
#include "support/testing/serving.hpp"

namespace fixtures {

class UsageServer {
public:
    UsageServer() {
        server_.Get("/api/oauth/usage", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++requests_;
            int status = statuses_.empty() ? 200 : statuses_.front();
            if (statuses_.size() > 1) statuses_.pop_front();
            res.status = status;
            if (status == 200) res.set_content(R"({"five_hour":{"utilization":30}})", "application/json");
        });
        serving_.emplace(server_);
    }

    bl_ai_usage::claude::Claude reader() const { return bl_ai_usage::claude::Claude({serving_->url(), std::nullopt}); }
    // The statuses of the next answers; the last one stays once the others are used. 200 carries a reading.
    void answer(std::deque<int> statuses) {
        std::lock_guard lock(mutex_);
        statuses_ = std::move(statuses);
    }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::optional<support::testing::Serving> serving_;  // started once the handler is in place
    mutable std::mutex mutex_;
    std::deque<int> statuses_;
    int requests_ = 0;
};

}  // namespace fixtures
