/*
 * Tests the Linux socket reading, from single strings up to a whole proc tree. The first tests
 * feed text straight to parse_table, parse_addr and users. The later ones build a tree with
 * FakeProc and pass its ProcPaths to listening_sockets and process_info, so the machine's real
 * sockets play no part. There the socket's inode number ties things together: a table row carries
 * it, and a link in a process's fd folder names the same number.
 */
#include "bl_ports/linux.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/testing/unprivileged.hpp"

using namespace bl_ports;
using namespace bl_ports::linux;

TEST(ParseTable, Rows) {
    const char* head = "   0: ";
    struct Case {
        std::string line;
        std::optional<RawSocket> row;
    };
    IpAddr lo{false, {127, 0, 0, 1}};
    const Case cases[] = {
        {std::string(head) +
             "0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 0",
         RawSocket{123456, 1000, 8080, lo}},
        {std::string(head) + "0100007F:1f90 00000000:0000 0A 0 0 0 1000 0 7", RawSocket{7, 1000, 8080, lo}},
        {std::string(head) + "0100007F:1F90 00000000:0000 01 0 0 0 1000 0 7", std::nullopt},
        {std::string(head) + "0100007F:1F90 00000000:0000 06 0 0 0 1000 0 7", std::nullopt},
        {std::string(head) + "0100007F:1F90 00000000:0000 0A 0 0 0 1000 0", std::nullopt},
        {std::string(head) + "0100007F:10000 00000000:0000 0A 0 0 0 1000 0 7", std::nullopt},
        {std::string(head) + "0100007F: 00000000:0000 0A 0 0 0 1000 0 7", std::nullopt},
        {std::string(head) + "0100007F1F90 00000000:0000 0A 0 0 0 1000 0 7", std::nullopt},
        {std::string(head) + "0100007F:1F90 00000000:0000 0A 0 0 0 -1 0 7", std::nullopt},
        {std::string(head) + "0100007F0100007F:1F90 00000000:0000 0A 0 0 0 1 0 7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_table(c.line), c.row) << c.line;
}

TEST(ParseAddr, KindsAndForms) {
    struct Case {
        const char* hex;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"0100007F", "127.0.0.1"},
        {"0100007F123", "127.0.0.1"},
        {"00000000000000000000000000000000", "::"},
        {"0000000000000000FFFF00000100007F", "127.0.0.1"},
        {"00000000000000000000000001000000", "::1"},
        {"000000000000000000000000020000C0", "::c000:2"},  // IPv4-compatible stays IPv6
        {"B80D0120000000000000000001000000", "2001:db8::1"},
        {"B80D01200000000000000001000000000", "2001:db8:0:0:100::"},  // 33 characters: the last is ignored
        {"0100007F0100007F", std::nullopt},
        {"0100007", std::nullopt},
        {"0100007G", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = parse_addr(c.hex);
        EXPECT_EQ(a.has_value(), c.text.has_value()) << c.hex;
        if (a && c.text) {
            EXPECT_EQ(a->text(), *c.text) << c.hex;
        }
    }
}

TEST(Ipv6Text, SingleZeroGroupIsNotCompressed) {
    IpAddr a{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}};
    EXPECT_EQ(a.text(), "2001:db8:0:1:1:1:1:1");
}

TEST(Users, LaterLinesWinAndBadLinesAreSkipped) {
    // Uid 33 appears twice and keeps web2. An empty name is still an entry and +5 reads as 5,
    // while the line without colons and the uid -1 add nothing, which leaves four.
    auto u = users("root:x:0:0::/root:/bin/bash\nbad\nweb:x:33:33\n:x:7:7\nweb2:x:33:33\nnum:x:+5:0\nneg:x:-1:0\n");
    EXPECT_EQ(u.at(0), "root");
    EXPECT_EQ(u.at(33), "web2");
    EXPECT_EQ(u.at(7), "");
    EXPECT_EQ(u.at(5), "num");
    EXPECT_EQ(u.size(), 4u);
}

namespace {

void write(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    // Writes by the view's size, so NUL bytes inside command lines survive. The stream is a
    // temporary, so the file is closed when the statement ends.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A small proc tree: two listening sockets, one held by pid 4242, and no IPv6 table.
struct FakeProc {
    // dir must stay declared before paths, whose initializer reads it.
    support::TempDir dir;
    ProcPaths paths{dir / "proc", dir / "passwd"};
    FakeProc() {
        write(paths.proc / "net/tcp",
              "  sl  local_address rem_address   st ...\n"
              "   0: 0100007F:0BB8 00000000:0000 0A 0 0 0 1000 0 111 1\r\n"
              "   1: 00000000:0277 00000000:0000 0A 0 0 0 1001 0 222 1\n"
              "   2: 0100007F:0050 0100007F:9999 01 0 0 0 1000 0 333 1\n");
        write(paths.proc / "4242/comm", "nginx\n");
        // Length 17 takes in the literal's own terminator, so three NULs follow server.js; the
        // listing is expected to drop them all and turn the inner one into a space.
        write(paths.proc / "4242/cmdline", std::string_view("node\0server.js\0\0", 17));
        std::filesystem::create_directories(paths.proc / "4242/fd");
        // The link's target does not exist; its text carries 111, the inode of the first row.
        std::filesystem::create_symlink("socket:[111]", paths.proc / "4242/fd/3");
        std::filesystem::create_symlink("/dev/null", paths.proc / "4242/fd/0");
        std::filesystem::create_directories(paths.proc / "self");
        write(paths.passwd, "me:x:1000:1000::/home/me:/bin/sh\n");
    }
};

}  // namespace

TEST(ListeningSockets, JoinsOwnersAndToleratesMissingTables) {
    FakeProc p;
    auto sockets = listening_sockets(p.paths);
    ASSERT_TRUE(sockets);
    ASSERT_EQ(sockets->size(), 2u);
    const auto& a = (*sockets)[0];
    EXPECT_EQ(a.port, 3000);
    EXPECT_EQ(a.pid, 4242u);
    EXPECT_EQ(a.process, "nginx");
    EXPECT_EQ(a.cmdline, "node server.js");
    EXPECT_EQ(a.user, "me");
    const auto& b = (*sockets)[1];
    EXPECT_EQ(b.port, 631);
    EXPECT_EQ(b.pid, std::nullopt);
    EXPECT_EQ(b.process, std::nullopt);
    // Uid 1001 has no line in the passwd file, so its number stands in for the name.
    EXPECT_EQ(b.user, "1001");
}

// Root looks into every process, so a socket that none of them holds has an owner nobody knows; any other user
// may only be kept from seeing the process.
TEST(ListeningSockets, ASocketWithoutItsProcessIsHiddenOnlyFromAUserWhoIsNotRoot) {
    // Builds a new tree on each call, under the user the test has at that moment. A failed listing
    // gives an empty vector, which matches neither expectation.
    auto hidden = [] {
        FakeProc p;
        std::vector<bool> out;
        if (auto sockets = listening_sockets(p.paths))
            for (const auto& s : *sockets) out.push_back(s.owner_hidden);
        return out;
    };
    if (::geteuid() == 0) EXPECT_EQ(hidden(), (std::vector<bool>{false, false})) << "as root";
    support::testing::Unprivileged as_nobody;
    if (as_nobody.ran_elsewhere()) return;
    EXPECT_EQ(hidden(), (std::vector<bool>{false, true})) << "as uid " << ::geteuid();
}

TEST(ListeningSockets, UnreadableIpv4TableIsAnIoError) {
    support::TempDir dir;
    auto r = listening_sockets({dir / "none", dir / "passwd"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error: No such file or directory");
}

TEST(ProcessInfo, EmptyAndInvalidCommandLines) {
    FakeProc p;
    write(p.paths.proc / "7/comm", "");
    write(p.paths.proc / "7/cmdline", "");
    auto [name, cmd] = process_info(7, p.paths);
    EXPECT_EQ(name, "");
    EXPECT_EQ(cmd, std::nullopt);
    // The byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. Pid 8 has no comm
    // file, so its name is absent, unlike the empty name of pid 7.
    write(p.paths.proc / "8/cmdline", std::string_view("a\xff\0b", 4));
    EXPECT_EQ(process_info(8, p.paths).second, "a\xef\xbf\xbd b");
    EXPECT_EQ(process_info(8, p.paths).first, std::nullopt);
}
