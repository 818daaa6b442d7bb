/*
 * Checks how sockets become rows, how processes are signalled, and whether a real scan agrees with
 * another tool. fold gets hand-made sockets from sock, so its grouping and order can be compared
 * exactly. The kill tests work on a forked child and on pids that must be refused. The last test
 * opens its own listeners, reads their ports back with port_of and compares scan with what from_ss
 * parses out of ss, so it needs ss on the machine.
 */
#include "bl_ports/scan.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

using namespace bl_ports;

namespace {

linux::Socket sock(std::uint16_t port, std::optional<std::uint32_t> pid, std::string user, IpAddr addr) {
    linux::Socket s;
    s.port = port;
    s.pid = pid;
    s.user = std::move(user);
    s.addr = addr;
    if (pid) s.process = "p" + std::to_string(*pid);
    return s;
}

const IpAddr any4{false, {0, 0, 0, 0}};
const IpAddr any6{true, {}};
const IpAddr lo4{false, {127, 0, 0, 1}};

}  // namespace

TEST(Fold, RowsPerPortAndOwnerInOrder) {
    const std::vector<linux::Socket> sockets = {sock(8080, 10, "me", any4),
                                                sock(443, 30, "me", any4),
                                                sock(3000, 20, "me", any4),
                                                sock(3000, 20, "me", lo4),
                                                sock(3000, 20, "me", any6),
                                                sock(3000, 20, "me", any4),
                                                sock(3000, 5, "me", any4),
                                                sock(631, std::nullopt, "root", lo4),
                                                sock(631, std::nullopt, "root", any6),
                                                sock(631, std::nullopt, "cups", lo4),
                                                sock(80, 10, "me", any4)};
    // The container is matched by port alone, so both owners of port 3000 get web.
    std::map<std::uint16_t, docker::Container> containers = {{3000, {"abc", "web", "img", 3000}}};
    auto rows = fold(sockets, containers);
    std::vector<std::string> seen;
    for (const auto& r : rows) {
        std::string addrs;
        for (const auto& a : r.addrs) addrs += a + ",";
        seen.push_back(std::to_string(r.port) + "/" + (r.pid ? std::to_string(*r.pid) : "-") + "/" +
                       r.user.value_or("?") + "/" + addrs + (r.container ? r.container->name : ""));
    }
    const std::vector<std::string> expected = {
        "80/10/me/0.0.0.0,",        "443/30/me/0.0.0.0,",    "631/-/cups/127.0.0.1,",
        "631/-/root/127.0.0.1,::,", "3000/5/me/0.0.0.0,web", "3000/20/me/0.0.0.0,127.0.0.1,::,web",
        "8080/10/me/0.0.0.0,",
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(
        support::json::dump(rows[2].to_json()),
        R"({"port":631,"addrs":["127.0.0.1"],"pid":null,"process":null,"cmdline":null,"user":"cups","container":null,"ownerHidden":false})");
}

TEST(Kill, RefusesDangerousPidsAndSignalsNothing) {
    // As pid_t the two large values turn negative: 4294967295 is -1, which kill(2) takes as every
    // process it may signal, and 2147483648 is the lowest negative number, where a process group
    // is meant. Pid 0 means the caller's own group, 1 is init, and the last is this test itself.
    for (std::uint32_t pid : {0u, 1u, 2147483648u, 4294967295u, static_cast<std::uint32_t>(getpid())}) {
        auto r = bl_ports::kill(pid, true);
        ASSERT_FALSE(r) << pid;
        EXPECT_EQ(r.error().kind, Error::Kind::Refused);
        EXPECT_EQ(r.error().message(), "refusing to kill process " + std::to_string(pid));
    }
}

TEST(Kill, EndedAndForeignProcesses) {
    pid_t child = fork();
    if (child == 0) {
        // The child waits here for the signal; should pause return, _exit ends it without running
        // the parent's remaining tests or exit handlers a second time.
        pause();
        _exit(0);
    }
    auto pid = static_cast<std::uint32_t>(child);
    EXPECT_TRUE(is_alive(pid));
    ASSERT_TRUE(bl_ports::kill(pid, false));
    // Ended but not reaped yet: a zombie still takes the null signal, and is not alive.
    siginfo_t info{};
    // Blocks until the child has ended, so the next check cannot run too early; WNOWAIT leaves it
    // unreaped.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(is_alive(pid));
    // Reaping frees the pid, which turns the next kill into a not-found error.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(is_alive(pid));
    auto gone = bl_ports::kill(pid, true);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "process " + std::to_string(pid) + " not found");
    for (std::uint32_t pid_bad : {0u, 4294967295u}) EXPECT_FALSE(is_alive(pid_bad)) << pid_bad;
    // Root is allowed to signal other users' processes, so the denial can only be seen as another
    // user.
    if (geteuid() != 0) {
        auto foreign = bl_ports::kill(2, false);  // kthreadd belongs to root
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().kind, Error::Kind::PermissionDenied);
    }
}

