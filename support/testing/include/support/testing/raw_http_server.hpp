#pragma once
// Loopback servers that speak just enough HTTP for a client under test: each connection's request is read up to
// the end of its head and kept, a canned reply is sent as it stands (status line, headers and body), and the
// connection is closed. The client's own bytes can so be checked to the letter, and a reply can be anything,
// including a malformed one.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd.hpp"
#include "support/temp_dir.hpp"

namespace support::testing {

class RawHttpServer {
public:
    // On 127.0.0.1 at a port the system chooses.
    static std::unique_ptr<RawHttpServer> tcp(std::string reply);
    // The same, but every connection stays open after the reply, silent, until the server ends: a server that
    // stops sending without closing. An empty reply is a server that never answers.
    static std::unique_ptr<RawHttpServer> holding(std::string reply);
    // On a Unix socket at `path`; the reply waits `delay` after the request has arrived.
    static std::unique_ptr<RawHttpServer> unix_socket(const std::filesystem::path& path, std::string reply,
                                                      std::chrono::milliseconds delay = {});
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    // "http://127.0.0.1:{port}" of a TCP server.
    std::string url() const;
    // The head of every request so far, oldest first.
    std::vector<std::string> requests();
    // The last request's head; empty before the first.
    std::string last_request();

private:
    RawHttpServer(Fd listener, std::uint16_t port, std::string reply, std::chrono::milliseconds delay, bool hold);
    void serve();

    Fd listener_;
    std::uint16_t port_;
    std::string reply_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    bool hold_;
    std::vector<Fd> held_;  // only the serving thread touches it until it has ended
    std::thread thread_;
};

// A container engine on a Unix socket of a fresh folder, found by the client through DOCKER_HOST for as long as
// it lives.
class FakeContainerEngine {
public:
    explicit FakeContainerEngine(std::string reply, std::chrono::milliseconds delay = {});
    ~FakeContainerEngine();

    RawHttpServer& server() { return *server_; }

private:
    TempDir dir_;
    std::unique_ptr<RawHttpServer> server_;
};

// "http://127.0.0.1:{port}" at a port where nothing listens, so a request fails before any HTTP answer.
std::string refused_url();

}  // namespace support::testing
