// BLAKE3 of a 64 MiB buffer, to set beside `b3sum --num-threads 1` over a file of the same bytes. The buffer is
// also written to BLAKE3_BENCH_FILE when that variable is set, so both tools hash exactly the same input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "support/blake3.hpp"

namespace {

std::vector<std::uint8_t> buffer() {
    std::vector<std::uint8_t> bytes(64u << 20);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    if (const char* path = std::getenv("BLAKE3_BENCH_FILE"))
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes;
}

void Blake3_64MiB(benchmark::State& state) {
    static const std::vector<std::uint8_t> bytes = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(support::blake3(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(Blake3_64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
