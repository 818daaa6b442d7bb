#include "support/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sock = support::socket;

TEST(UnixSocket, ListensForThisUserOnlyAndCarriesBytesBothWays) {
    support::TempDir dir;
    const auto path = dir / "hand-over.sock";
    auto listener = sock::listen_unix(path, 0600, 4);
    ASSERT_TRUE(listener) << listener.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string heard;
    std::thread peer([&] {
        auto conn = sock::accept(*listener);
        ASSERT_TRUE(conn) << conn.error().message();
        char buf[64];
        for (;;) {
            auto n = support::read_some(*conn, buf);
            if (!n || *n == 0) break;
            heard.append(buf, *n);
        }
        (void)sock::send_all(*conn, "ok");
    });
    auto client = sock::connect_unix(path);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(sock::peer_uid(*client), ::geteuid());
    ASSERT_TRUE(sock::send_all(*client, std::string(100000, 'x')));
    ::shutdown(client->get(), SHUT_WR);
    char buf[8];
    auto n = support::read_some(*client, buf);
    peer.join();
    EXPECT_EQ(heard, std::string(100000, 'x'));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "ok");
}

TEST(UnixSocket, ErrorsNameTheStepAndThePath) {
    support::TempDir dir;
    struct Case {
        std::filesystem::path path;
        bool listen;
        std::string expect;
    };
    const std::string too_long(200, 'a');
    const Case cases[] = {
        {dir / too_long, true, "bind " + (dir / too_long).string() + ": File name too long"},
        {dir / "nobody.sock", false, "connect " + (dir / "nobody.sock").string() + ": No such file or directory"},
        {dir / "missing" / "x.sock", true,
         "bind " + (dir / "missing" / "x.sock").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto got = c.listen ? sock::listen_unix(c.path, 0600, 1) : sock::connect_unix(c.path);
        ASSERT_FALSE(got) << c.expect;
        EXPECT_EQ(got.error().message(), c.expect);
    }
}

// A client that finds the socket's file can connect: it never meets a socket that is bound and not yet listening,
// which refuses it as if nobody were there. A second listener at the same path is refused as before.
TEST(UnixSocket, TheFileAppearsOnlyOnceTheSocketListens) {
    support::TempDir dir;
    const auto path = dir / "hand-over.sock";
    constexpr int rounds = 2000;
    // The client tries all the time, from before each listener is made, and stops trying at its first connection
    // until that listener is gone: a listener that is closing refuses too, and rightly.
    std::atomic<int> connected = 0;
    std::atomic<int> gone = 0;
    std::atomic<bool> stop = false;
    int refused = 0;
    std::thread client([&] {
        for (int round = 0; round < rounds && !stop;) {
            auto conn = sock::connect_unix(path);
            if (conn) {
                connected = ++round;
                while (gone < round && !stop) std::this_thread::yield();
            } else if (conn.error().code == ECONNREFUSED) {
                ++refused;
            }
        }
    });
    std::string failure;
    for (int round = 1; round <= rounds; ++round) {
        {
            auto listener = sock::listen_unix(path, 0600, 1);
            if (!listener) {
                failure = listener.error().message();
                break;
            }
            while (connected < round) std::this_thread::yield();
            ::unlink(path.c_str());
        }
        gone = round;
    }
    stop = true;
    client.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(refused, 0) << "in " << rounds << " listeners";

    auto first = sock::listen_unix(path, 0600, 1);
    ASSERT_TRUE(first);
    auto second = sock::listen_unix(path, 0600, 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "bind " + path.string() + ": Address already in use");
    // Nothing but the listener's own file is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"hand-over.sock"});
}
