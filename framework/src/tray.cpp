#include "framework/tray.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "framework/main_thread.hpp"
#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/image.hpp"
#include "support/log.hpp"

namespace framework {

namespace {

using plugins::MenuItem;
using plugins::Outcome;

// The indicator's own values (app-indicator-enums.h).
constexpr std::string_view log_target = "framework::tray";

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

// The indicator looks for the panel's watcher and for its session connection at the same time, both without
// waiting; when the watcher is found first, the indicator has no connection to reach it with and never shows (it
// only looks again when the watcher's owner changes). An indicator still not connected to a watcher that is there
// after this long is made again, a few times with a longer wait each time.
constexpr std::chrono::milliseconds kFirstConnectWait{500};
constexpr unsigned kRemakes = 4;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The calls of the library that the tray uses; the indicator is a GObject, so its reference is ours to drop.
struct Api {
    GObject* (*create)(const char* id, const char* icon_name, int category);
    void (*set_status)(GObject*, int);
    void (*set_menu)(GObject*, GtkMenu*);
    void (*set_icon_full)(GObject*, const char* icon_name, const char* description);
    void (*set_icon_theme_path)(GObject*, const char* path);
    void (*set_title)(GObject*, const char* title);
    void (*set_label)(GObject*, const char* label, const char* guide);
};

template <class F>
bool bind(void* lib, const char* name, F& out, std::string& error) {
    dlerror();
    void* sym = dlsym(lib, name);
    if (const char* failed = dlerror(); failed || !sym) {
        error = failed ? failed : fmt::format("{}: no such symbol", name);
        return false;
    }
    out = reinterpret_cast<F>(sym);
    return true;
}

// The library stays loaded for the life of the process: it registers GObject types, which cannot be unloaded.
Outcome<Api> load(const std::string& library) {
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* failed = dlerror();
        return std::unexpected(failed ? std::string(failed) : library + ": cannot be loaded");
    }
    Api api{};
    std::string error;
    if (!bind(lib, "app_indicator_new", api.create, error) ||
        !bind(lib, "app_indicator_set_status", api.set_status, error) ||
        !bind(lib, "app_indicator_set_menu", api.set_menu, error) ||
        !bind(lib, "app_indicator_set_icon_full", api.set_icon_full, error) ||
        !bind(lib, "app_indicator_set_icon_theme_path", api.set_icon_theme_path, error) ||
        !bind(lib, "app_indicator_set_title", api.set_title, error) ||
        !bind(lib, "app_indicator_set_label", api.set_label, error))
        return std::unexpected(error);
    return api;
}

// What an icon is on the main thread; only main-thread work touches it. What the indicator shows is kept here
// too, so that an indicator made again shows the same.
struct IconState {
    std::string id;
    std::function<void(std::string)> on_menu;
    Api api;
    support::GObjectPtr<GDBusConnection> bus;  // none without a session bus
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;  // our own reference
    std::vector<MenuItem> items;
    // The check items of the current menu and the handler that reports their clicks.
    std::map<std::string, std::pair<GtkCheckMenuItem*, gulong>> checks;
    std::filesystem::path icon_file;
    std::string icon_name;
    std::string tooltip;
    std::string label;
    int status = kStatusActive;
    unsigned remade = 0;
    bool removed = false;

    void drop_menu() {
        checks.clear();
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
            menu = nullptr;
        }
    }
};

struct Activated {
    std::weak_ptr<IconState> icon;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* activated = static_cast<Activated*>(data);
    if (auto icon = activated->icon.lock(); icon && !icon->removed && icon->on_menu) icon->on_menu(activated->id);
}

void free_activated(gpointer data, GClosure*) { delete static_cast<Activated*>(data); }

void fill(const std::shared_ptr<IconState>& icon, GtkMenuShell* shell, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else if (item.checked) {
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Set before the handler is connected, so building the menu reports nothing.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        if (!item.submenu.empty() && !item.separator) {
            GtkWidget* sub = gtk_menu_new();
            fill(icon, GTK_MENU_SHELL(sub), item.submenu);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        } else if (!item.separator) {
            gulong handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                                                   new Activated{icon, item.id}, free_activated, GConnectFlags{});
            if (item.checked) icon->checks[item.id] = {GTK_CHECK_MENU_ITEM(widget), handler};
        }
        gtk_menu_shell_append(shell, widget);
    }
}

// Main thread: a new menu from the icon's items. keep_marks: the check items show the marks of the menu before.
void put_menu(const std::shared_ptr<IconState>& s, bool keep_marks) {
    std::map<std::string, bool> marks;
    if (keep_marks)
        for (const auto& [id, check] : s->checks) marks[id] = gtk_check_menu_item_get_active(check.first);
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    // The handlers of the old menu go with it; the new one reports from the start.
    s->drop_menu();
    s->menu = menu;
    fill(s, GTK_MENU_SHELL(menu), s->items);
    for (const auto& [id, on] : marks)
        if (auto it = s->checks.find(id); it != s->checks.end()) {
            g_signal_handler_block(it->second.first, it->second.second);
            gtk_check_menu_item_set_active(it->second.first, on);
            g_signal_handler_unblock(it->second.first, it->second.second);
        }
    gtk_widget_show_all(menu);
    if (s->indicator) s->api.set_menu(s->indicator, GTK_MENU(menu));
}

