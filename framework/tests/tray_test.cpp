// The tray layer against the real indicator library, a session bus and a watcher of ours standing in for the
// panel; the menu is read and clicked over dbusmenu as a panel does.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <fstream>
#include <gtk/gtk.h>

#include "framework/app.hpp"
#include "framework/main_thread.hpp"
#include "framework/testing.hpp"
#include "framework/tray.hpp"
#include "framework/tray_watcher.hpp"
#include "held_bus.hpp"
#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/image.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::plugins::MenuItem;
using framework::testing::MenuEntry;
using framework::testing::pump_until;
using framework::testing::TrayItem;

TEST(TrayLoad, AMissingLibraryOrSymbolFailsTheIconWithTheLoadersText) {
    support::TempDir dir;
    struct Case {
        const char* library;
        const char* text;
    };
    const Case cases[] = {
        {"libbl-no-such-indicator.so.1", "libbl-no-such-indicator.so.1: cannot open shared object file"},
        {"libglib-2.0.so.0", "undefined symbol: app_indicator_new"},
    };
    for (const auto& c : cases) {
        auto tray = framework::appindicator_tray(dir.path() / "icons", c.library);
        auto icon = tray->add_icon("x", [](std::string) {});
        ASSERT_FALSE(icon) << c.library;
        EXPECT_NE(icon.error().find(c.text), std::string::npos) << icon.error();
        EXPECT_EQ(tray->icon("x"), nullptr) << c.library;
    }
}

TEST(AppIcon, TheConfiguredPictureBecomesTheWindowsIconAndANameThatIsNoneFailsTheApp) {
    framework::testing::ensure_display();
    framework::testing::register_test_page();
    support::TempDir dir;
    auto make = [&](std::string icon) {
        framework::AppConfig config;
        config.identifier = "dev.brimlatch.icontest";
        config.data_dir = dir.path();
        config.icon = std::move(icon);
        return framework::App::create(config);
    };
    struct Case {
        const char* icon;
        const char* error;
    };
    const Case failing[] = {
        {"/test/framework/none.png", "icon /test/framework/none.png: The resource at"},
        {"/test/framework/page.js", "icon /test/framework/page.js: unsupported picture"},
    };
    for (const auto& c : failing) {
        auto app = make(c.icon);
        ASSERT_FALSE(app) << c.icon;
        EXPECT_NE(app.error().message().find(c.error), std::string::npos) << app.error().message();
    }
    EXPECT_EQ(gtk_window_get_default_icon_list(), nullptr) << "a failed icon is no window's icon";

    auto app = make("/test/framework/icon.png");
    ASSERT_TRUE(app) << app.error().message();
    const auto& icon = (*app)->icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), (support::image::Size{2, 2}));
    EXPECT_EQ(icon->rgba(),
              (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}));
    GList* icons = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(icons), 1u);
    auto* pixbuf = GDK_PIXBUF(icons->data);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    g_list_free(icons);
    EXPECT_FALSE(make("")->get()->icon()) << "no icon named, none shown";
}

struct Panel {
    support::TempDir dir;
    std::unique_ptr<framework::App> app;
    std::optional<framework::testing::TrayWatcher> watcher{std::in_place};
    std::shared_ptr<framework::plugins::Tray> tray;
    std::vector<std::string> picked;
    std::vector<bool> picked_on_main;
    std::vector<std::string> ids;  // of the icons added

    static std::unique_ptr<framework::App> make_app(const fs::path& dir) {
        framework::testing::ensure_display();
        framework::AppConfig config;
        config.identifier = "dev.brimlatch.traytest";
        config.data_dir = dir;
        auto made = framework::App::create(config);
        if (!made) throw std::runtime_error(made.error().message());
        return std::move(*made);
    }

    Panel() : app(make_app(dir.path())), tray(framework::appindicator_tray(dir.path() / "run" / "tray")) {}

    fs::path icon_dir() const { return dir.path() / "run" / "tray"; }

    // The panel ends and starts again, as after a crash or a new login of the desktop.
    void restart() {
        watcher.reset();
        watcher.emplace();
    }

