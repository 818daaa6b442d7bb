#include "support/testing/serving.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/testing/eventually.hpp"
#include "support/thread.hpp"

namespace support::testing {

namespace {

// httplib's pool of answering threads, with the threads started as the program starts its own: a refusal that
// a loaded machine takes back a moment later is asked again instead of ending the test.
class AnsweringPool : public httplib::TaskQueue {
public:
    explicit AnsweringPool(std::size_t threads) {
        try {
            while (threads_.size() < threads) threads_.push_back(support::start_thread([this] { work(); }));
        } catch (...) {
            shutdown();
            throw;
        }
    }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        changed_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool closing_ = false;                    // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace

Serving::Serving(httplib::Server& server) : server_(server), port_(server.bind_to_any_port("127.0.0.1")) {
    if (port_ < 0) throw std::runtime_error("no loopback port for the test server");
    // A test's client opens a connection or two at a time; httplib's default pool would start a thread per core.
    server_.new_task_queue = [] { return new AnsweringPool(threads); };
    thread_ = support::start_thread([this] { server_.listen_after_bind(); });
    if (!eventually([this] { return server_.is_running(); })) {
        server_.stop();
        thread_.join();
        throw std::runtime_error("the test server did not start");
    }
}

Serving::~Serving() {
    server_.stop();
    thread_.join();
}

std::string Serving::url(std::string_view path, std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace support::testing
