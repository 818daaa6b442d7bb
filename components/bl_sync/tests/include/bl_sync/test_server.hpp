#pragma once
// A loopback stand-in for the sync service, speaking its HTTP API, for tests of everything that talks to it.
// Faults can be queued: each applies to one coming request, in the order queued.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bl_sync::testing {

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:{port}", the base URL to hand to the client.
    std::string url() const;

    // The next request is answered with this status and body instead of being served.
    void fail_next(int status, std::string body = {});
    // The next request is answered with this status and body, announced whole and written `piece` bytes at a
    // time, each piece sent on its own.
    void send_next_in_pieces(int status, std::string body, std::size_t piece);
    // The next request is served only after this wait (cut short when the server stops).
    void delay_next(std::chrono::milliseconds wait);
    // The next request's reply promises a body and the connection closes before any of it is sent.
    void drop_next();
    // The next request is answered with a redirect to this location, and not served.
    void redirect_next(std::string location, int status = 307);

    // One kind of request: the HTTP method and the decoded object key for an object, "LIST" and the prefix for a
    // listing, the method and an empty key for the account itself.
    struct Route {
        std::string method;
        std::string key;
    };
    // The first request on the route is answered with this status and body instead of being served.
    void answer_once(Route route, int status, std::string body = {});
    // The first request on the route waits, unserved, until `release`; `wait_held` returns once it waits.
    void hold_once(Route route);
    void wait_held();
    void release();

    // Stores "uploaded" as this time from now on; nothing goes back to the wall clock.
    void set_time(std::optional<std::int64_t> unix_ms);
    // A PUT whose body is longer is refused with 413, as a service with a request size limit does.
    void set_body_limit(std::optional<std::size_t> bytes);

    struct Seen {
        std::string method;
        std::string target;  // path and query as they arrived, still encoded
        std::string authorization;
        std::string if_none_match;
        std::string content_type;
    };
    std::vector<Seen> requests() const;

    // What the store holds, for assertions.
    bool has_account(const std::string& account) const;
    std::optional<std::string> object(const std::string& account, const std::string& key) const;
    // Keys under the prefix in key order.
    std::vector<std::string> keys(const std::string& account, const std::string& prefix) const;
    // Stores or replaces an object as an upload would, for fixtures a client would not write.
    void put_object(const std::string& account, const std::string& key, std::string bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bl_sync::testing
