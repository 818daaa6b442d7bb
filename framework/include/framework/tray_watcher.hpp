#pragma once
// The panel's side of the tray for tests (library framework_testing): a StatusNotifierWatcher of our own on the
// session bus that records every item registering with it, and the calls a panel makes on an item and its menu,
// made with gdbus as another program on the bus would.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/channel.hpp"
#include "support/thread.hpp"

namespace framework::testing {

struct TrayItem {
    std::string bus_name;
    std::string path;
    std::chrono::steady_clock::time_point registered_at;  // when the watcher took the registration
};

// Owns "org.kde.StatusNotifierWatcher" on its own connection and answers on a thread of its own, so it serves
// items of this process and of others alike. It says a host is registered, so items show themselves to it.
class TrayWatcher {
public:
    // Waits until the name is owned; owned() says whether it was.
    TrayWatcher();
    ~TrayWatcher();
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;

    bool owned() const;
    // In order of registration.
    std::vector<TrayItem> items() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    support::NamedThread thread_;
};

// Runs gdbus with these arguments and gives its output, or none when it failed (its error output on stderr).
// On the main thread the event loop keeps turning meanwhile, so the objects of this process can answer.
std::optional<std::string> gdbus(std::vector<std::string> args);

// The item's org.kde.StatusNotifierItem properties: text values as they are, others in GVariant text form.
std::map<std::string, std::string> item_properties(const TrayItem& item);

// An entry of the item's menu as com.canonical.dbusmenu lays it out, with the entries of its submenu.
struct MenuEntry {
    int id = 0;
    std::string label;        // empty for a separator
    std::string type;         // "separator", or empty for a standard item
    std::string toggle_type;  // "checkmark" for a check item
    int toggle_state = -1;    // 1 checked, 0 not, -1 not a check item
    bool enabled = true;
    bool visible = true;
    std::vector<MenuEntry> children;
};
std::optional<std::vector<MenuEntry>> menu_layout(const TrayItem& item);
// The visible entries as one line, each ended by "|": its label ("---" for a separator), " [x]" or " [ ]" for a
// check item, " (off)" when disabled, and " >[...]" around its submenu's entries.
std::string menu_text(const std::vector<MenuEntry>& entries);
// The direction the menu asks the panel to draw its texts in: dbusmenu's TextDirection, "ltr" or "rtl", or none
// when it cannot be read.
std::optional<std::string> menu_text_direction(const TrayItem& item);
// Sends the menu the event "clicked" for the entry, as a panel does when the user picks it.
bool click(const TrayItem& item, int entry_id);

}  // namespace framework::testing