    std::shared_ptr<framework::plugins::TrayIcon> add(const std::string& id) {
        ids.push_back(id);
        auto icon = tray->add_icon(id, [this](std::string item) {
            picked.push_back(item);
            picked_on_main.push_back(framework::is_main_thread());
        });
        EXPECT_TRUE(icon) << (icon ? "" : icon.error());
        return icon ? *icon : nullptr;
    }

    // The n-th item of this panel's icons to register: the watcher lists whatever item of the bus registers.
    TrayItem registered(std::size_t n) {
        std::vector<TrayItem> ours;
        EXPECT_TRUE(pump_until([&] {
            ours.clear();
            for (const auto& item : watcher->items()) {
                auto id = framework::testing::item_properties(item)["Id"];
                if (std::find(ids.begin(), ids.end(), id) != ids.end()) ours.push_back(item);
            }
            return ours.size() >= n;
        })) << "no item registered";
        return ours.size() >= n ? ours[n - 1] : TrayItem{};
    }
};

std::string render(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!e.visible) continue;
        if (e.type == "separator") out += "---";
        else out += e.label;
        if (e.toggle_type == "checkmark") out += e.toggle_state == 1 ? " [x]" : " [ ]";
        if (!e.enabled) out += " (off)";
        out += "|";
    }
    return out;
}

int entry_id(const std::vector<MenuEntry>& entries, const std::string& label) {
    for (const auto& e : entries)
        if (e.label == label) return e.id;
    return -1;
}

TEST(Tray, IconShowsAtTheWatcherWithItsIdTitleAndPictureFile) {
    Panel p;
    ASSERT_TRUE(p.watcher->owned());
    auto icon = p.add("t1");
    ASSERT_TRUE(icon);
    ASSERT_TRUE(icon->set_tooltip("Tip"));
    std::vector<std::uint8_t> red = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    ASSERT_TRUE(icon->set_icon(2, 2, red));
    auto item = p.registered(1);

    std::map<std::string, std::string> props;
    ASSERT_TRUE(pump_until([&] {
        props = framework::testing::item_properties(item);
        return props["Title"] == "Tip" && !props["IconName"].empty();
    })) << props["Title"]
        << " " << props["IconName"];
    EXPECT_EQ(props["Id"], "t1");
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(fs::path(props["IconThemePath"]), p.icon_dir());
    struct stat st {};
    ASSERT_EQ(::stat(p.icon_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto first = p.icon_dir() / (props["IconName"] + ".png");
    auto bytes = support::fs::read_file(first, 1 << 20);
    ASSERT_TRUE(bytes) << first;
    auto image = support::image::Image::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (support::image::Size{2, 2}));
    EXPECT_EQ(image->rgba(), red);

    // A new picture gets a new name, since panels cache by name, and the old file goes.
    std::vector<std::uint8_t> blue = {0, 0, 255, 255};
    ASSERT_TRUE(icon->set_icon(1, 1, blue));
    std::string second_name;
    ASSERT_TRUE(pump_until([&] {
        second_name = framework::testing::item_properties(item)["IconName"];
        return second_name != props["IconName"];
    }));
    EXPECT_TRUE(fs::exists(p.icon_dir() / (second_name + ".png")));
    EXPECT_FALSE(fs::exists(first));

    EXPECT_FALSE(icon->set_icon(2, 2, blue)) << "four bytes are not a 2x2 picture";
    EXPECT_FALSE(p.tray->add_icon("t1", [](std::string) {})) << "a second icon of the same id";
}

// The picture goes to a file: a failure to write it keeps the system's code, which a start that fails there turns
// into the advice that fits (a full disk, something in the way).
TEST(Tray, APictureThatCannotBeWrittenFailsWithTheSystemsCode) {
    Panel p;
    auto icon = p.add("t1");
    ASSERT_TRUE(icon);
    fs::create_directories(p.icon_dir().parent_path());
    std::ofstream(p.icon_dir()) << "in the way";
    auto shown = icon->set_icon(1, 1, {0, 0, 255, 255});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().code, ENOTDIR) << shown.error().message();
    auto wrong = icon->set_icon(2, 2, {0, 0, 255, 255});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, EINVAL) << wrong.error().message();
}

