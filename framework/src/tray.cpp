#include "framework/tray.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "framework/main_thread.hpp"
#include "support/fd.hpp"
#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/image.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/outcome.hpp"

namespace framework {

namespace {

using plugins::MenuItem;
using support::Outcome;

constexpr std::string_view log_target = "framework::tray";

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

struct IconState;
using IconChange = std::move_only_function<void(const std::shared_ptr<IconState>&)>;

// What an icon is on the main thread; only main-thread work touches it, but for the changes asked for.
struct IconState {
    std::string id;
    std::function<void(std::string)> on_menu;
    Api api;
    support::GObjectPtr<GDBusConnection> bus;  // none without a session bus
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;  // our own reference
    // The check items of the current menu and the handler that reports their clicks.
    std::map<std::string, std::pair<GtkCheckMenuItem*, gulong>> checks;
    std::map<std::string, GtkMenuItem*> items;  // every item of the current menu that reports, by id
    // The current picture, handed to the indicator only once it is on the bus with a watcher.
    std::filesystem::path icon_file;
    std::string icon_name;
    bool shown = false;  // registered with a watcher: by the library itself, or by us after its miss
    bool rescuing = false;  // the tray registers the item itself after the library's miss
    bool missed = false;    // on the bus but not registered by the library: registered by us
    unsigned looks = 0;     // how often the rescue asked for the item on the bus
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

// Main thread: the picture goes to the indicator only once it is registered; set while the library was still
// getting its bus connection, it crashed the library under load.
// The picture goes undescribed: a panel shows a description that differs from the tooltip as a second line of it,
// and one that follows the tooltip signals the unchanged picture to the panel with every new tooltip, whose words
// the title already carries.
void show_picture(IconState& s) {
    if (!s.shown || s.icon_name.empty()) return;
    s.api.set_icon_theme_path(s.indicator, s.icon_file.parent_path().c_str());
    s.api.set_icon_full(s.indicator, s.icon_name.c_str(), "");
}

void on_connection_changed(GObject*, gboolean connected, gpointer data) {
    auto s = static_cast<std::weak_ptr<IconState>*>(data)->lock();
    if (!s || s->removed || !connected || s->shown) return;
    s->shown = true;
    show_picture(*s);
}

// The library looks for the panel's watcher and for its own session connection at the same time. When the
// watcher answers first, it makes its watcher proxy without a connection, which GLib reports as the critical
// "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed", and the item is never registered,
// although the library still puts it on the bus once its connection comes (it looks again only when the watcher's
// owner changes). That report is the one sign of the miss; the indicators not connected then are registered with
// the watcher by us, as the library would have, once their item answers on the bus. Nothing of the library's is
// undone: a later watcher is still found by the library itself.
constexpr std::string_view kMissedWatcher = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long the rescue waits between asking for the item the library has not put on the bus yet, and how often.
constexpr std::chrono::milliseconds kLookAgain{20};
constexpr unsigned kLooks = 500;

// Main thread only: the indicators alive, for the rescue.
std::vector<std::weak_ptr<IconState>>& indicators() {
    static std::vector<std::weak_ptr<IconState>> all;
    return all;
}

bool connected(IconState& s) {
    gboolean on = FALSE;
    g_object_get(s.indicator, "connected", &on, nullptr);
    return on;
}

// The item's object path: the library puts its menu under it, at "<item>/Menu".
std::string item_path(IconState& s) {
    GObject* server = nullptr;
    g_object_get(s.indicator, "dbus-menu-server", &server, nullptr);
    if (!server) return {};
    gchar* menu = nullptr;
    g_object_get(server, "dbus-object", &menu, nullptr);
    g_object_unref(server);
    support::GCharPtr owned(menu);
    std::string_view path = menu ? menu : "";
    constexpr std::string_view suffix = "/Menu";
    return path.ends_with(suffix) ? std::string(path.substr(0, path.size() - suffix.size())) : std::string{};
}

void look_for_item(const std::shared_ptr<IconState>& s);

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<IconState>> weak(static_cast<std::weak_ptr<IconState>*>(data));
    GError* raw = nullptr;
    support::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    support::GErrorPtr error(raw);
    auto s = weak->lock();
    if (!s || s->removed || s->shown) return;
    if (!reply) {
        support::log::warn(log_target, "tray icon not registered with the watcher",
                           {{"icon", s->id}, {"error", error ? error->message : ""}});
        return;
    }
    s->shown = true;
    show_picture(*s);
}

void on_item_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<IconState>> weak(static_cast<std::weak_ptr<IconState>*>(data));
    support::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
    auto s = weak->lock();
    if (!s || s->removed || s->shown || connected(*s)) return;
    if (!reply) {
        // Not on the bus yet: the library is still waiting for its connection.
        if (++s->looks == kLooks) {
            support::log::warn(log_target, "tray icon never came on the bus", {{"icon", s->id}});
            return;
        }
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kLookAgain.count()),
                           [](gpointer again) {
                               if (auto s = static_cast<std::weak_ptr<IconState>*>(again)->lock()) look_for_item(s);
                               return G_SOURCE_REMOVE;
                           },
                           new std::weak_ptr<IconState>(s),
                           [](gpointer again) { delete static_cast<std::weak_ptr<IconState>*>(again); });
        return;
    }
    support::log::warn(log_target, "tray icon missed the watcher, registered by the tray", {{"icon", s->id}});
    s->missed = true;
    std::string path = item_path(*s);
    g_dbus_connection_call(s->bus.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, new std::weak_ptr<IconState>(s));
}