namespace {

// A listener of our own on the given family and port (0: any free port).
int listener(int family, const char* addr, std::uint16_t port, bool reuse_port = false) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Has to be set before bind, and on both sockets that are to share a port.
    if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Keeps an IPv6 socket from taking IPv4 connections as well.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // With port 0 the kernel picks the port at bind, so it has to be read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// (port, address, pid) of each listener `ss -ltnpH` reports.
std::set<std::tuple<std::uint16_t, std::string, std::uint32_t>> from_ss() {
    std::set<std::tuple<std::uint16_t, std::string, std::uint32_t>> out;
    FILE* p = popen("ss -ltnpH", "r");
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        // LISTEN 0 4 127.0.0.1:3000 0.0.0.0:* users:(("x",pid=12,fd=3),...)
        char state[32], local[256];
        int recvq, sendq;
        if (sscanf(line, "%31s %d %d %255s", state, &recvq, &sendq, local) != 4) continue;
        std::string l = local;
        // The last colon splits off the port, as IPv6 addresses hold colons themselves: [::1]:3000
        // gives [::1] and 3000, and then the brackets go.
        auto colon = l.rfind(':');
        std::string addr = l.substr(0, colon);
        if (addr.starts_with('[')) addr = addr.substr(1, addr.size() - 2);
        // ss writes * for a wildcard socket open to both families; here it is compared under the
        // name ::.
        if (addr == "*") addr = "::";
        auto port = static_cast<std::uint16_t>(std::stoul(l.substr(colon + 1)));
        std::string rest = line;
        // Several processes can hold one socket, so each pid= adds an entry, and a line without
        // one adds none. stoul stops at the comma, so pid=12,fd=3 gives 12, and the set drops
        // repeats.
        for (std::size_t at = rest.find("pid="); at != std::string::npos; at = rest.find("pid=", at + 4))
            out.emplace(port, addr, static_cast<std::uint32_t>(std::stoul(rest.substr(at + 4))));
    }
    pclose(p);
    return out;
}

}  // namespace

TEST(Scan, AgreesWithSs) {
    int v4 = listener(AF_INET, "127.0.0.1", 0);
    int v6 = listener(AF_INET6, "::1", 0);
    int shared_a = listener(AF_INET, "127.0.0.1", 0, true);
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    ASSERT_GE(shared_a, 0);
    int shared_b = listener(AF_INET, "127.0.0.1", port_of(shared_a), true);
    ASSERT_GE(shared_b, 0);

    // Other programs open and close listeners meanwhile: only what ss sees both before and after our scan must
    // be in it.
    auto before = from_ss();
    auto found = scan();
    ASSERT_TRUE(found) << found.error().message();
    const auto* rows = &found->rows;
    std::set<std::tuple<std::uint16_t, std::string, std::uint32_t>> ours;
    // Turns the rows into the same tuples as from_ss, one per address; rows without a pid are left
    // out, as from_ss has no entry for such sockets either.
    for (const auto& r : *rows)
        if (r.pid)
            for (const auto& a : r.addrs) ours.emplace(r.port, a, *r.pid);
    auto after = from_ss();
    std::set<std::tuple<std::uint16_t, std::string, std::uint32_t>> theirs;
    for (const auto& t : before)
        if (after.contains(t)) theirs.insert(t);
    auto me = static_cast<std::uint32_t>(getpid());
    // shared_b is left out because its port, address and pid equal those of shared_a.
    for (int fd : {v4, v6, shared_a}) {
        auto port = port_of(fd);
        std::string addr = fd == v6 ? "::1" : "127.0.0.1";
        EXPECT_TRUE(ours.contains({port, addr, me})) << port;
    }
    // Every listener ss can attribute to a process is one of ours too, with the same pid.
    for (const auto& t : theirs)
        EXPECT_TRUE(ours.contains(t)) << std::get<0>(t) << " " << std::get<1>(t) << " " << std::get<2>(t);
    // The two sockets sharing one port belong to one process: one row.
    auto shared_port = port_of(shared_a);
    EXPECT_EQ(std::count_if(rows->begin(), rows->end(), [&](const auto& r) { return r.port == shared_port; }), 1);
    for (int fd : {v4, v6, shared_a, shared_b}) ::close(fd);
}
