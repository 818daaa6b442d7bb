#include "framework/tray.hpp"

#include <atomic>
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

namespace framework {

namespace {

using plugins::MenuItem;
using plugins::Outcome;

// The indicator's own values (app-indicator-enums.h).
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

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

// What an icon is on the main thread; only main-thread work touches it.
struct IconState {
    std::string id;
    std::function<void(std::string)> on_menu;
    Api api;
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;  // our own reference
    // The check items of the current menu and the handler that reports their clicks.
    std::map<std::string, std::pair<GtkCheckMenuItem*, gulong>> checks;
    std::map<std::string, GtkMenuItem*> items;  // every item of the current menu that reports, by id
    std::filesystem::path icon_file;
    bool removed = false;

    void drop_menu() {
        checks.clear();
        items.clear();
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
            icon->items[item.id] = GTK_MENU_ITEM(widget);
        }
        gtk_menu_shell_append(shell, widget);
    }
}

class Icon final : public plugins::TrayIcon {
public:
    Icon(std::shared_ptr<IconState> state, std::filesystem::path icon_dir)
        : state_(std::move(state)), icon_dir_(std::move(icon_dir)) {}

    const std::shared_ptr<IconState>& state() const { return state_; }

    Outcome<void> set_menu(std::vector<MenuItem> items) override {
        on_main([s = state_, items = std::move(items)] {
            if (s->removed) return;
            GtkWidget* menu = gtk_menu_new();
            g_object_ref_sink(menu);
            // The handlers of the old menu go with it; the new one reports from the start.
            s->drop_menu();
            s->menu = menu;
            fill(s, GTK_MENU_SHELL(menu), items);
            gtk_widget_show_all(menu);
            s->api.set_menu(s->indicator, GTK_MENU(menu));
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

    Outcome<void> set_text(std::string id, std::string text) override {
        on_main([s = state_, id = std::move(id), text = std::move(text)] {
            auto it = s->items.find(id);
            if (!s->removed && it != s->items.end()) gtk_menu_item_set_label(it->second, text.c_str());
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
        on_main([s = state_, dir = icon_dir_, name = std::move(name), file = std::move(file)] {
            std::error_code ec;
            if (s->removed) {
                std::filesystem::remove(file, ec);
                return;
            }
            s->api.set_icon_theme_path(s->indicator, dir.c_str());
            s->api.set_icon_full(s->indicator, name.c_str(), s->id.c_str());
            if (!s->icon_file.empty()) std::filesystem::remove(s->icon_file, ec);
            s->icon_file = file;
        });
        return {};
    }

    Outcome<void> set_title(std::string title) override {
        on_main([s = state_, title = std::move(title)] {
            if (!s->removed) s->api.set_label(s->indicator, title.c_str(), title.c_str());
        });
        return {};
    }

    Outcome<void> set_tooltip(std::string tooltip) override {
        on_main([s = state_, tooltip = std::move(tooltip)] {
            if (!s->removed) s->api.set_title(s->indicator, tooltip.c_str());
        });
        return {};
    }

    Outcome<void> set_visible(bool visible) override {
        on_main([s = state_, visible] {
            if (!s->removed) s->api.set_status(s->indicator, visible ? kStatusActive : kStatusPassive);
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

class AppIndicatorTray final : public plugins::Tray, public std::enable_shared_from_this<AppIndicatorTray> {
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
        auto icon = std::make_shared<Icon>(state, icon_dir_);
        icons_.emplace(id, icon);
        on_main([state, tray = weak_from_this()] {
            if (state->removed) return;
            state->indicator = state->api.create(state->id.c_str(), "", kCategoryApplicationStatus);
            if (!state->indicator) {
                state->removed = true;
                if (auto self = tray.lock()) self->forget(*state);
                return;
            }
            // The indicator goes on the bus only once it has a menu; an icon whose menu comes later shows at once.
            state->menu = gtk_menu_new();
            g_object_ref_sink(state->menu);
            state->api.set_menu(state->indicator, GTK_MENU(state->menu));
            state->api.set_status(state->indicator, kStatusActive);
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
    // The icon's id leaves the registry unless a later icon has taken it meanwhile.
    void forget(const IconState& state) {
        std::lock_guard lock(mutex_);
        auto it = icons_.find(state.id);
        if (it != icons_.end() && it->second->state().get() == &state) icons_.erase(it);
    }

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
