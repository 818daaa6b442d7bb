/*
 * Runs the HTTP client, the form encoder and the URL parser against expected results, with real
 * servers on loopback instead of mocks. Most client tests register handlers on a Loopback, send a
 * Request, then compare two views of the exchange: the result send returns, and the variables the
 * handlers or chunk callbacks filled in by reference. A reply with status 404 or 307 still counts
 * as a success, while a time-out, a body over the limit, a raised stop signal or a refused
 * redirect yields an error text. Several of those texts are compared word for word, so rewording
 * one in the client breaks a test here. Where a server has to go silent in mid-exchange, a raw
 * server with a canned reply takes the place of Loopback.
 */
#include "support/http.hpp"


#include <atomic>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/channel.hpp"
#include "support/outcome.hpp"
#include "support/thread.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/raw_http_server.hpp"
#include "support/testing/serving.hpp"

using support::http::Client;
using support::http::Request;

namespace {

// A loopback server on a free port, listening on its own thread until the test ends.
struct Loopback {
    httplib::Server server;
    // Must stay below server: members are built in order and destroyed in reverse, so serving gets
    // a constructed server and is gone before that server is destroyed.
    support::testing::Serving serving{server};

    std::string url(std::string_view path) const { return serving.url(path); }
};

// Linux lists one directory per thread under /proc/self/task, so the number of entries is the
// number of live threads.
std::size_t threads_of_this_process() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

}  // namespace

// A test's loopback server answers from a small pool, not a thread per core left idle beside every test.
TEST(TestServer, StartsItsListenerAndASmallPoolOnly) {
    // Counted before the Loopback exists, so that the difference below is only what the Loopback
    // started.
    const auto before = threads_of_this_process();
    Loopback loop;
    // A request answered means the pool is all there.
    ASSERT_TRUE(httplib::Client("127.0.0.1", loop.serving.port()).Get("/"));
    // The 1 is the listener thread; the rest is the pool. No handler is registered for "/", but
    // even a not-found reply proves that the server is answering.
    EXPECT_EQ(threads_of_this_process(), before + 1 + support::testing::Serving::threads);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheReply) {
    Loopback loop;
    std::string seen;
    // Writes down the request as the server parsed it, so the test checks what went over the wire
    // and not what the client meant to send.
    auto echo = [&](const httplib::Request& req, httplib::Response& res) {
        seen = fmt::format("{} {} x-one={} x-two={} body={}", req.method, req.path, req.get_header_value("x-one"),
                           req.get_header_value("x-two"), req.body);
        res.status = 201;
        res.set_header("X-Reply", "yes");
        res.set_content("done", "text/plain");
    };
    loop.server.Put("/thing", echo);
    loop.server.Post("/thing", echo);
    loop.server.Delete("/thing", echo);
    loop.server.Get("/thing", echo);

    Client client;
    struct Case {
        std::string method, body, expect;
    };
    // The PUT body has a zero byte in the middle, so both strings need explicit lengths: 32
    // characters up to and including "body=", plus 3 of body, makes 35. A client that treated the
    // body as a C string would deliver only "a".
    const Case cases[] = {
        {"PUT", std::string("a\0b", 3), std::string("PUT /thing x-one=1 x-two=2 body=a\0b", 35)},
        {"POST", "", "POST /thing x-one=1 x-two=2 body="},
        {"DELETE", "", "DELETE /thing x-one=1 x-two=2 body="},
        {"GET", "", "GET /thing x-one=1 x-two=2 body="},
    };
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        req.url = loop.url("/thing");
        req.headers = {{"x-one", "1"}, {"x-two", "2"}};
        req.body = c.body;
        auto res = client.send(req);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(seen, c.expect);
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->body, "done");
        // The server set "X-Reply", so finding it in lower case shows that the lookup does not
        // depend on the case the server used. A header that is absent gives an empty result, not
        // an empty string.
        EXPECT_EQ(res->header("x-reply"), "yes");
        EXPECT_FALSE(res->header("x-missing"));
    }
}

TEST(HttpClient, NeverFollowsARedirect) {
    Loopback loop;
    std::atomic<int> target_hits = 0;
    // A 307 keeps the method and body, so a client that followed it would arrive at the PUT
    // handler for /to and be counted.
    loop.server.Put("/from", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 307); });
    loop.server.Put("/to", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });

    Request req;
    req.method = "PUT";
    req.url = loop.url("/from");
    req.body = "data";
    auto res = Client().send(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 307);
    EXPECT_EQ(res->header("location"), "/to");
    EXPECT_EQ(target_hits, 0);
}

