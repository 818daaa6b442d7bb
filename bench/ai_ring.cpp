// Drawing the AI tray ring, which every refresh does (goal: under 0.2 ms): a partly filled ring, and the grey
// ring of no headline.
#include <optional>

#include <benchmark/benchmark.h>

#include "brimlatch_lib/services/ai_usage.hpp"

namespace {

void draw(benchmark::State& state, std::optional<double> headline) {
    for (auto _ : state) benchmark::DoNotOptimize(brimlatch_lib::services::ai_usage::draw_ring(headline));
}

}  // namespace

BENCHMARK_CAPTURE(draw, headline 62.5, std::optional<double>(62.5))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(draw, no headline, std::optional<double>())->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
