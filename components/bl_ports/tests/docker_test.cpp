/*
 * Checks the Docker client against parsed text, fake engines with canned replies, scripted engines
 * that stall or flood, and a real podman where one can be started. The scripted engine and podman
 * are found through DOCKER_HOST, which belongs to the whole process, so these tests cannot run
 * side by side on threads of one process. The client also keeps a request in flight beyond the
 * call that began it, and the test after the silent engine waits for that to end before it sets up
 * its own engine.
 */
#include "bl_ports/docker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/process.hpp"
#include "support/socket.hpp"
#include "support/temp_dir.hpp"
#include "support/text.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/raw_http_server.hpp"

using namespace bl_ports;
using namespace bl_ports::docker;

namespace {

using FakeEngine = support::testing::FakeContainerEngine;

// There is no Content-Length, so under HTTP/1.0 the body runs until the connection closes.
std::string ok(std::string_view body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

// An engine on a Unix socket, found through DOCKER_HOST, that hands each connection to `serve` on a thread of its
// own; `ending` says when the engine is being taken down, so that a serve that holds the line can let go.
class ScriptedEngine {
public:
    using Serve = std::function<void(const support::Fd&, const std::function<bool()>& ending)>;
    // The socket listens before DOCKER_HOST names it and before the constructor returns, so a test
    // can connect at once. The accepting loop runs until accept fails, which the destructor brings
    // about by shutting the listener down.
    explicit ScriptedEngine(Serve serve) : serve_(std::move(serve)) {
        auto fd = support::socket::listen_unix(dir_ / "engine.sock", 0600, 16);
        if (!fd) throw std::runtime_error(fd.error().message());
        listener_ = std::move(*fd);
        ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "engine.sock").string()).c_str(), 1);
        accepting_ = std::thread([this] {
            while (auto conn = support::socket::accept(listener_)) {
                ++connections_;
                // The serving thread and open_ share the descriptor, so it stays open for the
                // destructor's shutdown even when the serve function has already returned.
                auto shared = std::make_shared<support::Fd>(std::move(*conn));
                std::lock_guard lock(mutex_);
                open_.push_back(shared);
                serving_.emplace_back([this, shared] { serve_(*shared, [this] { return ending_.load(); }); });
            }
        });
    }
    // The order matters. `ending_` is set first so that a holding serve can return; the accepting
    // thread is joined next, after which no connection or thread can be added; the connections are
    // then shut down, which frees a serve blocked in a send, and only then are the serving threads
    // joined. A joinable thread left in the vector would end the program.
    ~ScriptedEngine() {
        ::unsetenv("DOCKER_HOST");
        ending_ = true;
        support::socket::shutdown(listener_);
        accepting_.join();
        std::lock_guard lock(mutex_);
        for (auto& conn : open_) support::socket::shutdown(*conn);
        for (auto& t : serving_) t.join();
    }
    int connections() const { return connections_; }

private:
    // Declared first and so destroyed last: the folder with the socket outlives the listener.
    support::TempDir dir_;
    Serve serve_;
    support::Fd listener_;
    std::atomic<bool> ending_ = false;
    std::atomic<int> connections_ = 0;
    std::mutex mutex_;
    std::vector<std::shared_ptr<support::Fd>> open_;
    std::vector<std::thread> serving_;
    std::thread accepting_;
};

