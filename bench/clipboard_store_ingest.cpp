// Adding captures to the clipboard history: each one looks its digest up, and a repeat bumps the stored row.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bl_clipboard/module.hpp"
#include "bl_clipboard/service.hpp"
#include "bl_clipboard/store.hpp"
#include "support/temp_dir.hpp"

namespace {

// 10,000 captures drawn from 2,500 distinct texts, so three in four are de-duplicated against a stored row.
void BM_Ingest10000WithDuplicates(benchmark::State& state) {
    std::vector<bl_clipboard::Capture> captures;
    for (int i = 0; i < 10'000; ++i)
        captures.push_back(bl_clipboard::TextCapture{
            fmt::format("kubectl logs deploy/service-{} --namespace team-{} --since=15m", (i * 7919) % 2'500, i % 13)});
    for (auto _ : state) {
        state.PauseTiming();
        support::TempDir dir;
        bl_clipboard::ClipboardModule module;
        const bl_core::Module* modules[] = {&module};
        auto db = bl_core::Db::open(dir / "brimlatch.db", modules);
        auto conn = *(*db)->conn();
        state.ResumeTiming();
        std::int64_t now = 1'000'000;
        for (const auto& c : captures) {
            auto r = bl_clipboard::ingest_capture(conn, dir / "clipboard-images", c, std::nullopt, now += 2'000,
                                                  bl_clipboard::service_limits);
            if (!r) state.SkipWithError(r.error().message().c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}

}  // namespace

BENCHMARK(BM_Ingest10000WithDuplicates)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
