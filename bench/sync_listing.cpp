// One listing of 600,000 objects (about 60 MiB of JSON) read from the loopback sync service, which runs in a process
// of its own so that only the reader's memory is counted: the time it takes, the most memory the process held above
// where it started while it read (the peak, against the listing's own size), what it kept once the list was dropped
// and once that memory was given back as a sync pass does at its end. Beside it, the same body fetched and kept
// whole without reading it: the transfer alone.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bl_sync/cloud.hpp"
#include "bl_sync/test_server.hpp"
#include "support/http.hpp"
#include "support/memory.hpp"

namespace {

constexpr std::size_t kObjects = 600'000;

double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == field && status >> word) return std::stod(word) / 1024;
    return 0;
}

// Starts the peak over from the memory held now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string listing() {
    std::string body = R"({"objects":[)";
    for (std::size_t i = 0; i < kObjects; ++i) {
        if (i > 0) body += ',';
        body += fmt::format(R"({{"key":"v1/log/5f0c2a9e-6b1d-4c3a-9e7f-0a1b2c3d4e5f/{:020}.bin","uploaded":{}}})", i,
                            1'750'000'000'000 + i);
    }
    return body + "]}";
}

// The service's process: it answers the next request with the listing each time the bench writes a byte, and
// writes one back once that answer is queued.
struct Service {
    std::string url;
    std::size_t body_size = 0;
    int arm = -1, armed = -1;
    pid_t pid = -1;

    void next() {
        char byte = 1;
        if (write(arm, &byte, 1) != 1 || read(armed, &byte, 1) != 1) std::abort();
    }
};

Service* service = nullptr;

Service start_service() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        const std::string body = listing();
        bl_sync::testing::TestServer server;
        const std::string hello = fmt::format("{} {}\n", server.url(), body.size());
        if (write(from_child[1], hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) _exit(1);
        char byte;
        while (read(to_child[0], &byte, 1) == 1) {
            server.fail_next(200, body);
            if (write(from_child[1], &byte, 1) != 1) break;
        }
        _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    std::string hello;
    for (char c; read(from_child[0], &c, 1) == 1 && c != '\n';) hello += c;
    Service s;
    s.url = hello.substr(0, hello.find(' '));
    s.body_size = std::stoull(hello.substr(hello.find(' ') + 1));
    s.arm = to_child[1];
    s.armed = from_child[0];
    s.pid = pid;
    return s;
}

void SyncListingRead(benchmark::State& state) {
    bl_sync::cloud::CloudTransport cloud(service->url, {"abcdefgh23456789", "0123456789abcdef0123456789abcdef"});
    double peak = 0;
    const double before = status_mib("VmRSS:");
    for (auto _ : state) {
        state.PauseTiming();
        service->next();
        reset_peak();
        const double start = status_mib("VmRSS:");
        state.ResumeTiming();
        auto listed = cloud.list("v1/log/", std::nullopt);
        if (!listed || listed->size() != kObjects) {
            state.SkipWithError(listed ? "short listing" : listed.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(listed->back());
        state.PauseTiming();
        peak = std::max(peak, status_mib("VmHWM:") - start);
        state.ResumeTiming();
    }
    const double body = static_cast<double>(service->body_size) / (1 << 20);
    state.counters["body_MiB"] = body;
    state.counters["peak_growth_MiB"] = peak;
    state.counters["peak_per_body"] = peak / body;
    state.counters["kept_after_MiB"] = status_mib("VmRSS:") - before;
    support::memory::give_back();
    state.counters["given_back_MiB"] = status_mib("VmRSS:") - before;
}
BENCHMARK(SyncListingRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void SyncListingTransferOnly(benchmark::State& state) {
    support::http::Client client;
    for (auto _ : state) {
        state.PauseTiming();
        service->next();
        state.ResumeTiming();
        support::http::Request request;
        request.url = service->url + "/v1/abcdefgh23456789/objects?prefix=v1%2Flog%2F";
        request.max_body = 64u << 20;
        auto reply = client.send(request);
        if (!reply || reply->body.size() != service->body_size) {
            state.SkipWithError(reply ? "short body" : reply.error().c_str());
            return;
        }
    }
}
BENCHMARK(SyncListingTransferOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // The service forks before this process starts any thread.
    Service s = start_service();
    service = &s;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(s.arm);
    int status = 0;
    waitpid(s.pid, &status, 0);
    return 0;
}
