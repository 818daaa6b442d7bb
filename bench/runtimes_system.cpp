// System::runtimes over a home where nvm, rustup, uv and mise keep 200,000 files in their version folders, with
// the file system's caches warm, beside `du -sb` run on the same folders (its process start included, as the
// program would pay it too). The disk use of every installed version is what dominates the scan.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bl_runtimes/run.hpp"
#include "bl_runtimes/system.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A target rather than an exact count: divided over 12 version folders it gives 16,666 files each,
// 199,992 together.
constexpr int total_files = 200000;
constexpr int per_folder = 100;

void touch(const fs::path& p, std::size_t bytes = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

struct Home {
    support::TempDir dir;
    fs::path home = dir / "home";
    std::vector<fs::path> versions;  // every installed version's folder
    bl_runtimes::probe::Probe probe;

    // Records the folder for the du run, then spreads the files over subfolders of per_folder
    // each, with sizes from 64 to 575 bytes. File 600, for example, becomes lib6/f600 with 64 + 88
    // = 152 bytes.
    void fill(const fs::path& version, int files) {
        versions.push_back(version);
        for (int i = 0; i < files; ++i)
            touch(version / ("lib" + std::to_string(i / per_folder)) / ("f" + std::to_string(i)), 64 + i % 512);
    }

    Home() {
        // These four are empty and lie outside the version folders, so du is not asked to count
        // them.
        touch(home / ".nvm/nvm.sh");
        touch(home / ".cargo/bin/rustup");
        touch(home / ".local/bin/uv");
        touch(home / ".local/bin/mise");
        // The 12 is the number of fill calls below (4 + 2 + 2 + 4); adding or removing a version
        // means changing it too, or the total drifts from total_files.
        const int share = total_files / 12;
        for (auto v : {"v22.1.0", "v20.11.1", "v18.20.0", "v16.20.2"}) {
            touch(home / ".nvm/versions/node" / v / "bin/node");
            fill(home / ".nvm/versions/node" / v, share);
        }
        for (auto t : {"stable", "nightly"}) {
            auto folder = home / ".rustup/toolchains" / (std::string(t) + "-x86_64-unknown-linux-gnu");
            touch(folder / "bin/rustc");
            fill(folder, share);
        }
        for (auto v : {"3.12.4", "3.11.9"})
            fill(home / ".local/share/uv/python" / ("cpython-" + std::string(v) + "-linux-x86_64-gnu"), share);
        for (auto [lang, v] : {std::pair{"ruby", "3.3.4"}, {"ruby", "3.2.4"}, {"go", "1.22.5"}, {"go", "1.21.0"}})
            fill(home / ".local/share/mise/installs" / lang / v, share);
        probe.home = home;
        probe.shell = "bash";
    }
};

// The tree is written on the first call and shared by both benchmarks, so they measure the same
// files.
Home& home() {
    static Home h;
    return h;
}

}  // namespace

static void BM_Runtimes(benchmark::State& state) {
    // Built before the loop, so only the runtimes() call and the counting are timed.
    auto system = bl_runtimes::System::from_probe(home().probe);
    std::size_t installed = 0;
    for (auto _ : state) {
        auto all = system.runtimes();
        // Starts over in each pass, so the counter shows the versions of one scan and not a sum
        // over all iterations.
        installed = 0;
        for (const auto& r : all) installed += r.installed.size();
        benchmark::DoNotOptimize(all);
    }
    state.counters["versions"] = static_cast<double>(installed);
}
BENCHMARK(BM_Runtimes)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_DuSb(benchmark::State& state) {
    std::vector<std::string> args{"-sb"};
    // All version folders go to a single du process, so its start is paid once per iteration.
    for (const auto& v : home().versions) args.push_back(v.string());
    bl_runtimes::run::SystemRunner runner;
    for (auto _ : state) {
        auto out = runner.run(bl_runtimes::run::Cmd("du", args), [](const std::string&) {});
        if (!out) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
}
// Wall-clock time is needed here, since du works in a process of its own, whose processor time the
// benchmark's thread does not show.
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