// Main thread: an indicator that missed the watcher is taken off the bus before one of the same id replaces it.
// The library kept a reference of its own for the call it never made, so the object cannot end: disposing it
// removes its item and name watch now. The object itself is left behind, never unreferenced, since the library's
// dispose cannot run twice (it would release its menu server again).
void abandon_indicator(IconState& s) {
    g_object_run_dispose(s.indicator);
    s.indicator = nullptr;
}

// Main thread: a new indicator showing what the icon holds. It goes on the bus only once it has a menu.
void make_indicator(const std::shared_ptr<IconState>& s) {
    s->indicator = s->api.create(s->id.c_str(), "", kCategoryApplicationStatus);
    if (!s->icon_name.empty()) {
        s->api.set_icon_theme_path(s->indicator, s->icon_file.parent_path().c_str());
        s->api.set_icon_full(s->indicator, s->icon_name.c_str(), s->id.c_str());
    }
    if (!s->tooltip.empty()) s->api.set_title(s->indicator, s->tooltip.c_str());
    if (!s->label.empty()) s->api.set_label(s->indicator, s->label.c_str(), s->label.c_str());
    put_menu(s, true);
    s->api.set_status(s->indicator, s->status);
}

bool connected(IconState& s) {
    gboolean on = FALSE;
    g_object_get(s.indicator, "connected", &on, nullptr);
    return on;
}

void watch_connection(const std::shared_ptr<IconState>& s);

void on_watcher_owner(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<IconState>> weak(static_cast<std::weak_ptr<IconState>*>(data));
    support::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    auto s = weak->lock();
    // Without a watcher there is nothing to miss: the indicator takes the watcher that comes.
    if (!s || s->removed || !owned || connected(*s)) return;
    support::log::warn(log_target, "tray icon missed the watcher, made again", {{"icon", s->id}, {"time", s->remade + 1}});
    abandon_indicator(*s);
    make_indicator(s);
    if (++s->remade < kRemakes) watch_connection(s);
}

gboolean check_connection(gpointer data) {
    auto s = static_cast<std::weak_ptr<IconState>*>(data)->lock();
    if (s && !s->removed && !connected(*s))
        g_dbus_connection_call(s->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_watcher_owner,
                               new std::weak_ptr<IconState>(s));
    return G_SOURCE_REMOVE;
}

void watch_connection(const std::shared_ptr<IconState>& s) {
    if (!s->bus) return;
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kFirstConnectWait.count()) << s->remade,
                       check_connection, new std::weak_ptr<IconState>(s),
                       [](gpointer data) { delete static_cast<std::weak_ptr<IconState>*>(data); });
}

class Icon final : public plugins::TrayIcon {
public:
    Icon(std::shared_ptr<IconState> state, std::filesystem::path icon_dir)
        : state_(std::move(state)), icon_dir_(std::move(icon_dir)) {}

    const std::shared_ptr<IconState>& state() const { return state_; }

    Outcome<void> set_menu(std::vector<MenuItem> items) override {
        on_main([s = state_, items = std::move(items)]() mutable {
            if (s->removed) return;
            s->items = std::move(items);
            put_menu(s, false);
        });
        return {};
    }

    Outcome<void> set_checked(std::string id, bool checked) override {
        on_main([s = state_, id = std::move(id), checked] {
            auto it = s->checks.find(id);
            if (s->removed || it == s->checks.end()) return;
            auto [item, handler] = it->second;
            // GTK reports a changed mark as an activation; the program's own change must not look like a click.
            g_signal_handler_block(item, handler);
            gtk_check_menu_item_set_active(item, checked);
            g_signal_handler_unblock(item, handler);
        });
        return {};
    }

