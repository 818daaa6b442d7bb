#pragma once
// The application over a page host and a watcher of ours for the tray tests: the state on a database file in a
// temporary folder, the real commands, the tray on the real indicator, and its item read over dbusmenu.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bl_clipboard/module.hpp"
#include "bl_clipboard/service.hpp"
#include "bl_core/db.hpp"
#include "brimlatch_lib/commands/registry.hpp"
#include "brimlatch_lib/state/app_state.hpp"
#include "command_harness.hpp"
#include "framework/testing.hpp"
#include "framework/tray.hpp"
#include "framework/tray_watcher.hpp"
#include "support/temp_dir.hpp"

namespace brimlatch_lib::harness {

struct TrayHost {
    support::TempDir dir;
    framework::testing::PageHost host{dir.path()};
    framework::testing::TrayWatcher watcher;
    Commands commands{host.app()};
    std::shared_ptr<state::AppState> state;
    framework::testing::TrayItem item;

    // The state over a new database with the clipboard's tables, its clipboard service made on the first
    // connection; not yet managed, so a case can add to it.
    void make_state(const std::function<std::unique_ptr<bl_clipboard::ClipboardService>(bl_core::Conn&)>& clips) {
        static const bl_clipboard::ClipboardModule clipboard;
        const bl_core::Module* const modules[] = {&clipboard};
        auto db = bl_core::Db::open(dir.path() / "brimlatch.db", modules);
        if (!db) throw std::runtime_error(db.error().message());
        std::unique_ptr<bl_clipboard::ClipboardService> service;
        {
            auto conn = (*db)->conn();
            if (!conn) throw std::runtime_error(conn.error().message());
            service = clips(*conn);
        }
        state = std::make_shared<state::AppState>(std::move(*db), dir.path(), "device", std::move(service),
                                                  i18n::LangPref::En);
    }

    // The state managed, the commands registered and the tray put on the indicator.
    void serve() {
        host.app().manage(state);
        commands::register_all(commands.dispatcher());
        host.app().plugins().tray = framework::appindicator_tray(dir.path() / "run" / "tray");
    }

    // Waits for the newest registration of the item `id`: an item of an earlier case in this process may have
    // registered with this watcher too, and no longer answers.
    bool find_item(std::string_view id) {
        return framework::testing::pump_until([&] {
            auto items = watcher.items();
            for (auto it = items.rbegin(); it != items.rend(); ++it)
                if (framework::testing::item_properties(*it)["Id"] == id) {
                    item = *it;
                    return true;
                }
            return false;
        });
    }

    std::vector<framework::testing::MenuEntry> entries() {
        return framework::testing::menu_layout(item).value_or(std::vector<framework::testing::MenuEntry>{});
    }
    // Waits until the menu reads `expected` (as menu_text writes it); a failure names what it read.
    bool shows(const std::string& expected) {
        std::string seen;
        bool ok = framework::testing::pump_until(
            [&] { return (seen = framework::testing::menu_text(entries())) == expected; });
        if (!ok) ADD_FAILURE() << "menu: " << seen << "\nwanted: " << expected;
        return ok;
    }
    // The payload of the last "window://shown" the main page heard, once it heard one; null when none came.
    support::json::Json shown() {
        support::json::Json last;
        framework::testing::pump_until([&] {
            auto heard = received(host, "main", "window://shown");
            if (!heard.empty()) last = heard.back();
            return !last.is_null();
        });
        return last;
    }
    support::json::Json call(const std::string& cmd, const std::string& args) {
        return commands.call(cmd, support::json::Json::parse(args));
    }
};

}  // namespace brimlatch_lib::harness