TEST(Tray, SaysWhetherAPanelShowsTheIconsOnceTheFirstIconHasAsked) {
    using Host = framework::plugins::Tray::Host;
    for (bool panel : {true, false}) {
        SCOPED_TRACE(panel ? "a panel" : "no panel");
        Panel p;
        if (!panel) p.watcher.reset();
        EXPECT_EQ(p.tray->host(), Host::Unknown);
        std::vector<Host> told;
        p.tray->when_host_known([&](Host host) { told.push_back(host); });
        ASSERT_TRUE(p.add("h1"));
        ASSERT_TRUE(pump_until([&] { return !told.empty(); }));
        const Host expected = panel ? Host::Present : Host::Absent;
        EXPECT_EQ(told, std::vector<Host>{expected});
        EXPECT_EQ(p.tray->host(), expected);
        // Asked once the answer is in, it comes at once.
        p.tray->when_host_known([&](Host host) { told.push_back(host); });
        ASSERT_TRUE(pump_until([&] { return told.size() == 2; }));
        EXPECT_EQ(told.back(), expected);
    }
}

TEST(Tray, APictureAskedForAgainIsSentOnce) {
    Panel p;
    auto icon = p.add("t6");
    ASSERT_TRUE(icon);
    const std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    ASSERT_TRUE(icon->set_icon(2, 1, pixels));
    auto item = p.registered(1);
    std::map<std::string, std::string> props;
    ASSERT_TRUE(pump_until([&] { return !(props = framework::testing::item_properties(item))["IconName"].empty(); }));
    const std::string first = props["IconName"];

    // Changes are made in the order asked for: once the tooltip shows, the picture asked for before it has too.
    auto shown_after = [&](const std::string& tooltip) {
        EXPECT_TRUE(icon->set_tooltip(tooltip));
        EXPECT_TRUE(
            pump_until([&] { return (props = framework::testing::item_properties(item))["Title"] == tooltip; }));
        return props["IconName"];
    };
    ASSERT_TRUE(icon->set_icon(2, 1, pixels));
    EXPECT_EQ(shown_after("same"), first);
    // The same bytes in another shape are another picture.
    ASSERT_TRUE(icon->set_icon(1, 2, pixels));
    EXPECT_NE(shown_after("upright"), first);
}

// What a status-notifier panel shows on hovering an item without a tooltip of its own: the title, and beneath it
// the picture's description when that says something else.
std::string shown_tooltip(std::map<std::string, std::string> props) {
    const std::string& description = props["IconAccessibleDesc"];
    return description.empty() || description == props["Title"] ? props["Title"] : props["Title"] + "\n" + description;
}

TEST(Tray, TheTooltipAPanelShowsIsTheTooltipAloneWhetherItCameBeforeOrAfterThePicture) {
    Panel p;
    std::vector<std::uint8_t> red = {255, 0, 0, 255};
    auto first = p.add("first");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->set_tooltip("Brimlatch"));
    ASSERT_TRUE(first->set_icon(1, 1, red));
    auto second = p.add("second");
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->set_icon(1, 1, red));
    ASSERT_TRUE(second->set_tooltip("CPU 7%"));
    std::map<std::string, TrayItem> items;
    ASSERT_TRUE(pump_until([&] {
        for (const auto& item : p.watcher->items()) items[framework::testing::item_properties(item)["Id"]] = item;
        return items.size() == 2;
    }));

    auto shows = [&](const std::string& id, const std::string& tooltip) {
        std::string seen;
        return pump_until([&] {
            auto props = framework::testing::item_properties(items[id]);
            seen = shown_tooltip(props);
            return !props["IconName"].empty() && seen == tooltip;
        })
                   ? testing::AssertionSuccess()
                   : testing::AssertionFailure() << id << " shows \"" << seen << "\"";
    };
    EXPECT_TRUE(shows("first", "Brimlatch"));
    EXPECT_TRUE(shows("second", "CPU 7%"));
    ASSERT_TRUE(second->set_tooltip("CPU 9%"));
    EXPECT_TRUE(shows("second", "CPU 9%"));
}

