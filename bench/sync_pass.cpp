// Sync passes against the loopback sync service. A new device's first pass over an account of 10,000 notes of
// about 1 KB (one snapshot, as compaction leaves the store), and the idle pass that only asks for the revision.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "bl_sync/cloud.hpp"
#include "bl_sync/engine.hpp"
#include "bl_sync/test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using bl_sync::engine::SyncEngine;

struct Device {
    support::TempDir dir;
    bl_notes::NotesModule module;
    std::unique_ptr<bl_core::Db> db;
    std::string id;
    std::unique_ptr<bl_core::hlc::Clock> clock;

    Device() {
        const bl_core::Module* modules[] = {&module};
        db = std::move(*bl_core::Db::open(dir / "brimlatch.db", modules));
        auto conn = std::move(*db->conn());
        id = *bl_core::settings::device_id(conn);
        clock = std::make_unique<bl_core::hlc::Clock>(id);
    }
};

struct Account {
    bl_sync::testing::TestServer server;
    bl_sync::cloud::Account account = *bl_sync::cloud::create_account(server.url());
    bl_sync::crypto::Dek dek = bl_sync::crypto::Dek::random();

    bl_sync::Result<bl_sync::engine::SyncReport> pass(Device& device, bool compact = false) {
        bl_sync::cloud::CloudTransport transport(server.url(), account);
        SyncEngine engine{.layout = bl_sync::engine::Layout(""),
                          .transport = transport,
                          .dek = dek,
                          .device_id = device.id,
                          .device_name = "bench",
                          .pictures_dir = device.dir / "note-images"};
        if (compact) {
            engine.compact_min_logs = 1;
            engine.interval_ms = 0;
        }
        return engine.sync_once(*device.db, *device.clock);
    }
};

// An account whose 10,000 notes one device pushed and compacted into a snapshot.
Account& full_account() {
    static Account* account = [] {
        auto* made = new Account;
        Device maker;
        std::mt19937 random(7);
        const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba", "do", "fu", "ga", "he"};
        {
            auto conn = std::move(*maker.db->conn());
            auto tx = std::move(*bl_core::Tx::begin(conn));
            for (int n = 0; n < 10000; ++n) {
                std::string body;
                while (body.size() < 1000) {
                    for (int k = 0; k < 3; ++k) body += syllables[random() % std::size(syllables)];
                    body += random() % 12 == 0 ? ".\n" : " ";
                }
                (void)bl_notes::repo::create_note(conn, *maker.clock, "", body);
            }
            (void)tx.commit();
        }
        auto pushed = made->pass(maker, true);
        if (!pushed || !pushed->compacted) std::abort();
        return made;
    }();
    return *account;
}

void NewDevice_FirstPass_10000Notes(benchmark::State& state) {
    Account& account = full_account();
    for (auto _ : state) {
        state.PauseTiming();
        auto device = std::make_unique<Device>();
        state.ResumeTiming();
        auto report = account.pass(*device);
        if (!report || report->pulled != 10000) state.SkipWithError(report ? "not every note arrived" : "pass failed");
        state.PauseTiming();
        device.reset();
        state.ResumeTiming();
    }
}

// Reported as the median of single passes: the mean would hide an occasional slow one as much as show it.
void IdlePass(benchmark::State& state) {
    Account account;
    Device device;
    if (!account.pass(device)) state.SkipWithError("first pass failed");
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto report = account.pass(device);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!report || report->pulled != 0) state.SkipWithError("not an idle pass");
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}

BENCHMARK(NewDevice_FirstPass_10000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(IdlePass)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
