// Writing the three default hotkeys as GNOME custom keybindings through GIO's settings on the keyfile backend,
// and how many settings calls one apply takes.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bl_platform/gnome.hpp"
#include "support/temp_dir.hpp"

namespace gnome = bl_platform::gnome;

namespace {
// Counts the calls to the settings behind it.
class Counting : public gnome::Gsettings {
public:
    // One total for the four methods below. Each raises it before forwarding, so a call that fails
    // counts too.
    int calls = 0;
    bl_platform::Result<std::string> get(std::string_view s, std::string_view k) override {
        return ++calls, settings_.get(s, k);
    }
    bl_platform::Result<void> set(std::string_view s, std::string_view k, std::string_view v) override {
        return ++calls, settings_.set(s, k, v);
    }
    bl_platform::Result<std::string> list_recursively(std::string_view s) override {
        return ++calls, settings_.list_recursively(s);
    }
    bl_platform::Result<void> reset_recursively(std::string_view s) override {
        return ++calls, settings_.reset_recursively(s);
    }

private:
    gnome::GsettingsGio settings_;
};

gnome::Binding binding(const std::string& id, std::string_view accel) {
    // The id serves three times: "notes" gives the name "Brimlatch: notes" and the command
    // `/usr/bin/brimlatch toggle notes`. The accelerator is dereferenced unchecked, so it must be
    // one that from_str accepts.
    return {id, "Brimlatch: " + id, {"/usr/bin/brimlatch", "toggle", id}, *bl_platform::accel::from_str(accel)};
}
}  // namespace

static void BM_ApplyDefaults(benchmark::State& state) {
    support::TempDir config;
    // Both variables must be set before GIO is first used, as it picks its backend then and keeps
    // it. The temporary folder keeps the writes out of the user's own settings.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    const std::vector<gnome::Binding> defaults = {binding("notes", "Super+Alt+N"), binding("clipboard", "Super+Alt+V"),
                                                  binding("ports", "Super+Alt+P")};
    Counting counting;
    gnome::GnomeKeybindings keys(counting);
    int applies = 0;
    // The settings persist between iterations: the first apply meets an empty folder, the later
    // ones what the earlier ones wrote.
    for (auto _ : state) {
        if (auto r = keys.apply(defaults); !r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
        ++applies;
    }
    // An average per apply: 240 calls over 20 applies would give 12. Without a successful apply
    // there is nothing to divide by.
    if (applies > 0) state.counters["settings_calls"] = static_cast<double>(counting.calls) / applies;
}
BENCHMARK(BM_ApplyDefaults)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