// The item's signals as a panel receives them, counted by name, on a connection of its own as a panel's is.
struct SignalCount {
    support::GObjectPtr<GDBusConnection> bus;
    guint subscription = 0;
    std::map<std::string, int> seen;

    explicit SignalCount(const TrayItem& item) {
        support::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        bus.reset(
            g_dbus_connection_new_for_address_sync(address.get(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr));
        EXPECT_TRUE(bus);
        if (!bus) return;
        subscription = g_dbus_connection_signal_subscribe(
            bus.get(), item.bus_name.c_str(), "org.kde.StatusNotifierItem", nullptr, item.path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*, gpointer me) {
                ++static_cast<SignalCount*>(me)->seen[name];
            },
            this, nullptr);
        // The subscription is in force once the bus has answered a call made after it.
        support::GVariantPtr(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    ~SignalCount() {
        if (bus) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    }
};

// Each signal wakes every panel: a value asked for again sends none, and a change sends its own signal alone.
TEST(Tray, APanelIsSignalledOnlyForWhatChanged) {
    Panel p;
    auto icon = p.add("t7");
    ASSERT_TRUE(icon);
    const std::vector<std::uint8_t> red = {255, 0, 0, 255}, blue = {0, 0, 255, 255};
    auto same = [&] {
        icon->together([&] {
            EXPECT_TRUE(icon->set_icon(1, 1, red));
            EXPECT_TRUE(icon->set_title("CPU"));
            EXPECT_TRUE(icon->set_tooltip("CPU 7%"));
        });
    };
    same();
    auto item = p.registered(1);
    ASSERT_TRUE(pump_until([&] {
        auto props = framework::testing::item_properties(item);
        return !props["IconName"].empty() && props["Title"] == "CPU 7%" && props["XAyatanaLabel"] == "CPU";
    }));
    SignalCount signals(item);

    struct Step {
        const char* what;
        std::function<void()> ask;
        std::map<std::string, int> sent;  // what the panel has been sent since the count began
    };
    const Step steps[] = {
        {"the same values again", same, {}},
        {"a new tooltip", [&] { EXPECT_TRUE(icon->set_tooltip("CPU 9%")); }, {{"NewTitle", 1}}},
        {"a new title", [&] { EXPECT_TRUE(icon->set_title("CPU!")); }, {{"NewTitle", 1}, {"XAyatanaNewLabel", 1}}},
        {"a new picture",
         [&] { EXPECT_TRUE(icon->set_icon(1, 1, blue)); },
         {{"NewTitle", 1}, {"XAyatanaNewLabel", 1}, {"NewIcon", 1}}},
    };
    for (const auto& step : steps) {
        for (int i = 0; i < 3; ++i) step.ask();
        // Hidden and shown again, so that a step sending nothing still has signals to wait for; the library sends
        // some signals from its own idle turn, so they can come after these.
        auto sent = step.sent;
        sent["NewStatus"] = 2 * static_cast<int>(&step - steps + 1);
        ASSERT_TRUE(icon->set_visible(false));
        ASSERT_TRUE(icon->set_visible(true));
        EXPECT_TRUE(pump_until([&] {
            return std::ranges::all_of(sent, [&](const auto& kv) { return signals.seen[kv.first] >= kv.second; });
        })) << step.what;
        std::erase_if(signals.seen, [](const auto& kv) { return kv.second == 0; });
        EXPECT_EQ(signals.seen, sent) << "after " << step.what;
    }
}

// The library's own miss: it finds the watcher before it has its connection. The item still registers, once, and
// shows its picture and its menu.
TEST(Tray, AnIndicatorThatFindsTheWatcherBeforeItsConnectionStillShows) {
    Panel p;
    framework::testing::held_bus::hold_indicator_connection(true);
    auto icon = p.add("t4");
    ASSERT_TRUE(icon);
    MenuItem open;
    open.id = "open";
    open.text = "Open";
    ASSERT_TRUE(icon->set_menu({open}));
    ASSERT_TRUE(icon->set_icon(1, 1, {0, 255, 0, 255}));
    auto item = p.registered(1);
    framework::testing::held_bus::hold_indicator_connection(false);
    EXPECT_EQ(item.path, "/org/ayatana/NotificationItem/t4");

    std::map<std::string, std::string> props;
    ASSERT_TRUE(pump_until([&] { return !(props = framework::testing::item_properties(item))["IconName"].empty(); }));
    EXPECT_EQ(props["Id"], "t4");
    EXPECT_TRUE(fs::exists(p.icon_dir() / (props["IconName"] + ".png")));
    std::vector<MenuEntry> layout;
    ASSERT_TRUE(pump_until([&] {
        layout = framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{});
        return render(layout) == "Open|";
    })) << render(layout);
    ASSERT_TRUE(framework::testing::click(item, entry_id(layout, "Open")));
    ASSERT_TRUE(pump_until([&] { return p.picked.size() == 1; }));
    EXPECT_EQ(p.watcher->items().size(), 1u);
}

// The library's miss also leaves it holding the indicator. Removed, the icon must still leave the bus, or the panel
// goes on showing it, menu emptied, and so does every panel started later: whether it is removed before the panel
// restarts or after, when the library has registered it with the new watcher itself.
TEST(Tray, AnIndicatorThatMissedTheWatcherLeavesTheBusWhenRemoved) {
    for (bool restart_first : {false, true}) {
        Panel p;
        framework::testing::held_bus::hold_indicator_connection(true);
        auto icon = p.add("t5");
        ASSERT_TRUE(icon);
        auto item = p.registered(1);
        framework::testing::held_bus::hold_indicator_connection(false);
        ASSERT_TRUE(pump_until([&] { return !framework::testing::item_properties(item).empty(); }));
        if (restart_first) {
            p.restart();
            EXPECT_EQ(p.registered(1).path, item.path) << "the new panel shows the icon";
        }

        ASSERT_TRUE(p.tray->remove_icon("t5"));
        EXPECT_TRUE(pump_until([&] { return framework::testing::item_properties(item).empty(); }))
            << "the removed item is still on the bus, panel restarted first: " << restart_first;
    }
}

TEST(Tray, MenuEventsComeOnTheMainThreadAndOnlyClicksReachThem) {
    Panel p;
    auto icon = p.add("t2");
    ASSERT_TRUE(icon);
    std::vector<MenuItem> items(4);
    items[0].id = "open";
    items[0].text = "Open";
    items[1].separator = true;
    items[2].id = "rec";
    items[2].text = "Record";
    items[2].checked = true;
    items[3].id = "off";
    items[3].text = "Unavailable";
    items[3].enabled = false;
    ASSERT_TRUE(icon->set_menu(items));
    auto item = p.registered(1);

    std::vector<MenuEntry> layout;
    ASSERT_TRUE(pump_until([&] {
        layout = framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{});
        return render(layout) == "Open|---|Record [x]|Unavailable (off)|";
    })) << render(layout);

