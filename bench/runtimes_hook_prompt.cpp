// What the prompt hook adds to one prompt when nothing changed: the change mark read and compared, nvm found
// (a shell function, as nvm.sh defines it) and the folders walked up from six levels below the project's
// .nvmrc. The shell calls the hook 5,000 times in a loop, less the same loop empty, and the time shown is the
// processor time per prompt. Beside it, the floor of a hook that starts one process per prompt (as a
// version manager's own activation does, which runs its executable at every prompt): /bin/true in the loop;
// and a hook function that does nothing, the yardstick of how fast this machine runs the shell at the moment.
// Last, one prompt of real mise's own activation (`mise activate bash`, which runs `mise hook-env` at every
// prompt) in the same folder, when mise is on PATH; fewer prompts, as each one starts mise.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bl_runtimes/hook.hpp"
#include "bl_runtimes/run.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int prompts = 5000;

struct Home {
    support::TempDir dir;
    bl_runtimes::probe::Probe probe;
    fs::path deep = dir / "project/a/b/c/d/e/f";

    Home() {
        probe.home = dir / "home";
        probe.shell = "bash";
        fs::create_directories(deep);
        std::ofstream(dir / "project/.nvmrc") << "20\n";
        if (!bl_runtimes::hook::install(probe) || !bl_runtimes::hook::mark_changed(probe, "1734000000000"))
            throw std::runtime_error("the hook could not be written");
    }
};

Home& home() {
    static Home h;
    return h;
}

// Seconds of processor time (the shell's and its children's) from the shell's `times`, whose output holds two
// lines of two "{m}m{s}s" figures.
double cpu_of(std::istream& in) {
    double total = 0;
    for (int i = 0; i < 4; ++i) {
        std::string figure;
        in >> figure;
        auto m = figure.find('m');
        total += std::stod(figure.substr(0, m)) * 60 + std::stod(figure.substr(m + 1));
    }
    return total;
}

// Processor seconds per pass of `body` in the shell, less the empty loop. Processor time rather than the
// clock's, so that other work on a busy machine does not count.
double per_pass(const std::string& shell, const std::string& body, const std::string& setup = "", int count = prompts) {
    auto& h = home();
    std::string script = setup + ". \"$1\"\nnvm() { :; }\nempty_hook() { :; }\ncd \"$2\"\n__brimlatch_prompt\n" + body +
                         "\n";
    auto loop = [count](const std::string& what) {
        return "i=0; while [ $i -lt " + std::to_string(count) + " ]; do " + what + "; i=$((i+1)); done\n";
    };
    script += "times\n" + loop(body) + "times\n" + loop(":") + "times\n";
    std::vector<std::string> args = shell == "zsh" ? std::vector<std::string>{"-f"}
                                                   : std::vector<std::string>{"--norc", "--noprofile"};
    args.insert(args.end(), {"-c", script, shell, bl_runtimes::hook::script_path(h.probe).string(), h.deep.string()});
    bl_runtimes::run::Cmd cmd(shell, args);
    cmd.env("HOME", h.probe.home.string())
        .env("XDG_CONFIG_HOME", (h.probe.home / ".config").string())
        .env("NVM_DIR", (h.probe.home / ".nvm").string());
    bl_runtimes::run::SystemRunner runner;
    auto out = runner.run(cmd, [](const std::string&) {});
    if (!out) throw std::runtime_error(out.error().message());
    std::istringstream in(*out);
    double t0 = cpu_of(in), t1 = cpu_of(in), t2 = cpu_of(in);
    return ((t1 - t0) - (t2 - t1)) / count;
}

void run(benchmark::State& state, const std::string& shell, const std::string& body, const std::string& setup = "",
         int count = prompts) {
    for (auto _ : state) {
        try {
            state.SetIterationTime(per_pass(shell, body, setup, count));
        } catch (const std::exception& e) {
            state.SkipWithError((std::string("the shell failed (for mise: is it on PATH?): ") + e.what()).c_str());
            break;
        }
    }
}

}  // namespace

static void BM_HookPromptBash(benchmark::State& state) { run(state, "bash", "__brimlatch_prompt"); }
static void BM_HookPromptZsh(benchmark::State& state) { run(state, "zsh", "__brimlatch_prompt"); }
static void BM_EmptyHookBash(benchmark::State& state) { run(state, "bash", "empty_hook"); }
static void BM_OneProcessPerPromptBash(benchmark::State& state) { run(state, "bash", "/bin/true"); }
static void BM_MiseActivationBash(benchmark::State& state) {
    run(state, "bash", "_mise_hook", "command -v mise >/dev/null || exit 1\neval \"$(mise activate bash)\"\n", 100);
}
BENCHMARK(BM_HookPromptBash)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_HookPromptZsh)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_EmptyHookBash)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_OneProcessPerPromptBash)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_MiseActivationBash)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

BENCHMARK_MAIN();
