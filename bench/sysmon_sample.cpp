// One load sample: CPU counters, memory figures and the root disk. The sampler's own 200 ms spacing is set to
// zero here so the benchmark measures the reading, and every allocation during a sample is counted.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "bl_sysmon/sampler.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_Sample(benchmark::State& state) {
    bl_sysmon::Sampler sampler({}, std::chrono::milliseconds(0));
    sampler.sample();
    std::size_t before = allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample());
    state.counters["allocs_per_sample"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                             static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Sample);

BENCHMARK_MAIN();