    ASSERT_TRUE(framework::testing::click(item, entry_id(layout, "Open")));
    ASSERT_TRUE(pump_until([&] { return p.picked.size() == 1; }));
    EXPECT_EQ(p.picked[0], "open");

    // The program's own mark moves the check, and nothing reports it as a pick.
    ASSERT_TRUE(icon->set_checked("rec", false));
    ASSERT_TRUE(pump_until([&] {
        return render(framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{})) ==
               "Open|---|Record [ ]|Unavailable (off)|";
    }));
    EXPECT_EQ(p.picked.size(), 1u);

    // A user's click on the check item does reach the callback, and GTK moves the mark itself.
    ASSERT_TRUE(framework::testing::click(item, entry_id(layout, "Record")));
    ASSERT_TRUE(pump_until([&] { return p.picked.size() == 2; }));
    EXPECT_EQ(p.picked[1], "rec");
    EXPECT_EQ(p.picked_on_main, (std::vector<bool>{true, true}));
    EXPECT_EQ(render(framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{})),
              "Open|---|Record [x]|Unavailable (off)|");
}

TEST(Tray, AServiceThreadFindsChangesAndRemovesAnIconWithoutTheLoop) {
    Panel p;
    auto icon = p.add("t3");
    ASSERT_TRUE(icon);
    auto item = p.registered(1);
    ASSERT_TRUE(icon->set_icon(1, 1, {1, 2, 3, 255}));
    ASSERT_TRUE(pump_until([&] { return !framework::testing::item_properties(item)["IconName"].empty(); }));
    auto picture = p.icon_dir() / (framework::testing::item_properties(item)["IconName"] + ".png");
    ASSERT_TRUE(fs::exists(picture));

    // The main loop does not turn while the thread works: none of these calls may wait for it.
    std::atomic<bool> found = false, removed = false, gone = false;
    std::thread worker([&] {
        auto same = p.tray->icon("t3");
        MenuItem a;
        a.id = a.text = "a";
        found = same == icon && same->set_menu({a}).has_value();
        removed = p.tray->remove_icon("t3").has_value();
        gone = p.tray->icon("t3") == nullptr && !p.tray->remove_icon("t3");
    });
    worker.join();
    EXPECT_TRUE(found);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(gone);

    ASSERT_TRUE(pump_until([&] { return !fs::exists(picture); }));
    EXPECT_TRUE(pump_until([&] { return framework::testing::item_properties(item).empty(); }))
        << "the item is still on the bus";
    // The handle of a removed icon does nothing, and an icon of that id can be made again.
    EXPECT_TRUE(icon->set_tooltip("late"));
    EXPECT_TRUE(p.add("t3"));
}

