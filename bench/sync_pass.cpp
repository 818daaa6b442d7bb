// Sync passes against the loopback sync service, each beside curl moving the same objects over one kept-alive
// connection (the transfer floor): a device's first push of 10,000 notes of about 1 KB into an empty account, a
// new device's first pull of them from the log batches and from a snapshot (as compaction leaves the store), and
// the idle pass that only asks for the revision.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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
#include "side_by_side.hpp"
#include "support/http.hpp"
#include "support/temp_dir.hpp"

namespace {

using bl_sync::engine::SyncEngine;
namespace fs = std::filesystem;

constexpr int notes_per_account = 10000;
constexpr int rounds = 5;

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

    void write_notes(int count) {
        std::mt19937 random(7);
        const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba", "do", "fu", "ga", "he"};
        auto conn = std::move(*db->conn());
        auto tx = std::move(*bl_core::Tx::begin(conn));
        for (int n = 0; n < count; ++n) {
            std::string body;
            while (body.size() < 1000) {
                for (int k = 0; k < 3; ++k) body += syllables[random() % std::size(syllables)];
                body += random() % 12 == 0 ? ".\n" : " ";
            }
            (void)bl_notes::repo::create_note(conn, *clock, "", body);
        }
        (void)tx.commit();
    }
};

bl_sync::testing::TestServer& server() {
    static auto* made = new bl_sync::testing::TestServer;
    return *made;
}

struct Account {
    bl_sync::cloud::Account account = *bl_sync::cloud::create_account(server().url());
    bl_sync::crypto::Dek dek;

    explicit Account(const bl_sync::crypto::Dek& key) : dek(key) {}

    bl_sync::Result<bl_sync::engine::SyncReport> pass(Device& device, bool compact = false) {
        bl_sync::cloud::CloudTransport transport(server().url(), account);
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

    std::string url(std::string_view key) const {
        std::string out = server().url() + "/v1/" + account.account + "/objects";
        while (true) {
            auto slash = key.find('/');
            out += '/' + support::http::form_encode(key.substr(0, slash));
            if (slash == std::string_view::npos) return out;
            key.remove_prefix(slash + 1);
        }
    }

    // A curl config moving these keys: uploads from the files named after them in `folder`, or downloads.
    fs::path curl_config(const fs::path& folder, const std::vector<std::string>& keys, bool upload) const {
        const fs::path config = folder / (upload ? "put.curl" : "get.curl");
        std::ofstream out(config);
        out << "silent\nshow-error\nfail\nheader = \"authorization: Bearer " << account.token << "\"\n";
        if (upload) out << "header = \"if-none-match: *\"\nheader = \"content-type: application/octet-stream\"\n";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out << "url = \"" << url(keys[i]) << "\"\n";
            if (upload) out << "upload-file = \"" << (folder / std::to_string(i)).string() << "\"\n";
            else out << "output = \"/dev/null\"\n";
        }
        return config;
    }
};

const bl_sync::crypto::Dek& dek() {
    static const auto key = bl_sync::crypto::Dek::random();
    return key;
}

// An account one device pushed its notes into; compacted, it also holds their snapshot.
Account& pushed_account(bool compacted) {
    static auto make = [](bool compact) {
        auto* made = new Account(dek());
        Device maker;
        maker.write_notes(notes_per_account);
        auto pushed = made->pass(maker, compact);
        if (!pushed || pushed->compacted != compact) std::abort();
        return made;
    };
    static Account* plain = make(false);
    static Account* with_snapshot = make(true);
    return compacted ? *with_snapshot : *plain;
}

std::optional<std::string> first_pass_problem(const bl_sync::Result<bl_sync::engine::SyncReport>& report,
                                              bool pushing) {
    if (!report) return report.error().message();
    if ((pushing ? report->pushed : report->pulled) != notes_per_account) return std::string("not every note moved");
    return std::nullopt;
}

void FirstPush_10000Notes(benchmark::State& state) {
    // The objects a push stores, as files for curl to upload into an account of their own.
    support::TempDir objects;
    std::vector<std::string> keys;
    {
        Account first(dek());
        Device device;
        device.write_notes(notes_per_account);
        if (auto problem = first_pass_problem(first.pass(device), true)) {
            state.SkipWithError(problem->c_str());
            return;
        }
        keys = server().keys(first.account.account, "");
        for (std::size_t i = 0; i < keys.size(); ++i)
            std::ofstream(objects / std::to_string(i), std::ios::binary) << *server().object(first.account.account, keys[i]);
    }
    std::unique_ptr<Device> device;
    std::unique_ptr<Account> ours, theirs;
    side_by_side(state, rounds,
                 {{.name = "ours",
                   .prepare =
                       [&] {
                           device = std::make_unique<Device>();
                           device->write_notes(notes_per_account);
                           ours = std::make_unique<Account>(dek());
                       },
                   .run = [&] { return first_pass_problem(ours->pass(*device), true); }},
                  {.name = "curl_put",
                   .prepare = [&] { theirs = std::make_unique<Account>(dek()); },
                   .run =
                       [&] {
                           return run_quietly("curl", {"-K", theirs->curl_config(objects.path(), keys, true).string()});
                       }}});
    state.counters["objects"] = static_cast<double>(keys.size());
}

// A new device's first pass; curl gets the objects that pass reads.
void FirstPull(benchmark::State& state, bool from_snapshot) {
    Account& account = pushed_account(from_snapshot);
    const std::string prefix = from_snapshot ? bl_sync::engine::Layout("").snapshots() : bl_sync::engine::Layout("").logs();
    const auto keys = server().keys(account.account.account, prefix);
    support::TempDir scratch;
    const fs::path config = account.curl_config(scratch.path(), keys, false);
    std::unique_ptr<Device> device;
    side_by_side(state, rounds,
                 {{.name = "ours",
                   .prepare = [&] { device = std::make_unique<Device>(); },
                   .run = [&] { return first_pass_problem(account.pass(*device), false); }},
                  {.name = "curl_get", .prepare = {}, .run = [&] { return run_quietly("curl", {"-K", config.string()}); }}});
    state.counters["objects"] = static_cast<double>(keys.size());
}

void FirstPull_FromLogs_10000Notes(benchmark::State& state) { FirstPull(state, false); }
void FirstPull_FromSnapshot_10000Notes(benchmark::State& state) { FirstPull(state, true); }

// Reported as the median of single passes: the mean would hide an occasional slow one as much as show it.
void IdlePass(benchmark::State& state) {
    Account account(dek());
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

BENCHMARK(FirstPush_10000Notes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FirstPull_FromLogs_10000Notes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FirstPull_FromSnapshot_10000Notes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(IdlePass)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