// Main thread: asks our own connection for the item, which answers once the library has put it on the bus.
void look_for_item(const std::shared_ptr<IconState>& s) {
    if (s->removed || s->shown || !s->bus || connected(*s)) return;
    std::string path = item_path(*s);
    if (path.empty()) return;
    g_dbus_connection_call(s->bus.get(), g_dbus_connection_get_unique_name(s->bus.get()), path.c_str(),
                           "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Id"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_item_answer,
                           new std::weak_ptr<IconState>(s));
}

// The tray's answer to whether a panel shows the icons, read on any thread, and who waits for it, a list the main
// thread keeps.
struct HostCell {
    std::atomic<plugins::Tray::Host> host{plugins::Tray::Host::Unknown};
    std::vector<std::function<void(plugins::Tray::Host)>> waiting;

    void settle(plugins::Tray::Host answer) {
        host = answer;
        for (auto& known : std::exchange(waiting, {})) known(answer);
    }
};

// A desktop without a tray, or a login whose panel comes late, shows none of the icons; the log says so once, as
// the program then has no face until its window is opened.
void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<HostCell>> cell(static_cast<std::shared_ptr<HostCell>*>(data));
    GError* raw = nullptr;
    support::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    support::GErrorPtr error(raw);
    gboolean hosted = FALSE;
    if (reply) {
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        support::GVariantPtr value(boxed);
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) hosted = g_variant_get_boolean(value.get());
    }
    if (hosted) return (*cell)->settle(plugins::Tray::Host::Present);
    if (error) g_dbus_error_strip_remote_error(error.get());
    support::log::warn(log_target, "no status-notifier host; the tray icons show once a panel with a tray runs",
                       {{"error", error ? error->message : "no host registered with the watcher"}});
    (*cell)->settle(plugins::Tray::Host::Absent);
}

// Main thread.
void check_for_host(GDBusConnection* bus, std::shared_ptr<HostCell> cell) {
    if (!bus) {
        support::log::warn(log_target, "no status-notifier host; the tray icons show once a panel with a tray runs",
                           {{"error", "no session bus"}});
        return cell->settle(plugins::Tray::Host::Absent);
    }
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_host_answer,
                           new std::shared_ptr<HostCell>(std::move(cell)));
}

void forget_removed() {
    std::erase_if(indicators(), [](const std::weak_ptr<IconState>& weak) {
        auto s = weak.lock();
        return !s || s->removed;
    });
}

// Main thread: after a miss, every indicator not connected yet is looked after.
void rescue_missed() {
    forget_removed();
    for (const auto& weak : indicators())
        if (auto s = weak.lock(); !s->rescuing && !s->shown) {
            s->rescuing = true;
            look_for_item(s);
        }
}