// The panel draws the menu: what it is told of the direction is the one way a right-to-left menu reads so.
TEST(Tray, EveryMenuCarriesTheDirectionAskedForThoseOfLaterIconsAndNewMenusToo) {
    Panel p;
    auto first = p.add("dir1");
    ASSERT_TRUE(first);
    auto one = p.registered(1);
    auto direction = [](const framework::testing::TrayItem& item) {
        return framework::testing::menu_text_direction(item).value_or("unreadable");
    };
    ASSERT_TRUE(pump_until([&] { return direction(one) == "ltr"; })) << direction(one);

    p.tray->set_right_to_left(true);
    ASSERT_TRUE(pump_until([&] { return direction(one) == "rtl"; })) << direction(one);
    auto second = p.add("dir2");
    ASSERT_TRUE(second);
    auto two = p.registered(2);
    ASSERT_TRUE(first->set_menu({framework::plugins::menu_item("open", "فتح")}));
    ASSERT_TRUE(pump_until([&] {
        return framework::testing::menu_text(framework::testing::menu_layout(one).value_or(std::vector<MenuEntry>{})) ==
               "فتح|";
    }));
    EXPECT_EQ(direction(one), "rtl") << "after a new menu";
    ASSERT_TRUE(pump_until([&] { return direction(two) == "rtl"; })) << direction(two);

    p.tray->set_right_to_left(false);
    ASSERT_TRUE(pump_until([&] { return direction(one) == "ltr" && direction(two) == "ltr"; }))
        << direction(one) << " " << direction(two);
}

TEST(Tray, AnItemsTextChangesInPlace) {
    Panel p;
    auto icon = p.add("t4");
    ASSERT_TRUE(icon);
    std::vector<MenuItem> items(2);
    items[0].id = "load";
    items[0].text = "CPU 5%";
    items[1].id = "detail";
    items[1].text = "8 cores";
    items[1].enabled = false;
    ASSERT_TRUE(icon->set_menu(items));
    auto item = p.registered(1);
    auto layout = [&] { return render(framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{})); };
    ASSERT_TRUE(pump_until([&] { return layout() == "CPU 5%|8 cores (off)|"; })) << layout();
    auto before = framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{});

    ASSERT_TRUE(icon->set_text("load", "CPU 71%"));
    ASSERT_TRUE(icon->set_text("detail", "4 cores"));
    ASSERT_TRUE(icon->set_text("none", "ignored"));
    ASSERT_TRUE(pump_until([&] { return layout() == "CPU 71%|4 cores (off)|"; })) << layout();
    // The same entries, not a new menu: a panel holding the menu open keeps it.
    auto after = framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, before[0].id);
    ASSERT_TRUE(framework::testing::click(item, after[0].id));
    ASSERT_TRUE(pump_until([&] { return p.picked.size() == 1; }));
    EXPECT_EQ(p.picked[0], "load");
}

