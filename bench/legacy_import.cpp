// The import of an earlier data folder holding 10,000 notes of about 1 KB and 10,000 clipboard texts, into an
// empty data folder (every row inserted and indexed) and again into the folder that already holds them (every
// row compared and skipped), on the road a start takes: the start-up's database steps, from a data folder that the
// window framework has made to the opened database. The first import runs in turns with the transfer floor: the
// folder copied with `cp -r` and its database copied with `sqlite3 .backup`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bl_clipboard/module.hpp"
#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "brimlatch_lib/shell/legacy.hpp"
#include "brimlatch_lib/shell/startup.hpp"
#include "support/fs.hpp"
#include "support/blake3.hpp"
#include "side_by_side.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const bl_notes::NotesModule notes_module;
const bl_clipboard::ClipboardModule clipboard_module;
const bl_core::Module* const modules[] = {&notes_module, &clipboard_module};

std::string words(std::mt19937& random, std::size_t bytes) {
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba", "do", "fu", "ga", "he"};
    std::string out;
    while (out.size() < bytes) {
        for (int k = 0; k < 3; ++k) out += syllables[random() % std::size(syllables)];
        out += random() % 12 == 0 ? ".\n" : " ";
    }
    return out;
}

// The earlier folder, made once; each run removes the marker the run before left.
struct Earlier {
    support::TempDir root;
    fs::path folder = root.path() / "dev.brimlatch.desktop";
    fs::path data = root.path() / "dev.brimlatch.app";

    Earlier() {
        fs::create_directories(folder);
        auto db = std::move(*bl_core::Db::open(folder / "brimlatch.db", modules));
        auto conn = std::move(*db->conn());
        auto tx = std::move(*bl_core::Tx::begin(conn));
        std::mt19937 random(7);
        auto note = std::move(
            *bl_core::Stmt::prepare(conn,
                                    "INSERT INTO notes (id, title, body, pinned, created_at, updated_at, hlc, dirty) "
                                    "VALUES (?1, '', ?2, 0, ?3, ?3, ?4, 0)"));
        auto clip = std::move(*bl_core::Stmt::prepare(
            conn,
            "INSERT INTO clip_entries (content, content_hash, kind, first_copied_at, last_copied_at, byte_size) "
            "VALUES (?1, ?2, 'text', ?3, ?3, length(?1))"));
        for (int n = 0; n < 10000; ++n) {
            const std::int64_t at = 1'700'000'000'000 + n;
            note.reset();
            note.bind(1, fmt::format("note-{:05}", n)).bind(2, words(random, 1000)).bind(3, at);
            note.bind(4, fmt::format("{:013}-{:04}-earlier", at, 0));
            (void)note.run();
            const std::string text = fmt::format("{} {}", n, words(random, 80));
            clip.reset();
            clip.bind(1, text).bind_blob(2, support::blake3(text)).bind(3, at);
            (void)clip.run();
        }
        (void)tx.commit();
    }

    void unmark() {
        std::error_code ec;
        fs::remove(folder / brimlatch_lib::legacy::kMarkerName, ec);
    }
};

Earlier& earlier() {
    static Earlier made;
    return made;
}

// A start's database steps, the import among them, as the set-up runs them.
std::optional<std::string> start(const Earlier& e) {
    auto db = brimlatch_lib::shell::open_database(e.data, modules);
    if (!db) return db.error().message();
    if (!fs::exists(e.folder / brimlatch_lib::legacy::kMarkerName)) return "the import failed";
    return std::nullopt;
}

void Import_IntoEmptyFolder(benchmark::State& state) {
    auto& e = earlier();
    const fs::path copy = e.root.path() / "copy";
    side_by_side(state, 5,
                 {{.name = "ours",
                   .prepare =
                       [&] {
                           std::error_code ec;
                           fs::remove_all(e.data, ec);
                           e.unmark();
                           // The framework makes the data folder before the set-up runs.
                           (void)support::fs::make_private_dir(e.data);
                       },
                   .run = [&] { return start(e); }},
                  {.name = "cp_and_backup",
                   .prepare =
                       [&] {
                           std::error_code ec;
                           fs::remove_all(copy, ec);
                           e.unmark();
                       },
                   .run = [&]() -> std::optional<std::string> {
                       if (auto failed = run_quietly("cp", {"-r", e.folder.string(), copy.string()})) return failed;
                       return run_quietly("sqlite3", {(e.folder / "brimlatch.db").string(),
                                                      ".backup '" + (copy / "backup.db").string() + "'"});
                   }}});
}

void Import_AgainIntoTheSameFolder(benchmark::State& state) {
    auto& e = earlier();
    std::error_code ec;
    fs::remove_all(e.data, ec);
    e.unmark();
    (void)support::fs::make_private_dir(e.data);
    if (auto failed = start(e)) state.SkipWithError(failed->c_str());
    for (auto _ : state) {
        state.PauseTiming();
        e.unmark();
        state.ResumeTiming();
        if (auto failed = start(e)) state.SkipWithError(failed->c_str());
    }
}

BENCHMARK(Import_IntoEmptyFolder)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Import_AgainIntoTheSameFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
