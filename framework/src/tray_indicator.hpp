#pragma once
// What the tray keeps of one indicator of libayatana-appindicator3, shared by the binding (tray.cpp) and the
// registration of indicators the library failed to register (tray_rescue.cpp). Main thread only, but for `asked`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "support/glib.hpp"

namespace framework::tray_detail {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The calls of the library that the tray uses.
struct Api {
    GObject* (*create)(const char* id, const char* icon_name, int category);
    void (*set_status)(GObject*, int);
    void (*set_menu)(GObject*, GtkMenu*);
    void (*set_icon_full)(GObject*, const char* icon_name, const char* description);
    void (*set_icon_theme_path)(GObject*, const char* path);
    void (*set_title)(GObject*, const char* title);
    void (*set_label)(GObject*, const char* label, const char* guide);
};

struct IconState;
using IconChange = std::move_only_function<void(const std::shared_ptr<IconState>&)>;

struct IconState {
    std::string id;
    std::function<void(std::string)> on_menu;
    Api api;
    support::GObjectPtr<GDBusConnection> bus;  // none without a session bus
    support::GObjectPtr<GObject> indicator;
    support::GObjectPtr<GtkWidget> menu;
    // The check items of the current menu and the handler that reports their clicks.
    std::map<std::string, std::pair<GtkCheckMenuItem*, gulong>> checks;
    std::map<std::string, GtkMenuItem*> items;  // every item of the current menu that reports, by id
    // The current picture, handed to the indicator only once it is on the bus with a watcher.
    std::filesystem::path icon_file;
    std::string icon_name;
    bool right_to_left = false;  // the direction the panel is asked to draw the menu in
    bool shown = false;          // registered with a watcher: by the library itself, or by us after its miss
    bool rescuing = false;       // the tray registers the item itself after the library's miss
    bool missed = false;         // on the bus but not registered by the library: registered by us
    unsigned looks = 0;          // how often the rescue asked for the item on the bus
    bool removed = false;

    // Changes asked for on any thread, in their order, and the texts they last asked for.
    struct Asked {
        std::vector<IconChange> changes;
        std::map<std::string, std::string, std::less<>> items;  // of the current menu
        std::optional<std::string> title;
        std::optional<std::string> tooltip;
        // The last picture asked for: its width, height and pixels.
        std::optional<std::tuple<int, int, std::vector<std::uint8_t>>> picture;
        int holding = 0;      // changes made together wait for the last of them
        bool posted = false;  // a turn of the main thread is on its way to make them
    };
    std::mutex asked_mutex;
    Asked asked;  // guarded by asked_mutex

    void drop_menu() {
        checks.clear();
        items.clear();
        if (menu) gtk_widget_destroy(menu.get());
        menu.reset();
    }
};

// The binding's side.
void show_picture(IconState& s);
// The library's dbusmenu server of the indicator, which exists once the indicator has had a menu.
support::GObjectPtr<GObject> menu_server(IconState& s);

// The rescue's side. Once per process, before the first indicator is made: watches for the library's miss.
void watch_for_misses();
// A new indicator, looked after should the library miss the watcher.
void track(const std::shared_ptr<IconState>& s);
// On removal: the reference the library keeps of an indicator it missed the watcher with, which it never drops.
void release_missed(IconState& s);

}  // namespace framework::tray_detail
