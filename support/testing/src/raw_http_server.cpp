/*
 * Answers connections one at a time from a single thread with the same fixed bytes, whatever was
 * asked, and keeps what each client sent. The factories open the listening socket first and hand
 * it to the constructor, which starts the thread; the destructor shuts the listener down to end
 * it. The requests are shared between that thread and the test under a mutex. The same server on a
 * Unix socket plays a container engine found through DOCKER_HOST.
 */
#include "support/testing/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include "support/socket.hpp"

namespace support::testing {

namespace {

// A TCP socket bound to a free loopback port, and that port.
std::pair<Fd, std::uint16_t> loopback_socket() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname() then writes the chosen port back into the same struct, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no loopback port for the test server");
    return {std::move(fd), ntohs(a.sin_port)};
}

}  // namespace

std::unique_ptr<RawHttpServer> RawHttpServer::tcp(std::string reply) {
    auto [fd, port] = loopback_socket();
    // Listening starts before the thread does, so a client that connects as soon as the factory
    // returns is queued, not refused.
    if (::listen(fd.get(), 8) != 0) throw std::runtime_error("the test server cannot listen");
    return std::unique_ptr<RawHttpServer>(new RawHttpServer(std::move(fd), port, std::move(reply), {}, false));
}

// Differs from tcp() only in the last argument: each connection stays open after the reply, so the
// client gets the bytes but no end of stream.
std::unique_ptr<RawHttpServer> RawHttpServer::holding(std::string reply) {
    auto [fd, port] = loopback_socket();
    if (::listen(fd.get(), 8) != 0) throw std::runtime_error("the test server cannot listen");
    return std::unique_ptr<RawHttpServer>(new RawHttpServer(std::move(fd), port, std::move(reply), {}, true));
}

std::unique_ptr<RawHttpServer> RawHttpServer::unix_socket(const std::filesystem::path& path, std::string reply,
                                                          std::chrono::milliseconds delay) {
    // The socket file is for this user alone. A Unix socket has no port, so 0 is passed on and
    // url() means nothing for such a server.
    auto fd = support::socket::listen_unix(path, 0600, 8);
    if (!fd) throw std::runtime_error(fd.error().message());
    return std::unique_ptr<RawHttpServer>(new RawHttpServer(std::move(*fd), 0, std::move(reply), delay, false));
}

// serve() may run before the constructor returns, so thread_ has to be initialised after the
// members it uses. The order of declaration in the class decides that, not the order of this list.
RawHttpServer::RawHttpServer(Fd listener, std::uint16_t port, std::string reply, std::chrono::milliseconds delay,
                             bool hold)
    : listener_(std::move(listener)),
      port_(port),
      reply_(std::move(reply)),
      delay_(delay),
      hold_(hold),
      thread_([this] { serve(); }) {}

RawHttpServer::~RawHttpServer() {
    // serve() returns only when accept fails, so the listener is shut down before the join, which
    // would otherwise wait for good.
    support::socket::shutdown(listener_);
    thread_.join();
}

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawHttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string RawHttpServer::last_request() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? std::string() : requests_.back();
}

void RawHttpServer::serve() {
    for (;;) {
        auto conn = support::socket::accept(listener_);
        if (!conn) return;
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the request head. Body bytes are kept only if they
        // came in the same reads; a client that closes early has its partial text recorded.
        while (got.find("\r\n\r\n") == std::string::npos) {
            auto n = support::read_some(*conn, buf);
            if (!n || *n == 0) break;
            got.append(buf, *n);
        }
        {
            // Recorded before the reply goes out, so a client that has its answer finds its
            // request in requests(). The lock is released before the delay, so the test can look
            // meanwhile.
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(got));
        }
        std::this_thread::sleep_for(delay_);
        (void)support::socket::send_all(*conn, reply_);
        // Without hold_, the connection closes at the end of this round, which tells the client
        // the reply is complete.
        if (hold_) held_.push_back(std::move(*conn));
    }
}

// server_ needs the folder for its socket, so dir_ must be declared before it. The variable is set
// once the socket already listens.
FakeContainerEngine::FakeContainerEngine(std::string reply, std::chrono::milliseconds delay)
    : server_(RawHttpServer::unix_socket(dir_ / "docker.sock", std::move(reply), delay)) {
    ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "docker.sock").string()).c_str(), 1);
}

FakeContainerEngine::~FakeContainerEngine() { ::unsetenv("DOCKER_HOST"); }

std::string refused_url() {
    // The port was free a moment ago and nothing listens on it once the socket is closed.
    return "http://127.0.0.1:" + std::to_string(loopback_socket().second);
}

}  // namespace support::testing
