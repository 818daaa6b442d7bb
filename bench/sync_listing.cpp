// One listing of 600,000 objects (about 60 MiB of JSON) read from the loopback sync service: the time it takes,
// how much more memory the process holds once the list is dropped again, and once that memory is given back as a
// sync pass does at its end.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bl_sync/cloud.hpp"
#include "bl_sync/test_server.hpp"
#include "support/memory.hpp"

namespace {

constexpr std::size_t kObjects = 600'000;

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:" && status >> word) return std::stod(word) / 1024;
    return 0;
}

std::string listing() {
    std::string body = R"({"objects":[)";
    for (std::size_t i = 0; i < kObjects; ++i) {
        if (i > 0) body += ',';
        body += fmt::format(R"({{"key":"v1/log/5f0c2a9e-6b1d-4c3a-9e7f-0a1b2c3d4e5f/{:020}.bin","uploaded":{}}})", i,
                            1'750'000'000'000 + i);
    }
    return body + "]}";
}

void SyncListingRead(benchmark::State& state) {
    bl_sync::testing::TestServer server;
    auto account = bl_sync::cloud::create_account(server.url());
    if (!account) {
        state.SkipWithError(account.error().message().c_str());
        return;
    }
    bl_sync::cloud::CloudTransport cloud(server.url(), *account);
    const std::string body = listing();
    const double before = resident_mib();
    for (auto _ : state) {
        server.fail_next(200, body);
        auto listed = cloud.list("v1/log/", std::nullopt);
        if (!listed || listed->size() != kObjects) {
            state.SkipWithError(listed ? "short listing" : listed.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(listed->back());
    }
    state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    state.counters["kept_after_MiB"] = resident_mib() - before;
    support::memory::give_back();
    state.counters["given_back_MiB"] = resident_mib() - before;
}
BENCHMARK(SyncListingRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