// Keeps a connection open without sending a byte until the engine is taken down.
void hold(const std::function<bool()>& ending) {
    while (!ending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

TEST(DockerSocket, DockerHostChoosesOnlyUnixSockets) {
    setenv("DOCKER_HOST", "unix:///run/user/1000/podman/podman.sock", 1);
    EXPECT_EQ(socket_path(), "/run/user/1000/podman/podman.sock");
    setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
    support::TempDir home;
    std::filesystem::create_directories(home / ".colima/default");
    // A plain empty file will do, as nothing connects to it in this test.
    std::ofstream(home / ".colima/default/docker.sock") << "";
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    auto chosen = socket_path();
    // The environment is put back before the check, so a failure does not carry the temporary HOME
    // into later tests.
    setenv("HOME", saved_home.c_str(), 1);
    unsetenv("DOCKER_HOST");
    // A Docker socket of the machine itself may be chosen before the one under HOME, so the result
    // is checked only where there is none.
    if (!std::filesystem::exists("/var/run/docker.sock")) {
        EXPECT_EQ(chosen, home / ".colima/default/docker.sock");
    }
}

// A reply cut off within its headers keeps its status and has an empty body. A status that is no
// number becomes 0, while the body is still returned.
TEST(DockerReply, StatusAndBody) {
    EXPECT_EQ(parse_reply("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n[]"),
              (std::pair<std::uint16_t, std::string>{200, "[]"}));
    EXPECT_EQ(parse_reply("HTTP/1.0 200 OK\r\nServer: x"), (std::pair<std::uint16_t, std::string>{200, ""}));
    EXPECT_EQ(parse_reply("HTTP/1.0 abc OK\r\n\r\nx"), (std::pair<std::uint16_t, std::string>{0, "x"}));
    EXPECT_EQ(parse_reply(""), (std::pair<std::uint16_t, std::string>{0, ""}));
}

// The map is keyed by public port, and the first container to publish a port keeps it: 8080 stays
// with web-1 and its private port 80, though the second container lists it too.
TEST(DockerContainers, PublishedTcpPortsFirstWins) {
    auto map = parse_containers(R"([
      {"Id":"0123456789abcdef","Names":["/web-1","/alias"],"Image":"nginx","State":"running","Ports":[
        {"PrivatePort":5432,"PublicPort":5432,"Type":"tcp","IP":"0.0.0.0"},
        {"PrivatePort":5432,"PublicPort":5432,"Type":"tcp","IP":"::"},
        {"PrivatePort":53,"PublicPort":53,"Type":"udp"},
        {"PrivatePort":81,"PublicPort":81,"Type":"TCP"},
        {"PrivatePort":9000,"Type":"tcp"},
        {"PrivatePort":7,"PublicPort":0,"Type":"tcp"},
        {"PrivatePort":80,"PublicPort":8080,"Type":"tcp","IP":"127.0.0.1"}]},
      {"Id":"abc","Names":["//x"],"Image":"other","Ports":[{"PrivatePort":1,"PublicPort":8080,"Type":"tcp"},
        {"PrivatePort":2,"PublicPort":2000,"Type":"tcp","PublicPort2":null}]},
      {"Id":"nonames","Names":[],"Image":"i","Ports":[{"PrivatePort":3,"PublicPort":3000,"Type":"tcp"}]}
    ])");
    // Left are 5432, 8080, 2000 and 3000. The udp entry, the one typed "TCP" in capitals, the one
    // without a public port and the one with public port 0 are dropped.
    ASSERT_EQ(map.size(), 4u);
    // The id is cut to 12 characters, and the first name is taken without its leading slash; "//x"
    // below loses both.
    EXPECT_EQ(map.at(5432), (Container{"0123456789ab", "web-1", "nginx", 5432}));
    EXPECT_EQ(map.at(8080), (Container{"0123456789ab", "web-1", "nginx", 80}));
    EXPECT_EQ(map.at(2000), (Container{"abc", "x", "other", 2}));
    EXPECT_EQ(map.at(3000).name, "");
    EXPECT_EQ(support::json::dump(map.at(2000).to_json()),
              R"({"id":"abc","name":"x","image":"other","privatePort":2})");
}

// The list is taken whole or not at all: in the last body a good container comes before a bad one
// and is still dropped. The port 70000 is refused because it does not fit in 16 bits.
TEST(DockerContainers, AnythingMalformedGivesNothing) {
    using namespace std::string_literals;
    // These are std::string and not const char* because one body holds a NUL, at which a C string
    // would end and leave a valid list.
    const std::string bodies[] = {
        "garbage",
        "{}",
        "[] trailing",
        // A whole list, then a NUL and junk: the body is not JSON.
        R"([{"Id":"a","Names":[],"Image":"i","Ports":[{"PrivatePort":1,"PublicPort":2,"Type":"tcp"}]}])"s + "\0junk"s,
        R"([{"Id":"a","Names":[],"Image":"i"}])",
        R"([{"Id":"a","Names":[],"Image":"i","Ports":[{"PrivatePort":70000,"PublicPort":1,"Type":"tcp"}]}])",
        R"([{"Id":"a","Names":[1],"Image":"i","Ports":[]}])",
        R"([{"Id":"a","Names":[],"Image":"i","Ports":[{"PrivatePort":1,"PublicPort":2,"Type":"tcp"}]},{"Id":5}])",
    };
    for (const auto& b : bodies) EXPECT_TRUE(parse_containers(b).empty()) << testing::PrintToString(b);
}

TEST(DockerEngine, ListsThroughTheSocket) {
    FakeEngine engine(
        ok(R"([{"Id":"abc","Names":["/db"],"Image":"postgres","Ports":[{"PrivatePort":5432,"PublicPort":15432,"Type":"tcp"}]}])"),
        std::chrono::milliseconds(200));
    auto map = containers_by_port();
    // The whole request is compared byte for byte, so a changed or added header shows up here.
    EXPECT_EQ(engine.server().last_request(),
              "GET /containers/json HTTP/1.0\r\nHost: docker\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(15432).name, "db");
}

// Listing turns a failure into an empty map, while stop reports it to its caller.
TEST(DockerEngine, AbsentOrBrokenEngineGivesNoContainers) {
    support::TempDir dir;
    setenv("DOCKER_HOST", ("unix://" + (dir / "missing.sock").string()).c_str(), 1);
    EXPECT_TRUE(containers_by_port().empty());
    auto r = stop("abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Io);
    // Only the prefix is checked, as the rest is the system's own text for the errno.
    EXPECT_TRUE(r.error().message().starts_with("io error: "));
    unsetenv("DOCKER_HOST");
    {
        FakeEngine engine("\xff\xfe not utf-8");
        EXPECT_TRUE(containers_by_port().empty());
    }
    {
        FakeEngine engine("HTTP/1.0 500 Internal\r\n\r\n[]");
        EXPECT_TRUE(containers_by_port().empty());
    }
}

// 304 means that the container was already stopped and counts as success. In the 404 case the
// blank before the body and the newline after it are trimmed from the message.
TEST(DockerStop, Table) {
    struct Case {
        const char* reply;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {"HTTP/1.0 204 No Content\r\n\r\n", true, ""},
        {"HTTP/1.0 304 Not Modified\r\n\r\n", true, ""},
        {"HTTP/1.0 404 Not Found\r\n\r\n {\"message\":\"No such container: abc123\"}\n", false,
         "docker stop failed (404): {\"message\":\"No such container: abc123\"}"},
    };
    for (const auto& c : cases) {
        FakeEngine engine(c.reply);
        auto r = stop("abc123");
        // The 41 characters are the request line with its line end and the first two letters of
        // the Host header.
        EXPECT_EQ(engine.server().last_request().substr(0, 41), "POST /containers/abc123/stop HTTP/1.0\r\nHo");
        EXPECT_EQ(r.has_value(), c.ok) << c.reply;
        if (!r) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

// An id becomes part of the request path, so one with a slash or a quote, a non-ASCII one and an
// empty one are refused before anything is sent. The message quotes the id, with a quote inside it
// escaped and UTF-8 left as it is.
TEST(DockerStop, InvalidIdsConnectToNothing) {
    FakeEngine engine("HTTP/1.0 204 No Content\r\n\r\n");
    struct Case {
        const char* id;
        const char* message;
    };
    const Case cases[] = {
        {"abc/../x", "invalid container id \"abc/../x\""},
        {"", "invalid container id \"\""},
        {"caf\xc3\xa9", "invalid container id \"caf\xc3\xa9\""},
        {"a\"b", "invalid container id \"a\\\"b\""},
    };
    for (const auto& c : cases) {
        auto r = stop(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Message);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Still empty after all four ids: the engine has received no request.
    EXPECT_EQ(engine.server().last_request(), "");
}

// The deadline covers the reply as a whole and not each read: the second engine sends a byte about
// every 20 ms, so a time-out that began anew with each byte would never run out. The third engine
// must be stopped by the size limit before its time is up.
TEST(DockerEngine, AReplyMustEndInTimeAndInSize) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        ScriptedEngine::Serve serve;
        int error;
    };
    const Case cases[] = {
        {"accepts and never answers", [](const support::Fd&, const auto& ending) { hold(ending); }, ETIMEDOUT},
        {"sends a byte every little while",
         [](const support::Fd& conn, const auto& ending) {
             (void)support::socket::send_all(conn, "HTTP/1.0 200 OK\r\n");
             while (!ending() && support::socket::send_all(conn, " ")) std::this_thread::sleep_for(20ms);
         },
         ETIMEDOUT},
        {"never stops sending",
         [](const support::Fd& conn, const auto& ending) {
             // Blocks of 64 KiB, so that the limit is reached well within the 400 ms; a slower
             // flood would end in ETIMEDOUT instead of EFBIG.
             const std::string block(65536, 'x');
             // Ends when a send fails, as it does once the client has closed its side, or when the
             // engine is taken down.
             while (!ending() && support::socket::send_all(conn, block)) {
             }
         },
         EFBIG},
    };
    for (const auto& c : cases) {
        ScriptedEngine engine(c.serve);
        const auto start = std::chrono::steady_clock::now();
        auto reply = request("GET", "/containers/json", start + 400ms);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, Error::Kind::Io) << c.name;
        EXPECT_EQ(reply.error().message(), Error::io(c.error).message()) << c.name;
        // A loose bound over the 400 ms deadline, which leaves room for a slow machine and still
        // catches a request that hangs.
        EXPECT_LT(took, 3s) << c.name;
    }
}

// A scan gives up after its 50 ms, but the request it began lives on, and later scans wait on that
// one instead of opening another. Otherwise each scan of a stuck engine would leave one more
// connection behind.
TEST(DockerEngine, ASilentEngineHoldsOneRequestAndNoScan) {
    using namespace std::chrono_literals;
    ScriptedEngine engine([](const support::Fd&, const auto& ending) { hold(ending); });
    for (int scan = 0; scan < 10; ++scan) {
        auto found = containers_within(50ms);
        EXPECT_TRUE(found.silent) << scan;
        EXPECT_TRUE(found.by_port.empty()) << scan;
    }
    // Ten scans while the first request waits for its deadline: still that one request.
    EXPECT_TRUE(support::testing::eventually([&] { return engine.connections() >= 1; }));
    // Connections are counted on the engine's accepting thread, so the wait above comes first;
    // without it the count could still be 0.
    EXPECT_EQ(engine.connections(), 1);
}

TEST(DockerEngine, AnAnsweringEngineIsNotSilent) {
    using namespace std::chrono_literals;
    // A request in flight from an engine that had stopped answering ends by its deadline; only then does the
    // next engine get asked.
    EXPECT_TRUE(support::testing::eventually([] { return !containers_within(0ms).silent; },
                                             support::testing::within(answer_time + 5s)));
    FakeEngine engine(ok(
        R"([{"Id":"abc","Names":["/db"],"Image":"postgres","Ports":[{"PrivatePort":5432,"PublicPort":15432,"Type":"tcp"}]}])"));
    // Unlike the 50 ms of the test before, this patience is long enough that a slow machine does
    // not make an answering engine look silent.
    auto found = containers_within(5s);
    EXPECT_FALSE(found.silent);
    ASSERT_EQ(found.by_port.size(), 1u);
    EXPECT_EQ(found.by_port.at(15432).name, "db");
}

// A missing, null, negative or far too large value, or a body that is not JSON, falls back to the
// default. With -1 Docker means to wait without end, which a request with a deadline cannot do.
TEST(DockerStop, WaitsForTheContainersOwnStopTimeout) {
    using namespace std::chrono_literals;
    struct Case {
        const char* body;
        std::chrono::seconds timeout;
    };
    const Case cases[] = {
        {R"({"Id":"abc","Config":{"StopTimeout":25}})", 25s},
        {R"({"Id":"abc","Config":{"StopTimeout":null}})", default_stop_timeout},
        {R"({"Id":"abc","Config":{}})", default_stop_timeout},
        {R"({"Id":"abc","Config":{"StopTimeout":-1}})", default_stop_timeout},
        {R"({"Id":"abc","Config":{"StopTimeout":99999999}})", default_stop_timeout},
        {"not json", default_stop_timeout},
    };
    for (const auto& c : cases) EXPECT_EQ(stop_timeout(c.body), c.timeout) << c.body;
}

namespace {

// podman's Docker-compatible service on a socket of a fresh folder, found through DOCKER_HOST; none where podman
// is missing or cannot serve, with the reason.
struct Podman {
    // Declared before the service and so destroyed after it: the folder with the socket and the
    // configuration is still there when the service object goes.
    support::TempDir dir;
    std::optional<support::process::Child> service;
    // Empty when podman is ready; otherwise the reason, which the test gives when it skips.
    std::string missing;

    // CONTAINERS_CONF is set before the service is started, so the service inherits it, as do the
    // later podman commands. DOCKER_HOST is set only once the socket exists, so after a failed
    // start it is left alone.
    Podman() {
        // Limits a container of this machine's may hold, and runc where it is there: crun refuses cgroups in
        // hybrid mode, as a machine that is itself a container often has them.
        std::string conf = "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n";
        if (std::filesystem::exists("/usr/sbin/runc")) conf += "[engine]\nruntime = \"runc\"\n";
        std::ofstream(dir / "containers.conf") << conf;
        ::setenv("CONTAINERS_CONF", (dir / "containers.conf").c_str(), 1);
        support::process::Options options;
        options.program = "podman";
        // With --time=0 the service does not exit when it has been idle for a while.
        options.args = {"system", "service", "--time=0", "unix://" + (dir / "podman.sock").string()};
        options.out = support::process::Stdio::Null;
        options.err = support::process::Stdio::Null;
        auto child = support::process::spawn(options);
        if (!child) {
            missing = "podman cannot be started: " + child.error().message();
            return;
        }
        service.emplace(std::move(*child));
        if (!support::testing::eventually([&] { return std::filesystem::exists(dir / "podman.sock"); })) {
            missing = "podman's service made no socket";
            return;
        }
        ::setenv("DOCKER_HOST", ("unix://" + (dir / "podman.sock").string()).c_str(), 1);
    }
    ~Podman() {
        ::unsetenv("DOCKER_HOST");
        ::unsetenv("CONTAINERS_CONF");
    }

    // Runs the podman command itself and not a request over the socket. A command that could not
    // be started comes back as a result too, with 127 in its exit part and the reason in err, so
    // callers have one kind of failure to check.
    support::process::Captured run(std::vector<std::string> args) const {
        support::process::Options options;
        options.program = "podman";
        options.args = std::move(args);
        auto done = support::process::capture(options);
        return done ? *done : support::process::Captured{{false, 127}, "", done.error().message()};
    }
};

}  // namespace

// Lists, fails to stop an unknown container, then stops a real one that ignores SIGTERM. It is
// skipped where podman cannot serve, import an image or run a container, and it takes at least 15
// seconds where it runs through.
TEST(DockerEngine, RealPodman) {
    using namespace std::chrono_literals;
    Podman podman;
    if (!podman.missing.empty()) GTEST_SKIP() << podman.missing;
    auto listed = request("GET", "/containers/json", std::chrono::steady_clock::now() + answer_time);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->first, 200);
    // This id is well formed, so it passes the client's own check and the 404 comes from the
    // engine.
    auto unknown = stop("0123456789ab");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message().starts_with("docker stop failed (404): {")) << unknown.error().message();

    // A container that outlasts the old 15-second wait: its sleep, as the first process, takes no SIGTERM, so
    // the engine stops it only at its stop time-out. The image is made here from the static busybox, so nothing
    // is fetched.
    support::TempDir root;
    std::filesystem::create_directories(root / "bin");
    std::filesystem::copy_file("/bin/busybox", root / "bin/busybox");
    // The link is relative, so it also resolves inside the image; busybox chooses its applet by
    // the name it is called by.
    std::filesystem::create_symlink("busybox", root / "bin/sleep");
    support::process::Options tar;
    tar.program = "tar";
    // With -C and "." the paths in the archive start at the image's root. The archive is written
    // to the other folder, so that it does not pack itself.
    tar.args = {"-C", root.path().string(), "-cf", (podman.dir / "image.tar").string(), "."};
    auto packed = support::process::capture(tar);
    ASSERT_TRUE(packed && packed->exit.success());
    // Other runs of this test (the sanitizer build's beside this one, another checkout's) share the machine's
    // podman: the image and the container are named after this run's own folder, and only its container is looked
    // for in the listing.
    const std::string own = podman.dir.path().filename().string();
    const std::string image = "localhost/brimlatch-test:sleep-" + own;
    const std::string name = "brimlatch-stop-test-" + own;
    auto made = podman.run({"import", "--quiet", (podman.dir / "image.tar").string(), image});
    if (!made.exit.success()) GTEST_SKIP() << "no image could be made: " << made.err;
    // As a destructor this also runs when a failed ASSERT or a skip leaves the test early. It is
    // declared after podman and the two names, so it runs while they and CONTAINERS_CONF are still
    // in place.
    struct Cleanup {
        const Podman& podman;
        const std::string& image;
        const std::string& name;
        ~Cleanup() {
            // The container goes first, as an image in use by one is not removed without force.
            podman.run({"rm", "-f", name});
            podman.run({"rmi", image});
        }
    } cleanup{podman, image, name};
    auto started = podman.run({"run", "-d", "--name", name, "--stop-timeout", "17", "-p", "127.0.0.1::80", image,
                               "/bin/sleep", "600"});
    if (!started.exit.success()) GTEST_SKIP() << "podman cannot run a container on this machine: " << started.err;
    // `podman run -d` prints the full id and a newline; the trimmed text is cut to 12 characters,
    // the length that the listing uses.
    const std::string id = std::string(support::text::trim_ascii(started.out)).substr(0, 12);
    auto found = containers_by_port();
    auto ours = std::ranges::find_if(found, [&](const auto& entry) { return entry.second.name == name; });
    ASSERT_NE(ours, found.end()) << found.size() << " containers listed, none named " << name;
    EXPECT_EQ(ours->second.private_port, 80);
    const auto start = std::chrono::steady_clock::now();
    auto stopped = stop(id);
    EXPECT_TRUE(stopped) << stopped.error().message();
    // The bound lies below the 17 seconds of --stop-timeout, which leaves some slack, yet a stop
    // that came back early would fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
}
