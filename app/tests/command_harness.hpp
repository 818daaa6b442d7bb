#pragma once
// The one way the command tests call a command: the real dispatcher on an application, a call made as a page
// makes it, and the wait for its one reply.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "brimlatch_lib/commands/dispatch.hpp"
#include "brimlatch_lib/services/clipboard.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/windows/windows.hpp"
#include "framework/app.hpp"
#include "framework/main_thread.hpp"
#include "framework/testing.hpp"
#include "support/channel.hpp"
#include "support/json.hpp"

namespace brimlatch_lib::harness {

// The program's windows with every page loaded at start, so that a test can hear each page before it is shown.
inline std::vector<framework::WindowConfig> loaded_windows() {
    auto configs = windows::window_configs();
    for (auto& config : configs) config.page_load = framework::PageLoad::AtStart;
    return configs;
}

using support::json::Json;

// An application without windows whose data lives in dir, on a display of the test's own.
inline std::unique_ptr<framework::App> bare_app(const std::filesystem::path& dir) {
    framework::testing::ensure_display();
    framework::AppConfig config;
    config.identifier = "dev.brimlatch.test";
    config.data_dir = dir;
    auto made = framework::App::create(config);
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
}

// The application state over an opened database, its clipboard service built as start-up builds it, telling the
// pages of app; `keyboard` stands in for the virtual keyboard's device.
inline std::shared_ptr<state::AppState> app_state(
    framework::App& app, std::unique_ptr<bl_core::Db> db, const std::filesystem::path& data_dir, std::string device_id,
    bl_platform::session::Session session = {},
    std::shared_ptr<const bl_platform::uinput::DeviceCalls> keyboard = nullptr) {
    std::unique_ptr<bl_clipboard::ClipboardService> clipboard;
    {
        auto conn = db->conn();
        if (!conn) throw std::runtime_error(conn.error().message());
        clipboard = services::clipboard::make_service(app, *conn, data_dir / state::kClipboardFolder,
                                                      std::move(keyboard));
    }
    return std::make_shared<state::AppState>(std::move(db), data_dir, std::move(device_id), std::move(clipboard),
                                             i18n::LangPref::Auto, std::move(session));
}

class Commands {
public:
    explicit Commands(framework::App& app) : dispatcher_(app) {}

    commands::Dispatcher& dispatcher() { return dispatcher_; }

    // The envelope the page receives, {"ok": true, "value": ...} or {"ok": false, "error": ...}; or, when the call
    // went wrong on the way, a text saying how: "declined" (the name is not registered), "declined but answered",
    // "no reply" (none within 30 s) or "answered twice".
    // `args_error` stands for arguments the framework could not take from the page.
    Json call(const std::string& cmd, const Json& args = Json::object(), const std::string& label = "main",
              std::string args_error = {}) {
        auto replies = std::make_shared<support::Channel<Json>>();
        framework::Call c{cmd, args, label, framework::Reply([replies](Json r) { replies->send(std::move(r)); }),
                          std::move(args_error)};
        if (!dispatcher_.command_handler(c)) return c.reply.pending() ? "declined" : "declined but answered";
        auto got = replies->recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        if (!std::holds_alternative<Json>(got)) return "no reply";
        if (replies->try_recv()) return "answered twice";
        return std::get<Json>(std::move(got));
    }

    // The envelope of a call that must arrive as one; anything else fails the case and gives null.
    Json envelope(const std::string& cmd, const Json& args = Json::object()) {
        Json reply = call(cmd, args);
        EXPECT_TRUE(reply.is_object()) << cmd << ": " << reply.dump();
        return reply.is_object() ? reply : Json();
    }

    // The value of a call that must succeed; anything else fails the case and gives null.
    Json value(const std::string& cmd, const Json& args = Json::object()) {
        Json reply = call(cmd, args);
        EXPECT_TRUE(reply.is_object() && reply["ok"] == true) << cmd << " " << args.dump() << " -> " << reply.dump();
        return reply.is_object() ? reply["value"] : Json();
    }

    // The same call for a command whose work needs the main thread's loop (a pool command that registers
    // shortcuts): the loop turns while the reply is awaited.
    Json call_pumped(const std::string& cmd, const Json& args = Json::object()) {
        auto replies = std::make_shared<support::Channel<Json>>();
        framework::Call c{cmd, args, "main", framework::Reply([replies](Json r) { replies->send(std::move(r)); }), {}};
        bool sent = false, declined = false;
        std::optional<Json> got;
        // Sent from inside the loop, so the command's work finds it turning from its first step.
        framework::testing::pump_until([&] {
            if (!sent) {
                sent = true;
                declined = !dispatcher_.command_handler(c);
            }
            if (auto r = replies->try_recv()) got = std::move(*r);
            return declined || got.has_value();
        });
        if (declined) return "declined";
        if (!got) return "no reply";
        return std::move(*got);
    }

    // The same call with its arguments written as JSON text; the envelope as JSON text, or the text of what went
    // wrong on the way.
    std::string call_text(const std::string& cmd, const std::string& args) {
        Json reply = call(cmd, Json::parse(args));
        return reply.is_string() ? reply.get<std::string>() : reply.dump();
    }

private:
    commands::Dispatcher dispatcher_;
};

// The payloads of `event` that the page `label` has received so far; the page's report comes after every event
// sent before it was asked for, from the main thread or, through its loop, from a command on the pool.
inline std::vector<Json> received(framework::testing::PageHost& host, const std::string& label,
                                  std::string_view event) {
    bool delivered = false;
    framework::queue_on_main([&] { delivered = true; });
    framework::testing::pump_until([&] { return delivered; });
    std::vector<Json> out;
    const Json report = host.scenario(label, "events");
    for (const auto& e : report["received"])
        if (e["name"] == event) out.push_back(e["payload"]);
    return out;
}

// How often each of the pages has heard `event` so far.
inline std::vector<int> heard(framework::testing::PageHost& host, const std::vector<std::string>& labels,
                              std::string_view event) {
    std::vector<int> out;
    for (const auto& label : labels) out.push_back(static_cast<int>(received(host, label, event).size()));
    return out;
}

}  // namespace brimlatch_lib::harness
