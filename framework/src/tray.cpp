#include "framework/tray.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "framework/loop_sources.hpp"
#include "framework/loop_watch.hpp"
#include "framework/main_thread.hpp"
#include "support/fd.hpp"
#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/image.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/outcome.hpp"
#include "tray_indicator.hpp"

namespace framework {

namespace tray_detail {

// Main thread: the picture goes to the indicator only once it is registered; set while the library was still
// getting its bus connection, it crashed the library under load.
// The picture goes undescribed: a panel shows a description that differs from the tooltip as a second line of it,
// and one that follows the tooltip signals the unchanged picture to the panel with every new tooltip, whose words
// the title already carries.
void show_picture(IconState& s) {
    if (!s.shown || s.icon_name.empty()) return;
    s.api.set_icon_theme_path(s.indicator.get(), s.icon_file.parent_path().c_str());
    s.api.set_icon_full(s.indicator.get(), s.icon_name.c_str(), "");
}

support::GObjectPtr<GObject> menu_server(IconState& s) {
    GObject* server = nullptr;
    g_object_get(s.indicator.get(), "dbus-menu-server", &server, nullptr);
    return support::GObjectPtr<GObject>(server);
}

}  // namespace tray_detail

namespace {

using plugins::MenuItem;
using support::Outcome;
using tray_detail::Api;
using tray_detail::IconChange;
using tray_detail::IconState;
using tray_detail::kWatcherName;
using tray_detail::show_picture;

constexpr std::string_view log_target = "framework::tray";

// The indicator's own values (app-indicator-enums.h).
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;
// dbusmenu's (DbusmenuTextDirection).
constexpr int kDirectionLtr = 1;
constexpr int kDirectionRtl = 2;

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

struct Activated {
    std::weak_ptr<IconState> icon;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* activated = static_cast<Activated*>(data);
    loop_watch::running("tray menu item " + activated->id);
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
            gulong handler = connect_signal(widget, "activate", G_CALLBACK(on_activate), new Activated{icon, item.id},
                                            free_activated, GConnectFlags{});
            if (item.checked) icon->checks[item.id] = {GTK_CHECK_MENU_ITEM(widget), handler};
            icon->items[item.id] = GTK_MENU_ITEM(widget);
        }
        gtk_menu_shell_append(shell, widget);
    }
}

// The menu is the library's, its texts the panel's to draw: the direction they read in goes with the menu, as
// dbusmenu's own property, which the library otherwise takes from its own translations.
void show_direction(IconState& s) {
    if (s.removed || !s.indicator) return;
    if (auto server = tray_detail::menu_server(s))
        g_object_set(server.get(), "text-direction", s.right_to_left ? kDirectionRtl : kDirectionLtr, nullptr);
}

