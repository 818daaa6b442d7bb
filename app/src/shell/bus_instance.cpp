#include "brimlatch_lib/shell/bus_instance.hpp"

#include <filesystem>
#include <vector>

#include "bl_core/clock.hpp"
#include "brimlatch_lib/shell/startup.hpp"
#include "framework/autostart.hpp"
#include "framework/dbus_single_instance.hpp"
#include "framework/main_thread.hpp"
#include "support/log.hpp"

namespace brimlatch_lib::shell::ipc {

namespace {

constexpr std::string_view kTarget = "brimlatch_lib";

struct BusUnavailable {
    std::string error;
};

// A start can arrive before set-up has made the windows; its words wait until the instance listens on its socket
// too, which is the set-up's last step but one.
void deliver(framework::App& app, Forwarded forwarded) {
    if (!app.state<Listener>()) {
        framework::on_main([&app, forwarded = std::move(forwarded)]() mutable { deliver(app, std::move(forwarded)); });
        return;
    }
    dispatch(app, forwarded);
}

}  // namespace

bool hand_over_on_bus(framework::App& app, std::span<const std::string> args) {
    auto plugin = framework::dbus_single_instance(std::string(kIdentifier));
    std::vector<std::string> argv;
    auto program = framework::DesktopAutostart::current_program();
    argv.push_back(program ? program->string() : std::string("brimlatch"));
    argv.insert(argv.end(), args.begin(), args.end());
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto role = plugin->start(std::move(argv), cwd.string(), [&app](std::vector<std::string> words, std::string) {
        words.erase(words.begin(), words.begin() + std::min<std::size_t>(1, words.size()));
        deliver(app, Forwarded{std::move(words), static_cast<std::uint64_t>(bl_core::now_ms())});
    });
    if (!role) {
        app.manage(std::make_shared<BusUnavailable>(BusUnavailable{role.error()}));
        return false;
    }
    if (*role == framework::plugins::SingleInstance::Role::Forwarded) return true;
    app.plugins().single_instance = std::move(plugin);
    return false;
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
