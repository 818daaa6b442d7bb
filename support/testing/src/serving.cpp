#include "support/testing/serving.hpp"

#include <stdexcept>

#include "support/testing/eventually.hpp"

namespace support::testing {

Serving::Serving(httplib::Server& server) : server_(server), port_(server.bind_to_any_port("127.0.0.1")) {
    if (port_ < 0) throw std::runtime_error("no loopback port for the test server");
    // A test's client opens a connection or two at a time; httplib's default pool would start a thread per core.
    server_.new_task_queue = [] { return new httplib::ThreadPool(threads); };
    thread_ = std::thread([this] { server_.listen_after_bind(); });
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
