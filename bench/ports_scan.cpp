// One port scan on a machine with 300 extra processes and 200 extra listening sockets, beside `ss -ltnp`
// run as a process. The children are forked before the listeners exist, so the parent alone holds them.
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bl_ports/scan.hpp"

namespace {

struct Crowd {
    std::vector<int> listeners;
    std::vector<pid_t> children;
    Crowd() {
        for (int i = 0; i < 300; ++i) {
            pid_t p = fork();
            if (p == 0) {
                pause();
                _exit(0);
            }
            children.push_back(p);
        }
        for (int i = 0; i < 200; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(fd, 1);
            listeners.push_back(fd);
        }
    }
    ~Crowd() {
        for (pid_t p : children) ::kill(p, SIGKILL);
        for (pid_t p : children) waitpid(p, nullptr, 0);
        for (int fd : listeners) ::close(fd);
    }
};

Crowd& crowd() {
    static Crowd c;
    return c;
}

}  // namespace

static void BM_Scan(benchmark::State& state) {
    crowd();
    for (auto _ : state) benchmark::DoNotOptimize(bl_ports::scan());
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

static void BM_SsProcess(benchmark::State& state) {
    crowd();
    for (auto _ : state) {
        FILE* p = popen("ss -ltnp", "r");
        char buf[65536];
        while (fread(buf, 1, sizeof buf, p) > 0) {
        }
        pclose(p);
    }
}
BENCHMARK(BM_SsProcess)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
