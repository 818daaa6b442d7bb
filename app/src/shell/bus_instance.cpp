#include "brimlatch_lib/shell/bus_instance.hpp"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bl_core/clock.hpp"
#include "brimlatch_lib/shell/startup.hpp"
#include "framework/autostart.hpp"
#include "framework/dbus_single_instance.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::shell::ipc {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib";

struct BusUnavailable {
    std::string error;
};

// The words of starts that came over the bus before set-up was done, in order; the main thread's alone.
struct WaitingHandOvers {
    bool serving = false;
    std::vector<Forwarded> words;
};

// A start can arrive before set-up has made the windows; its words wait until set-up is done, and are dropped
// with it when set-up fails.
void deliver(framework::App& app, Forwarded forwarded) {
    auto* waiting = app.state<WaitingHandOvers>();
    if (waiting && !waiting->serving) {
        waiting->words.push_back(std::move(forwarded));
        return;
    }
    dispatch(app, forwarded);
}

// The argument list of this start as the bus channel carries it, with the program first.
std::vector<std::string> full_argv(std::span<const std::string> args) {
    std::vector<std::string> argv;
    auto program = framework::DesktopAutostart::current_program();
    argv.push_back(program ? program->string() : std::string("brimlatch"));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string working_folder() {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

}  // namespace

int hand_quit_over(std::span<const std::string> args, std::chrono::steady_clock::duration patience) {
    // A start that is still coming up holds the claim until it listens: it is the running instance.
    if (wait_for_claim(socket_path(), std::chrono::steady_clock::now() + patience))
        if (auto code = handed_exit(try_forward(args))) return *code;
    // An instance whose socket this start cannot reach (removed, or in another runtime folder) has the bus name.
    auto handed = framework::forward_to_instance(kIdentifier, full_argv(args), working_folder());
    if (!handed) {
        std::fputs(
            fmt::format("brimlatch: the running instance did not take the command: {}\n", handed.error()).c_str(),
            stderr);
        return 1;
    }
    return 0;
}

bool hand_over_on_bus(framework::App& app, std::span<const std::string> args) {
    // The socket's bounds on the words, with room for the program's path and the working folder that the call
    // carries beside them.
    constexpr framework::HandOverLimits kLimits{kMaxWords + 1, kMaxLineBytes + 2 * PATH_MAX + 256};
    auto plugin = framework::dbus_single_instance(std::string(kIdentifier), kLimits);
    auto role = plugin->start(full_argv(args), working_folder(), [&app](std::vector<std::string> words, std::string) {
        words.erase(words.begin(), words.begin() + std::min<std::size_t>(1, words.size()));
        deliver(app, Forwarded{std::move(words), static_cast<std::uint64_t>(bl_core::now_ms())});
    });
    if (!role) {
        app.manage(std::make_shared<BusUnavailable>(BusUnavailable{role.error()}));
        return false;
    }
    if (*role == framework::plugins::SingleInstance::Role::Forwarded) return true;
    app.plugins().single_instance = std::move(plugin);
    app.manage(std::make_shared<WaitingHandOvers>());
    return false;
}

void perform_waiting_hand_overs(framework::App& app) {
    auto* waiting = app.state<WaitingHandOvers>();
    if (!waiting) return;
    waiting->serving = true;
    for (auto& forwarded : std::exchange(waiting->words, {})) dispatch(app, forwarded);
}

void stop_hand_overs(framework::App& app) {
    if (auto* listener = app.state<Listener>()) listener->close();
    if (auto& bus = app.plugins().single_instance) bus->release();
}

void log_bus_warning(framework::App& app) {
    if (auto* unavailable = app.state<BusUnavailable>())
        support::log::warn(kTarget, "single instance over the session bus unavailable",
                           {{"error", unavailable->error}});
}

}  // namespace brimlatch_lib::shell::ipc