TEST(HttpClient, ReplyBodyLimit) {
    Loopback loop;
    loop.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100'000, 'x'), "application/octet-stream");
    });
    // A body without a declared length: the limit must hold while it streams in, not only against a header.
    loop.server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
        // The offset is the number of bytes sent so far: ten chunks of 10,000 go out for offsets 0
        // to 90,000, and the call at 100,000 ends the body.
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 100'000) {
                sink.done();
                return true;
            }
            std::string chunk(10'000, 'y');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    Client client;
    // A receiver that takes the pieces itself holds the body instead of the reply: the limit counts them all the same.
    struct Case {
        std::string path;
        std::optional<std::size_t> limit;
        bool ok;
        bool taken = false;
    };
    // The limit is inclusive: a 100,000 byte body passes at 100,000 and fails at 99,999. Each
    // failing row names its limit, because the expected error text is built from it.
    const Case cases[] = {
        {"/big", std::nullopt, true},  {"/big", 100'000, true},          {"/big", 99'999, false},
        {"/stream", 100'000, true},    {"/stream", 50'000, false},       {"/big", 100'000, true, true},
        {"/big", 99'999, false, true}, {"/stream", 50'000, false, true},
    };
    for (const auto& c : cases) {
        Request req;
        req.url = loop.url(c.path);
        // With no limit in the row the Request keeps its own default, which therefore has to allow
        // at least 100,000 bytes.
        if (c.limit) req.max_body = *c.limit;
        std::size_t taken = 0;
        if (c.taken)
            req.on_chunk = [&](const support::http::Chunk& chunk) {
                taken += chunk.bytes.size();
                return support::http::Piece::taken;
            };
        auto res = client.send(req);
        const std::string row = fmt::format("{} limit {}{}", c.path, c.limit ? std::to_string(*c.limit) : "default",
                                            c.taken ? " taken" : "");
        ASSERT_EQ(res.has_value(), c.ok) << row;
        if (!c.ok) EXPECT_EQ(res.error(), fmt::format("the reply is over {} bytes", *c.limit)) << row;
        else if (c.taken)
            EXPECT_EQ(std::pair(res->body.size(), taken), std::pair(std::size_t{0}, std::size_t{100'000})) << row;
        else EXPECT_EQ(res->body.size(), 100'000u) << row;
    }
}

// Each piece comes with the reply's status and announced length, and the pieces add up to the body; a receiver
// that says stop ends the exchange there.
TEST(HttpClient, ChunkCallbackSeesEveryPieceAndCanStop) {
    Loopback loop;
    loop.server.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(std::string(30'000, 'x'), "application/octet-stream");
    });
    loop.server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 30'000) {
                sink.done();
                return true;
            }
            std::string chunk(10'000, 'y');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    Client client;
    struct Case {
        std::string path;
        long status;
        std::optional<std::uint64_t> announced;
    };
    // The 404 row shows that pieces of an error reply reach the callback too. The chunked reply
    // carries no Content-Length, so nothing is announced for it.
    const Case cases[] = {{"/sized", 404, 30'000}, {"/stream", 200, std::nullopt}};
    for (const auto& c : cases) {
        std::string seen;
        bool same = true;
        Request req;
        req.url = loop.url(c.path);
        req.on_chunk = [&](const support::http::Chunk& chunk) {
            // Folds the checks over all pieces into one flag that is tested after the exchange; an
            // empty piece would also clear it.
            same = same && chunk.status == c.status && chunk.announced == c.announced && !chunk.bytes.empty();
            seen.append(chunk.bytes);
            // Keeping a piece also stores it in the reply, which is why seen and the reply's body
            // must match below.
            return support::http::Piece::keep;
        };
        auto res = client.send(req);
        ASSERT_TRUE(res) << c.path << ": " << res.error();
        EXPECT_TRUE(same) << c.path;
        EXPECT_EQ(seen.size(), 30'000u) << c.path;
        EXPECT_EQ(seen, res->body) << c.path;

        int pieces = 0;
        req.on_chunk = [&](const support::http::Chunk&) {
            // The first call counts to 1 and keeps, the second counts to 2 and stops. A final
            // count of 2 shows that nothing was delivered after the stop, and it needs the body to
            // arrive in at least two pieces.
            return ++pieces < 2 ? support::http::Piece::keep : support::http::Piece::stop;
        };
        auto stopped = client.send(req);
        ASSERT_FALSE(stopped) << c.path;
        EXPECT_EQ(stopped.error(), "the receiver stopped the reply") << c.path;
        EXPECT_EQ(pieces, 2) << c.path;
    }
}

TEST(HttpClient, TimeOutAndRefusedConnectionAreErrors) {
    Loopback loop;
    std::atomic<bool> release = false;
    loop.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        res.set_content("late", "text/plain");
    });
    Request req;
    req.url = loop.url("/slow");
    req.timeout = std::chrono::milliseconds(200);
    auto slow = Client().send(req);
    // Set before any assertion can leave the test, since the handler loops on a server thread
    // until it sees this.
    release = true;
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

    // Port 1 on loopback has no listener on a test machine.
    req.url = "http://127.0.0.1:1/";
    auto refused = Client().send(req);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

TEST(HttpClient, SpeaksOnlyHttp) {
    support::TempDir dir;
    Request req;
    req.url = "file://" + (dir / "x").string();
    auto res = Client().send(req);
    ASSERT_FALSE(res);
}

TEST(FormEncode, Table) {
    struct Case {
        std::string in, out;
    };
    // Letters, digits and * - . _ stay as they are, a space becomes a plus, and every other byte
    // becomes a percent sign with two upper-case hex digits. The tilde is escaped here, unlike in
    // ordinary URL encoding. Encoding goes by byte, so the two-byte UTF-8 letter gives two
    // escapes.
    const Case cases[] = {
        {"abcXYZ019*-._", "abcXYZ019*-._"},
        {"my laptop", "my+laptop"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
        {"~+%", "%7E%2B%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(support::http::form_encode(c.in), c.out) << c.in;
}

TEST(ParseUrl, SchemeAndHostAsTheRequestSeesThem) {
    struct Case {
        std::string url, expect;
    };
    const Case cases[] = {
        {"https://Sync.Example.com/base/", "https sync.example.com"},
        {"http://127.0.0.1:8080", "http 127.0.0.1"},
        {"http://[::1]:9/x", "http [::1]"},
        {"http://localhost@evil.example/", "http evil.example"},
        {"http://127.0.0.1.evil.example/", "http 127.0.0.1.evil.example"},
        {"not a url", "none"},
    };
    for (const auto& c : cases) {
        auto parts = support::http::parse_url(c.url);
        EXPECT_EQ(parts ? parts->scheme + " " + parts->host : "none", c.expect) << c.url;
    }
}

// A server that takes the request and never answers, and one that stops sending half-way through the body: a
// raised stop signal ends either exchange at once, whatever its time-out.
TEST(HttpClient, TheThreadsStopSignalEndsAnExchangeAServerHolds) {
    struct Case {
        std::string name, reply;
    };
    const Case cases[] = {
        {"no answer", ""},
        {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x')},
    };
    for (const auto& c : cases) {
        auto server = support::testing::RawHttpServer::holding(c.reply);
        // The signal and the result are declared before the thread that refers to them, so they
        // are destroyed after it.
        support::StopSignal stop;
        std::optional<support::Outcome<support::http::Response>> got;
        // The request itself carries no signal. It is handed to the thread, and send has to pick
        // it up from the thread it runs on.
        support::NamedThread asking(
            "bl-asking",
            [&] {
                Request req;
                req.url = server->url() + "/held";
                // Far longer than the 30 second waits below, so an exchange that ends within them
                // was not ended by its time-out.
                req.timeout = std::chrono::hours(1);
                got = Client().send(req);
            },
            stop);
        // Waits until the server has the request, so the signal arrives during the exchange.
        // Raised sooner, it could stop the request before it was sent, which is the separate case
        // further down.
        ASSERT_TRUE(support::testing::eventually([&] { return !server->requests().empty(); },
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(30)))
            << c.name;
        stop.stop();
        // The result is a plain optional written by the other thread, so it is read only after the
        // join.
        ASSERT_TRUE(asking.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(30))) << c.name;
        // The outer optional shows that send returned at all, the inner outcome that it returned
        // an error.
        ASSERT_TRUE(got && !*got) << c.name;
        EXPECT_EQ(got->error(), "the transfer was stopped") << c.name;
    }
    // A thread whose signal is raised already sends nothing.
    auto server = support::testing::RawHttpServer::tcp("HTTP/1.1 204 No Content\r\n\r\n");
    support::StopSignal raised;
    raised.stop();
    std::optional<support::Outcome<support::http::Response>> got;
    support::NamedThread(
        "bl-asking",
        [&] {
            Request req;
            req.url = server->url();
            got = Client().send(req);
        },
        raised)
        .join();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), "the transfer was stopped");
    EXPECT_TRUE(server->requests().empty());
}

TEST(HttpClient, ATransferBelowTheLowSpeedEndsLongBeforeItsTimeOut) {
    auto server = support::testing::RawHttpServer::holding("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                                                           std::string(500, 'x'));
    Request req;
    req.url = server->url();
    req.timeout = std::chrono::hours(1);
    // The server sends 500 of the 1000 promised bytes and then nothing, so the rate drops to zero
    // and stays under 1024 bytes a second for the one second allowed. Both numbers reappear in the
    // error text.
    req.low_speed = Request::LowSpeed{1024, std::chrono::seconds(1)};
    auto got = Client().send(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the transfer stalled: less than 1024 bytes a second for 1 seconds");
}

// Redirects asked for are followed to https only; plain http is never reached by one.
TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndOnlyToHttps) {
    Loopback loop;
    std::atomic<int> target_hits = 0;
    // The target is a plain http address on this same server, so it could be reached, and zero
    // hits means the client refused before sending.
    loop.server.Get("/from",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(loop.url("/to"), 302); });
    loop.server.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
        ++target_hits;
        res.set_content("there", "text/plain");
    });
    Request req;
    req.url = loop.url("/from");
    // One redirect is well within the three allowed, so the refusal is about the scheme and not
    // the count. Once redirects are asked for, a forbidden one is an error, whereas without this
    // field the 307 above came back as an ordinary reply.
    req.https_redirects = 3;
    auto res = Client().send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "the server sent the request on to an address that is not https, which is refused");
    EXPECT_EQ(target_hits, 0);
}