// Texts reach the main thread only when they change, several in one turn: each sequence of calls, made without the
// loop turning in between, must still end in what was asked for last.
TEST(Tray, TheLastTextAskedForIsTheOneShown) {
    struct Step {
        enum { Text, Title, Tooltip, Menu } what;
        const char* value;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* layout;
        const char* label;
        const char* title;  // none: never set, the library's own
    };
    const Case cases[] = {
        {"a change and its undoing", {{Step::Text, "CPU 71%"}, {Step::Text, "CPU 5%"}}, "CPU 5%|", "", nullptr},
        {"a new menu over a text asked of the old one",
         {{Step::Text, "CPU 71%"}, {Step::Menu, "CPU 5%"}, {Step::Text, "CPU 71%"}},
         "CPU 71%|",
         "",
         nullptr},
        {"a new menu after a text, nothing asked since",
         {{Step::Text, "CPU 71%"}, {Step::Menu, "CPU 9%"}},
         "CPU 9%|",
         "",
         nullptr},
        {"the label and the title apart",
         {{Step::Title, "CPU 3%"},
          {Step::Tooltip, "CPU 3%  RAM 40%"},
          {Step::Title, "CPU 4%"},
          {Step::Title, "CPU 4%"}},
         "CPU 5%|",
         "CPU 4%",
         "CPU 3%  RAM 40%"},
        {"a label set back to what it was",
         {{Step::Title, "CPU 3%"}, {Step::Title, "CPU 8%"}, {Step::Title, "CPU 3%"}},
         "CPU 5%|",
         "CPU 3%",
         nullptr},
    };
    for (const auto& c : cases) {
        Panel p;
        auto icon = p.add("t-" + std::to_string(&c - cases));
        ASSERT_TRUE(icon);
        auto menu = [&](const char* text) {
            std::vector<MenuItem> items(1);
            items[0].id = "load";
            items[0].text = text;
            return icon->set_menu(items);
        };
        ASSERT_TRUE(menu("CPU 5%"));
        auto item = p.registered(1);
        auto layout = [&] { return render(framework::testing::menu_layout(item).value_or(std::vector<MenuEntry>{})); };
        ASSERT_TRUE(pump_until([&] { return layout() == "CPU 5%|"; })) << c.name << ": " << layout();
        for (const auto& step : c.steps) {
            switch (step.what) {
                case Step::Text: ASSERT_TRUE(icon->set_text("load", step.value)); break;
                case Step::Title: ASSERT_TRUE(icon->set_title(step.value)); break;
                case Step::Tooltip: ASSERT_TRUE(icon->set_tooltip(step.value)); break;
                case Step::Menu: ASSERT_TRUE(menu(step.value)); break;
            }
        }
        std::map<std::string, std::string> props;
        EXPECT_TRUE(pump_until([&] {
            props = framework::testing::item_properties(item);
            return layout() == c.layout && props["XAyatanaLabel"] == c.label && (!c.title || props["Title"] == c.title);
        })) << c.name
            << ": " << layout() << " / " << props["XAyatanaLabel"] << " / " << props["Title"];
    }
}

TEST(Tray, AnIconWhoseBuildFailsOnTheMainThreadLeavesTheRegistry) {
    framework::testing::ensure_display();
    support::TempDir dir;
    auto app = Panel::make_app(dir.path());
    auto tray = framework::appindicator_tray(dir.path() / "icons", BL_NULL_INDICATOR);
    auto icon = tray->add_icon("x", [](std::string) {});
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_TRUE(pump_until([&] { return tray->icon("x") == nullptr; }));
    // The next pass of a service finds no icon and builds it again.
    EXPECT_TRUE(tray->add_icon("x", [](std::string) {}));
}

}  // namespace