// A menu of our own reference, which the indicator takes one more of.
support::GObjectPtr<GtkWidget> new_menu() {
    return support::GObjectPtr<GtkWidget>(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
}

void on_connection_changed(GObject*, gboolean connected, gpointer data) {
    auto s = static_cast<std::weak_ptr<IconState>*>(data)->lock();
    if (!s || s->removed || !connected || s->shown) return;
    s->shown = true;
    show_picture(*s);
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

// Each picture gets a name of its own that the panel learns only once the file is whole, so neither a rename nor a
// flush to disk is needed: waiting for the disk cost the thread that drew the picture several sleeps each time.
support::OsResult<void> write_picture(const std::filesystem::path& file, std::span<const std::uint8_t> png) {
    support::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(support::OsError{"open " + file.string(), errno});
    if (auto written = support::write_all(fd, std::span(reinterpret_cast<const char*>(png.data()), png.size()));
        !written)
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
            auto menu = new_menu();
            // The handlers of the old menu go with it; the new one reports from the start.
            s->drop_menu();
            s->menu = std::move(menu);
            fill(s, GTK_MENU_SHELL(s->menu.get()), items);
            gtk_widget_show_all(s->menu.get());
            s->api.set_menu(s->indicator.get(), GTK_MENU(s->menu.get()));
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

    support::OsResult<void> set_icon(int width, int height, std::vector<std::uint8_t> rgba) override {
        if (width <= 0 || height <= 0 ||
            rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
            return std::unexpected(
                support::OsError{fmt::format("an icon of {}x{} needs {} bytes, not {}", width, height,
                                             std::max(width, 0) * std::max(height, 0) * 4, rgba.size()),
                                 EINVAL});
        {
            // A picture asked for again is neither written nor sent: a panel would draw it anew for nothing.
            std::lock_guard lock(state_->asked_mutex);
            auto& asked = state_->asked.picture;
            if (asked && std::get<0>(*asked) == width && std::get<1>(*asked) == height && std::get<2>(*asked) == rgba)
                return {};
        }
        auto png = support::image::Image::from_pixels(
                       {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}, true, rgba)
                       .encode_png();
        if (!png) return std::unexpected(support::OsError{png.error().message(), EINVAL});
        if (auto made = support::fs::make_private_dir(icon_dir_); !made) return std::unexpected(made.error());
        // The process id keeps a restarted program from reusing a name a panel still holds a picture for.
        std::string name = fmt::format("{}-{}-{}", state_->id, ::getpid(), ++changes_);
        auto file = icon_dir_ / (name + ".png");
        if (auto written = write_picture(file, *png); !written) return written;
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
            if (!s->removed) s->api.set_label(s->indicator.get(), title.c_str(), title.c_str());
        });
        return {};
    }

    Outcome<void> set_tooltip(std::string tooltip) override {
        std::lock_guard lock(state_->asked_mutex);
        if (state_->asked.tooltip == tooltip) return {};
        state_->asked.tooltip = tooltip;
        queue([tooltip = std::move(tooltip)](const std::shared_ptr<IconState>& s) {
            if (!s->removed) s->api.set_title(s->indicator.get(), tooltip.c_str());
        });
        return {};
    }

    Outcome<void> set_visible(bool visible) override {
        change([visible](const std::shared_ptr<IconState>& s) {
            if (!s->removed) s->api.set_status(s->indicator.get(), visible ? kStatusActive : kStatusPassive);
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
        queue_on_main([s = state_] {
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

// Main thread: the indicator leaves the bus when its last reference goes.
void tear_down(IconState& s) {
    s.removed = true;
    s.drop_menu();
    tray_detail::release_missed(s);
    s.indicator.reset();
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
            queue_on_main([cell = host_] {
                if (cell->host == Host::Unknown) cell->settle(Host::Absent);
            });
            return std::unexpected(api_->error());
        }
        // The indicators share the process's session connection. Held here, it is made once and stays: an
        // indicator that asks for it while its last holder lets it go gets none and never shows. Without a bus
        // the indicator falls back on its own.
        if (!bus_) bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        tray_detail::watch_for_misses();
        if (icons_.contains(id)) return std::unexpected(fmt::format("tray icon {} exists", id));
        if (!host_checked_) {
            host_checked_ = true;
            support::GObjectPtr<GDBusConnection> bus(bus_ ? G_DBUS_CONNECTION(g_object_ref(bus_.get())) : nullptr);
            queue_on_main([bus = std::move(bus), cell = host_] { check_for_host(bus.get(), cell); });
        }
        auto state = std::make_shared<IconState>();
        state->id = id;
        state->on_menu = std::move(on_menu);
        state->api = **api_;
        state->right_to_left = right_to_left_;
        if (bus_) state->bus.reset(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
        auto icon = std::make_shared<Icon>(state, icon_dir_);
        icons_.emplace(id, icon);
        queue_on_main([state, tray = weak_from_this()] {
            if (state->removed) return;
            state->indicator.reset(state->api.create(state->id.c_str(), "", kCategoryApplicationStatus));
            if (!state->indicator) {
                state->removed = true;
                if (auto self = tray.lock()) self->forget(*state);
                return;
            }
            connect_signal(
                state->indicator.get(), "connection-changed", G_CALLBACK(on_connection_changed),
                new std::weak_ptr<IconState>(state),
                [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<IconState>*>(data); }, GConnectFlags{});
            tray_detail::track(state);
            // The indicator goes on the bus only once it has a menu; an icon whose menu comes later shows at once.
            state->menu = new_menu();
            state->api.set_menu(state->indicator.get(), GTK_MENU(state->menu.get()));
            show_direction(*state);
            state->api.set_status(state->indicator.get(), kStatusActive);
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
        queue_on_main([s = icon->state()] { tear_down(*s); });
        return {};
    }

    Host host() const override { return host_->host; }

    void set_right_to_left(bool right_to_left) override {
        std::lock_guard lock(mutex_);
        if (right_to_left_ == right_to_left) return;
        right_to_left_ = right_to_left;
        std::vector<std::shared_ptr<IconState>> states;
        for (const auto& [id, icon] : icons_) states.push_back(icon->state());
        queue_on_main([states = std::move(states), right_to_left] {
            for (const auto& s : states) {
                s->right_to_left = right_to_left;
                show_direction(*s);
            }
        });
    }

    void when_host_known(std::function<void(Host)> known) override {
        queue_on_main([cell = host_, known = std::move(known)]() mutable {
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
    std::optional<Outcome<Api>> api_;           // guarded by mutex_; loaded with the first icon
    support::GObjectPtr<GDBusConnection> bus_;  // guarded by mutex_
    bool host_checked_ = false;                 // guarded by mutex_
    bool right_to_left_ = false;                // guarded by mutex_
    std::shared_ptr<HostCell> host_ = std::make_shared<HostCell>();
    std::map<std::string, std::shared_ptr<Icon>, std::less<>> icons_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<plugins::Tray> appindicator_tray(std::filesystem::path icon_dir, std::string library) {
    return std::make_shared<AppIndicatorTray>(std::move(icon_dir), std::move(library));
}

}  // namespace framework
