// Sync passes against the loopback sync service running as a program of its own (bl_sync_serve), each beside curl
// moving the same objects over one kept-alive connection (the transfer floor): a device's first push of 10,000
// notes of about 1 KB into an empty account, a new device's first pull of them from the log batches and from a
// snapshot (as compaction leaves the store), and the idle pass that only asks for the revision. A first pull is
// also held against curl followed by SQLite storing and indexing the same notes in one transaction (curl_store):
// what a pull costs at least.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bl_core/ids.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "bl_sync/cloud.hpp"
#include "bl_sync/engine.hpp"
#include "side_by_side.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using bl_sync::engine::SyncEngine;
namespace fs = std::filesystem;

constexpr int notes_per_account = 10000;
constexpr int rounds = 5;

// The bodies of the notes a device writes, about 1 KB each, the same on every call.
std::vector<std::string> note_bodies(int count) {
    std::mt19937 random(7);
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba", "do", "fu", "ga", "he"};
    std::vector<std::string> bodies;
    for (int n = 0; n < count; ++n) {
        std::string body;
        while (body.size() < 1000) {
            for (int k = 0; k < 3; ++k) body += syllables[random() % std::size(syllables)];
            body += random() % 12 == 0 ? ".\n" : " ";
        }
        bodies.push_back(std::move(body));
    }
    return bodies;
}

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
        auto conn = std::move(*db->conn());
        auto tx = std::move(*bl_core::Tx::begin(conn));
        for (const auto& body : note_bodies(count)) (void)bl_notes::repo::create_note(conn, *clock, "", body);
        (void)tx.commit();
    }

    // The notes stored as cheaply as SQLite stores and indexes rows: one transaction, the rows gathered by one kept
    // insert into a table of their own and moved into the notes by one statement, so that the table's triggers
    // index them and the index writes what it gathered once, where a statement per note writes it every time.
    std::optional<std::string> store_plainly(const std::vector<std::string>& bodies) {
        auto conn = std::move(*db->conn());
        auto tx = bl_core::Tx::begin(conn);
        if (!tx) return tx.error().message();
        if (auto r = bl_core::exec(conn, "CREATE TEMP TABLE staged (id TEXT, hlc TEXT, body TEXT, at INTEGER)"); !r)
            return r.error().message();
        auto insert = bl_core::Stmt::prepare(conn, "INSERT INTO staged VALUES (?1, ?2, ?3, ?4)");
        if (!insert) return insert.error().message();
        std::int64_t at = 1'700'000'000'000;
        for (const auto& body : bodies) {
            insert->reset();
            insert->bind(1, bl_core::ids::new_id()).bind(2, clock->now().text()).bind(3, body).bind(4, ++at);
            if (auto r = insert->run(); !r) return r.error().message();
        }
        if (auto r = bl_core::exec(conn,
                                   "INSERT INTO notes (id, hlc, title, body, created_at, updated_at, dirty) "
                                   "SELECT id, hlc, '', body, at, at, 0 FROM staged ORDER BY rowid");
            !r)
            return r.error().message();
        if (auto r = tx->commit(); !r) return r.error().message();
        return std::nullopt;
    }
};

// The service program, started once and left to end with this process (its standard input closes then).
struct Service {
    std::optional<support::process::Child> child;
    std::string base;

    Service() {
        support::process::Options options;
        options.program = BL_SYNC_SERVE;
        options.in = support::process::Stdio::Pipe;
        options.err = support::process::Stdio::Inherit;
        auto started = support::process::spawn(options);
        if (!started) std::abort();
        child.emplace(std::move(*started));
        support::process::OutputReader reader(std::move(child->out), {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (base.find('\n') == std::string::npos) {
            auto next = reader.next(deadline);
            if (!next || !std::holds_alternative<support::process::Chunk>(*next)) std::abort();
            base += std::get<support::process::Chunk>(*next).bytes;
        }
        base.erase(base.find('\n'));
    }
    const std::string& url() const { return base; }
};

Service& server() {
    static auto* made = new Service;
    return *made;
}

struct Account {
    bl_sync::cloud::Account account = *bl_sync::cloud::create_account(server().url());
    bl_sync::crypto::Dek dek;

    explicit Account(const bl_sync::crypto::Dek& key) : dek(key) {}

    // The keys of the account's objects under the prefix, in key order.
    std::vector<std::string> keys(std::string_view prefix) {
        bl_sync::cloud::CloudTransport transport(server().url(), account);
        auto listed = transport.list(prefix, std::nullopt);
        if (!listed) std::abort();
        std::vector<std::string> out;
        for (const auto& object : *listed) out.push_back(object.key);
        return out;
    }

    bl_sync::transport::Bytes object(std::string_view key) {
        bl_sync::cloud::CloudTransport transport(server().url(), account);
        auto got = transport.get(key);
        if (!got || !*got) std::abort();
        return std::move(**got);
    }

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
        keys = first.keys("");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto bytes = first.object(keys[i]);
            std::ofstream(objects / std::to_string(i), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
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
    const std::string prefix = from_snapshot ? bl_sync::engine::Layout("").snapshots()
                                             : bl_sync::engine::Layout("").logs();
    const auto keys = account.keys(prefix);
    support::TempDir scratch;
    const fs::path config = account.curl_config(scratch.path(), keys, false);
    const auto bodies = note_bodies(notes_per_account);
    std::unique_ptr<Device> device;
    side_by_side(state, rounds,
                 {{.name = "ours",
                   .prepare = [&] { device = std::make_unique<Device>(); },
                   .run = [&] { return first_pass_problem(account.pass(*device), false); }},
                  {.name = "curl_get",
                   .prepare = {},
                   .run =
                       [&] {
                           return run_quietly("curl", {"-K", config.string()});
                       }},
                  {.name = "curl_store",
                   .prepare = [&] { device = std::make_unique<Device>(); },
                   .run = [&]() -> std::optional<std::string> {
                       if (auto failed = run_quietly("curl", {"-K", config.string()})) return failed;
                       return device->store_plainly(bodies);
                   }}});
    state.counters["objects"] = static_cast<double>(keys.size());
    // The machine's load over the last minute, which the ratio is read beside.
    if (double load[1]; getloadavg(load, 1) == 1) state.counters["load"] = load[0];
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