void on_gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    g_log_default_handler(domain, level, message, nullptr);
    if (message && std::string_view(message).starts_with(kMissedWatcher)) on_main(rescue_missed);
}

// Each picture gets a name of its own that the panel learns only once the file is whole, so neither a rename nor a
// flush to disk is needed: waiting for the disk cost the thread that drew the picture several sleeps each time.
support::OsResult<void> write_picture(const std::filesystem::path& file, std::span<const std::uint8_t> png) {
    support::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(support::OsError{"open " + file.string(), errno});
    if (auto written = support::write_all(fd, std::span(reinterpret_cast<const char*>(png.data()), png.size())); !written)
        return written;
    return fd.close();
}

class Icon final : public plugins::TrayIcon {
public:
    Icon(std::shared_ptr<IconState> state, std::filesystem::path icon_dir)
        : state_(std::move(state)), icon_dir_(std::move(icon_dir)) {}

    const std::shared_ptr<IconState>& state() const { return state_; }

    void together(const std::function<void()>& changes) override {
        {
            std::lock_guard lock(state_->asked_mutex);
            ++state_->asked.holding;
        }
        changes();
        std::lock_guard lock(state_->asked_mutex);
        --state_->asked.holding;
        post();
    }

    Outcome<void> set_menu(std::vector<MenuItem> items) override {
        std::lock_guard lock(state_->asked_mutex);
        // The new menu's items carry their own texts; what was asked of the old one is moot.
        state_->asked.items.clear();
        for (const auto& item : items)
            if (!item.separator) state_->asked.items.emplace(item.id, item.text);
        queue([items = std::move(items)](const std::shared_ptr<IconState>& s) {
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
        change([id = std::move(id), checked](const std::shared_ptr<IconState>& s) {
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
        std::lock_guard lock(state_->asked_mutex);
        auto [asked, fresh] = state_->asked.items.try_emplace(id, text);
        if (!fresh && asked->second == text) return {};
        asked->second = text;
        queue([id = std::move(id), text = std::move(text)](const std::shared_ptr<IconState>& s) {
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
        {
            // A picture asked for again is neither written nor sent: a panel would draw it anew for nothing.
            std::lock_guard lock(state_->asked_mutex);
            auto& asked = state_->asked.picture;
            if (asked && std::get<0>(*asked) == width && std::get<1>(*asked) == height && std::get<2>(*asked) == rgba)
                return {};
        }
        auto png = support::image::Image::from_pixels({static_cast<std::uint32_t>(width),
                                                       static_cast<std::uint32_t>(height)},
                                                      true, rgba)
                       .encode_png();
        if (!png) return std::unexpected(png.error().message());
        if (auto made = support::fs::make_private_dir(icon_dir_); !made) return std::unexpected(made.error().message());
        // The process id keeps a restarted program from reusing a name a panel still holds a picture for.
        std::string name = fmt::format("{}-{}-{}", state_->id, ::getpid(), ++changes_);
        auto file = icon_dir_ / (name + ".png");
        if (auto written = write_picture(file, *png); !written) return std::unexpected(written.error().message());
        std::lock_guard lock(state_->asked_mutex);
        state_->asked.picture.emplace(width, height, std::move(rgba));
        queue([name = std::move(name), file = std::move(file)](const std::shared_ptr<IconState>& s) mutable {
            std::error_code ec;
            if (s->removed) {
                std::filesystem::remove(file, ec);
                return;
            }
            if (!s->icon_file.empty()) std::filesystem::remove(s->icon_file, ec);
            s->icon_file = std::move(file);
            s->icon_name = std::move(name);
            show_picture(*s);
        });
        return {};
    }

    Outcome<void> set_title(std::string title) override {
        std::lock_guard lock(state_->asked_mutex);
        if (state_->asked.title == title) return {};
        state_->asked.title = title;
        queue([title = std::move(title)](const std::shared_ptr<IconState>& s) {
            if (!s->removed) s->api.set_label(s->indicator, title.c_str(), title.c_str());
        });
        return {};
    }

    Outcome<void> set_tooltip(std::string tooltip) override {
        std::lock_guard lock(state_->asked_mutex);
        if (state_->asked.tooltip == tooltip) return {};
        state_->asked.tooltip = tooltip;
        queue([tooltip = std::move(tooltip)](const std::shared_ptr<IconState>& s) {
            if (!s->removed) s->api.set_title(s->indicator, tooltip.c_str());
        });
        return {};
    }

    Outcome<void> set_visible(bool visible) override {
        change([visible](const std::shared_ptr<IconState>& s) {
            if (!s->removed) s->api.set_status(s->indicator, visible ? kStatusActive : kStatusPassive);
        });
        return {};
    }

private:
    void change(IconChange made) {
        std::lock_guard lock(state_->asked_mutex);
        queue(std::move(made));
    }

    // With asked_mutex held. A repeated text never comes here, so it wakes nobody.
    void queue(IconChange made) {
        state_->asked.changes.push_back(std::move(made));
        post();
    }

    // With asked_mutex held: one turn of the main thread makes every change asked for until it runs.
    void post() {
        auto& asked = state_->asked;
        if (asked.holding > 0 || asked.posted || asked.changes.empty()) return;
        asked.posted = true;
        on_main([s = state_] {
            std::vector<IconChange> changes;
            {
                std::lock_guard lock(s->asked_mutex);
                s->asked.posted = false;
                changes = std::exchange(s->asked.changes, {});
            }
            for (auto& made : changes) made(s);
        });
    }

    std::shared_ptr<IconState> state_;
    std::filesystem::path icon_dir_;
    std::atomic<unsigned> changes_ = 0;
};

// Main thread: the indicator leaves the bus when its last reference goes. After a miss the library holds one more
// that it never lets go, the one it gave the watcher proxy it asked for without a connection, which never answers:
// that one is let go here too, or the removed icon stays on the bus, shown by the panel with its menu emptied and
// registered again by the library with every panel started later.
void tear_down(IconState& s) {
    s.removed = true;
    s.drop_menu();
    if (s.indicator && s.missed && g_atomic_int_get(&s.indicator->ref_count) > 1) g_object_unref(s.indicator);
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
        if (!*api_) {
            on_main([cell = host_] {
                if (cell->host == Host::Unknown) cell->settle(Host::Absent);
            });
            return std::unexpected(api_->error());
        }
        // The indicators share the process's session connection. Held here, it is made once and stays: an
        // indicator that asks for it while its last holder lets it go gets none and never shows. Without a bus
        // the indicator falls back on its own.
        if (!bus_) bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        static std::once_flag watch_misses;
        std::call_once(watch_misses, [] {
            g_log_set_handler("GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                              on_gio_critical, nullptr);
        });
        if (icons_.contains(id)) return std::unexpected(fmt::format("tray icon {} exists", id));
        if (!host_checked_) {
            host_checked_ = true;
            support::GObjectPtr<GDBusConnection> bus(bus_ ? G_DBUS_CONNECTION(g_object_ref(bus_.get())) : nullptr);
            on_main([bus = std::move(bus), cell = host_] { check_for_host(bus.get(), cell); });
        }
        auto state = std::make_shared<IconState>();
        state->id = id;
        state->on_menu = std::move(on_menu);
        state->api = **api_;
        if (bus_) state->bus.reset(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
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
            g_signal_connect_data(state->indicator, "connection-changed", G_CALLBACK(on_connection_changed),
                                  new std::weak_ptr<IconState>(state),
                                  [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<IconState>*>(data); },
                                  GConnectFlags{});
            forget_removed();
            indicators().push_back(state);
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

    Host host() const override { return host_->host; }

    void when_host_known(std::function<void(Host)> known) override {
        on_main([cell = host_, known = std::move(known)]() mutable {
            if (cell->host != Host::Unknown) known(cell->host);
            else cell->waiting.push_back(std::move(known));
        });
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
    bool host_checked_ = false;                  // guarded by mutex_
    std::shared_ptr<HostCell> host_ = std::make_shared<HostCell>();
    std::map<std::string, std::shared_ptr<Icon>, std::less<>> icons_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<plugins::Tray> appindicator_tray(std::filesystem::path icon_dir, std::string library) {
    return std::make_shared<AppIndicatorTray>(std::move(icon_dir), std::move(library));
}

}  // namespace framework