    Outcome<void> set_icon(int width, int height, std::vector<std::uint8_t> rgba) override {
        if (width <= 0 || height <= 0 ||
            rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
            return std::unexpected(fmt::format("an icon of {}x{} needs {} bytes, not {}", width, height,
                                               std::max(width, 0) * std::max(height, 0) * 4, rgba.size()));
        auto png = support::image::Image::from_pixels({static_cast<std::uint32_t>(width),
                                                       static_cast<std::uint32_t>(height)},
                                                      true, rgba)
                       .encode_png();
        if (!png) return std::unexpected(png.error().message());
        if (auto made = support::fs::make_private_dir(icon_dir_); !made) return std::unexpected(made.error().message());
        // The process id keeps a restarted program from reusing a name a panel still holds a picture for.
        std::string name = fmt::format("{}-{}-{}", state_->id, ::getpid(), ++changes_);
        auto file = icon_dir_ / (name + ".png");
        if (auto written = support::fs::write_atomically(file, *png, 0600); !written)
            return std::unexpected(written.error().message());
        on_main([s = state_, dir = icon_dir_, name = std::move(name), file = std::move(file)]() mutable {
            std::error_code ec;
            if (s->removed) {
                std::filesystem::remove(file, ec);
                return;
            }
            s->api.set_icon_theme_path(s->indicator, dir.c_str());
            s->api.set_icon_full(s->indicator, name.c_str(), s->id.c_str());
            if (!s->icon_file.empty()) std::filesystem::remove(s->icon_file, ec);
            s->icon_file = file;
            s->icon_name = std::move(name);
        });
        return {};
    }

    Outcome<void> set_title(std::string title) override {
        on_main([s = state_, title = std::move(title)] {
            if (s->removed) return;
            s->label = title;
            s->api.set_label(s->indicator, title.c_str(), title.c_str());
        });
        return {};
    }

    Outcome<void> set_tooltip(std::string tooltip) override {
        on_main([s = state_, tooltip = std::move(tooltip)] {
            if (s->removed) return;
            s->tooltip = tooltip;
            s->api.set_title(s->indicator, tooltip.c_str());
        });
        return {};
    }

    Outcome<void> set_visible(bool visible) override {
        on_main([s = state_, visible] {
            if (s->removed) return;
            s->status = visible ? kStatusActive : kStatusPassive;
            s->api.set_status(s->indicator, s->status);
        });
        return {};
    }

private:
    std::shared_ptr<IconState> state_;
    std::filesystem::path icon_dir_;
    std::atomic<unsigned> changes_ = 0;
};

// Main thread: the indicator leaves the bus when its last reference goes.
void tear_down(IconState& s) {
    s.removed = true;
    s.drop_menu();
    if (s.indicator) g_object_unref(s.indicator);
    s.indicator = nullptr;
    std::error_code ec;
    if (!s.icon_file.empty()) std::filesystem::remove(s.icon_file, ec);
    s.icon_file.clear();
}

class AppIndicatorTray final : public plugins::Tray {
public:
    AppIndicatorTray(std::filesystem::path icon_dir, std::string library)
        : icon_dir_(std::move(icon_dir)), library_(std::move(library)) {}

    // The program ends with the application on the main thread; the files of the icons left go with it.
    ~AppIndicatorTray() override {
        if (!is_main_thread()) return;
        for (auto& [id, icon] : icons_) tear_down(*icon->state());
    }

    Outcome<std::shared_ptr<plugins::TrayIcon>> add_icon(std::string id,
                                                         std::function<void(std::string)> on_menu) override {
        std::lock_guard lock(mutex_);
        if (!api_) api_ = load(library_);
        if (!*api_) return std::unexpected(api_->error());
        // The indicators share the process's session connection. Held here, it is made once and stays: an
        // indicator that asks for it while its last holder lets it go gets none and never shows. Without a bus
        // the indicator falls back on its own.
        if (!bus_) bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (icons_.contains(id)) return std::unexpected(fmt::format("tray icon {} exists", id));
        auto state = std::make_shared<IconState>();
        state->id = id;
        state->on_menu = std::move(on_menu);
        state->api = **api_;
        if (bus_) state->bus.reset(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
        auto icon = std::make_shared<Icon>(state, icon_dir_);
        icons_.emplace(id, icon);
        on_main([state] {
            if (state->removed) return;
            // An empty menu from the start: an icon whose menu comes later shows at once.
            make_indicator(state);
            watch_connection(state);
        });
        return icon;
    }

    std::shared_ptr<plugins::TrayIcon> icon(std::string_view id) override {
        std::lock_guard lock(mutex_);
        auto it = icons_.find(id);
        return it == icons_.end() ? nullptr : it->second;
    }

    Outcome<void> remove_icon(std::string_view id) override {
        std::shared_ptr<Icon> icon;
        {
            std::lock_guard lock(mutex_);
            auto it = icons_.find(id);
            if (it == icons_.end()) return std::unexpected(fmt::format("no tray icon {}", id));
            icon = std::move(it->second);
            icons_.erase(it);
        }
        on_main([s = icon->state()] { tear_down(*s); });
        return {};
    }

private:
    std::filesystem::path icon_dir_;
    std::string library_;
    std::mutex mutex_;
    std::optional<Outcome<Api>> api_;  // guarded by mutex_; loaded with the first icon
    support::GObjectPtr<GDBusConnection> bus_;  // guarded by mutex_
    std::map<std::string, std::shared_ptr<Icon>, std::less<>> icons_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<plugins::Tray> appindicator_tray(std::filesystem::path icon_dir, std::string library) {
    return std::make_shared<AppIndicatorTray>(std::move(icon_dir), std::move(library));
}

}  // namespace framework
