#include "bl_ports/docker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"
#include "support/testing/raw_http_server.hpp"

using namespace bl_ports;
using namespace bl_ports::docker;

namespace {

using FakeEngine = support::testing::FakeContainerEngine;

std::string ok(std::string_view body) { return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body); }

}  // namespace

TEST(DockerSocket, DockerHostChoosesOnlyUnixSockets) {
    setenv("DOCKER_HOST", "unix:///run/user/1000/podman/podman.sock", 1);
    EXPECT_EQ(socket_path(), "/run/user/1000/podman/podman.sock");
    setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
    support::TempDir home;
    std::filesystem::create_directories(home / ".colima/default");
    std::ofstream(home / ".colima/default/docker.sock") << "";
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    auto chosen = socket_path();
    setenv("HOME", saved_home.c_str(), 1);
    unsetenv("DOCKER_HOST");
    if (!std::filesystem::exists("/var/run/docker.sock")) {
        EXPECT_EQ(chosen, home / ".colima/default/docker.sock");
    }
}

TEST(DockerReply, StatusAndBody) {
    EXPECT_EQ(parse_reply("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n[]"), (std::pair<std::uint16_t, std::string>{200, "[]"}));
    EXPECT_EQ(parse_reply("HTTP/1.0 200 OK\r\nServer: x"), (std::pair<std::uint16_t, std::string>{200, ""}));
    EXPECT_EQ(parse_reply("HTTP/1.0 abc OK\r\n\r\nx"), (std::pair<std::uint16_t, std::string>{0, "x"}));
    EXPECT_EQ(parse_reply(""), (std::pair<std::uint16_t, std::string>{0, ""}));
}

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
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at(5432), (Container{"0123456789ab", "web-1", "nginx", 5432}));
    EXPECT_EQ(map.at(8080), (Container{"0123456789ab", "web-1", "nginx", 80}));
    EXPECT_EQ(map.at(2000), (Container{"abc", "x", "other", 2}));
    EXPECT_EQ(map.at(3000).name, "");
    EXPECT_EQ(support::json::dump(map.at(2000).to_json()), R"({"id":"abc","name":"x","image":"other","privatePort":2})");
}

TEST(DockerContainers, AnythingMalformedGivesNothing) {
    using namespace std::string_literals;
    const std::string bodies[] = {
        "garbage", "{}", "[] trailing",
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
    FakeEngine engine(ok(R"([{"Id":"abc","Names":["/db"],"Image":"postgres","Ports":[{"PrivatePort":5432,"PublicPort":15432,"Type":"tcp"}]}])"),
                      std::chrono::milliseconds(200));
    auto map = containers_by_port();
    EXPECT_EQ(engine.server().last_request(), "GET /containers/json HTTP/1.0\r\nHost: docker\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(15432).name, "db");
}

TEST(DockerEngine, AbsentOrBrokenEngineGivesNoContainers) {
    support::TempDir dir;
    setenv("DOCKER_HOST", ("unix://" + (dir / "missing.sock").string()).c_str(), 1);
    EXPECT_TRUE(containers_by_port().empty());
    auto r = stop("abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Io);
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

TEST(DockerStop, Table) {
    struct Case { const char* reply; bool ok; const char* message; };
    const Case cases[] = {
        {"HTTP/1.0 204 No Content\r\n\r\n", true, ""},
        {"HTTP/1.0 304 Not Modified\r\n\r\n", true, ""},
        {"HTTP/1.0 404 Not Found\r\n\r\n {\"message\":\"No such container: abc123\"}\n",
         false, "docker stop failed (404): {\"message\":\"No such container: abc123\"}"},
    };
    for (const auto& c : cases) {
        FakeEngine engine(c.reply);
        auto r = stop("abc123");
        EXPECT_EQ(engine.server().last_request().substr(0, 41), "POST /containers/abc123/stop HTTP/1.0\r\nHo");
        EXPECT_EQ(r.has_value(), c.ok) << c.reply;
        if (!r) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(DockerStop, InvalidIdsConnectToNothing) {
    FakeEngine engine("HTTP/1.0 204 No Content\r\n\r\n");
    struct Case { const char* id; const char* message; };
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
    EXPECT_EQ(engine.server().last_request(), "");
}
