#pragma once
// A blocking HTTP client over libcurl. One `Client` keeps its connections open between requests, so a caller
// that talks to one service several times should keep one. A client is used by one thread at a time.
//
// Redirects are followed only when a request asks, and only to https: otherwise a 3xx reply comes back as it is,
// so a caller never mistakes a redirected write for a stored one. Only http and https are spoken. Headers and
// bodies are never logged, because they carry bearer tokens and user data.
//
// An exchange ends, within a second or so, once the calling thread's stop signal (support/thread.hpp) is raised,
// so a request under way never holds up the end of the program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/outcome.hpp"

namespace support::http {

struct Header {
    std::string name;
    std::string value;
};

// One piece of a reply body as it arrives, with what is known of the reply by then.
struct Chunk {
    long status = 0;                         // of the reply the piece belongs to
    std::optional<std::uint64_t> announced;  // the Content-Length, when the server gave one
    std::string_view bytes;                  // never empty
};

// What becomes of a piece once the receiver has seen it.
enum class Piece {
    keep,   // added to Response::body
    taken,  // the receiver has it; the body stays without it
    stop,   // ends the exchange as a transport failure, "the receiver stopped the reply"
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::string body;             // sent when not empty, or always for POST and PUT
    std::chrono::milliseconds timeout{60'000};
    std::chrono::milliseconds connect_timeout{10'000};
    std::optional<std::string> ca_file;  // trust these certificates instead of the system's
    // A reply body longer than this ends the exchange as a transport failure, so a misbehaving server cannot make
    // the caller hold gigabytes in memory. Every reply has one, pieces taken by on_chunk count too; a caller that
    // expects more says how much.
    std::size_t max_body = std::size_t{16} << 20;
    // Sees every piece of the body as it arrives and says what becomes of it; a piece past max_body ends the
    // exchange all the same.
    std::function<Piece(const Chunk&)> on_chunk;
    // Fewer than `bytes_per_second` on average over `period` ends the exchange as a transport failure: a server
    // that stops sending without closing (a network gone away) is given up long before the time-out. Every
    // transfer has one.
    struct LowSpeed {
        long bytes_per_second = 1024;
        std::chrono::seconds period{30};
    };
    LowSpeed low_speed;
    // Follows up to this many redirects, each to an https address; none: a redirect is the reply.
    std::optional<int> https_redirects;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final reply, in the order received
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // The reply, or a transport failure (no connection, TLS, time-out, body read) as the HTTP library describes it.
    Outcome<Response> send(const Request& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The scheme and host of a URL as libcurl reads it (both in lower case, an IPv6 host in brackets), so a check of
// where a request goes sees the same host the request will reach. Nothing for a text that is no URL.
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::optional<UrlParts> parse_url(std::string_view url);

// The application/x-www-form-urlencoded byte rule: ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

}  // namespace support::http
