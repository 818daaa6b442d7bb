#pragma once
// An httplib server, plain or TLS, run on a free loopback port on a thread of its own for the scope of a test.
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace support::testing {

class Serving {
public:
    // Binds `server` to a free port of 127.0.0.1 and returns once it accepts connections. Handlers may be added
    // before or after.
    explicit Serving(httplib::Server& server);
    // Stops the server and waits for its thread.
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // The threads that answer requests: as many connections are served at once.
    static constexpr std::size_t threads = 4;

    int port() const { return port_; }
    // "{scheme}://127.0.0.1:{port}{path}".
    std::string url(std::string_view path = "", std::string_view scheme = "http") const;

private:
    httplib::Server& server_;
    int port_;
    std::thread thread_;
};

}  // namespace support::testing
