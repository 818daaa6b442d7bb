/*
 * Plays the panel's side of the tray for tests: it owns the watcher name on the session bus,
 * records the items that register, and reads them back as a panel would. The watcher runs on a
 * thread of its own with its own main context and connection; the constructor waits until the bus
 * has decided about the name, and the destructor stops the loop and joins. Both sides meet in a
 * shared State, with the item list under its mutex. The free functions run the gdbus tool instead
 * and parse its printed replies: an item's properties give the path of its menu, which the layout,
 * text direction and click calls then address.
 */
#include "framework/tray_watcher.hpp"

#include <atomic>
#include <iostream>
#include <thread>

#include <gio/gio.h>

#include "framework/main_thread.hpp"
#include "framework/testing.hpp"
#include "support/glib.hpp"
#include "support/process.hpp"

namespace framework::testing {

namespace {

using support::GVariantPtr;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// GDBus checks calls against this description before it runs the handlers, so they see only the
// methods, argument types and properties declared here.
constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

// Shared by the TrayWatcher and its thread, which holds a reference of its own, so the loop and
// context outlive serve().
struct TrayWatcher::State {
    mutable std::mutex mutex;
    // In order of registration. Entries are only added: an item that registers twice is listed
    // twice, and one whose owner has left the bus stays.
    std::vector<TrayItem> items;
    std::atomic<int> owned = 0;  // 0 not yet known, 1 owned, -1 failed
    // A context of its own lets the watcher answer while the main thread is blocked or busy.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

namespace {

void on_method(GDBusConnection* conn, const char* sender, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<TrayWatcher::State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the caller's connection) or a bus name of its own.
        const auto now = std::chrono::steady_clock::now();
        // With sender ":1.42", the argument "/org/x/Item" is stored as {":1.42", "/org/x/Item"},
        // while "org.x.Tray" becomes {"org.x.Tray", "/StatusNotifierItem"}.
        TrayItem item = service[0] == '/' ? TrayItem{sender, service, now}
                                          : TrayItem{service, "/StatusNotifierItem", now};
        {
            // Held for the insertion alone, so the signal goes out with the mutex free.
            std::lock_guard lock(state->mutex);
            state->items.push_back(item);
        }
        std::string full = item.bus_name + item.path;
        g_dbus_connection_emit_signal(conn, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", full.c_str()), nullptr);
    }
    // Neither declared method has a result, so both get an empty reply; registering a host changes
    // nothing, as one is reported from the start.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The two fixed properties are answered first; what falls through is the item list, the one other
// property declared. Its entries join name and path, as in ":1.42/StatusNotifierItem", the same
// form the registration signal carries.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                      gpointer data) {
    auto* state = static_cast<TrayWatcher::State*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(state->mutex);
    for (const auto& item : state->items) g_variant_builder_add(&list, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&list);
}

const GDBusInterfaceVTable kVtable = {on_method, on_property, nullptr, {}};

void serve(const std::shared_ptr<TrayWatcher::State>& state) {
    // Has to come before the object is registered: GDBus delivers an object's calls to the context
    // that was the thread's default at registration, here the one the loop runs.
    g_main_context_push_thread_default(state->context);
    GError* raw = nullptr;
    // The steps share one error slot. Each runs only if the one before it succeeded, so raw is
    // still null when it is passed on.
    support::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    support::GObjectPtr<GDBusConnection> conn;
    if (address)
        conn.reset(
            g_dbus_connection_new_for_address_sync(address.get(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &raw));
    guint registration = 0;
    if (conn) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        registration = g_dbus_connection_register_object(conn.get(), kWatcherPath, info->interfaces[0], &kVtable,
                                                         state.get(), nullptr, &raw);
        // The registration keeps its own reference to the interface description.
        g_dbus_node_info_unref(info);
    }
    GVariantPtr owned;
    // The name is asked for only after the object is in place, so a client that reacts to the
    // name's appearance finds something to call. Flag 4 tells the bus not to queue the request: if
    // another watcher has the name, the answer comes at once as something other than 1.
    if (registration)
        owned.reset(g_dbus_connection_call_sync(
            conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    guint32 answer = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &answer);
    if (answer != 1) std::cerr << "tray watcher: " << support::take_error_message(raw, "name not owned") << "\n";
    // Releases the constructor, which polls this value; from here on owned() no longer changes.
    state->owned = answer == 1 ? 1 : -1;
    if (answer == 1) g_main_loop_run(state->loop);
    if (registration) g_dbus_connection_unregister_object(conn.get(), registration);
    // Closing the private connection also gives the name back to the bus.
    if (conn) g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(state->context);
}

// "'text'" stays "text"; anything else is its GVariant text.
std::string text_of(GVariant* value) {
    // Printing would leave quotes around these two types, and a menu path in quotes could not be
    // handed back to gdbus as an object path.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value, nullptr);
    support::GCharPtr printed(g_variant_print(value, FALSE));
    return printed.get();
}

// The type is taken from the text itself, as no expected type is given. Text that does not parse
// is reported and gives null, which callers have to check.
GVariantPtr parse(const std::string& text) {
    GError* raw = nullptr;
    GVariant* v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &raw);
    if (!v) std::cerr << "gdbus output not read: " << support::take_error_message(raw, "") << "\n" << text << "\n";
    return GVariantPtr(v ? g_variant_ref_sink(v) : nullptr);
}

}  // namespace

// Returns once the outcome is known, also when the name was refused, so a test should look at
// owned() before it relies on the watcher.
TrayWatcher::TrayWatcher() : state_(std::make_shared<State>()), thread_("bl-test-watcher", [s = state_] { serve(s); }) {
    while (state_->owned == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TrayWatcher::~TrayWatcher() {
    // Quitting before the loop runs would be lost; the loop runs once the name is known to be owned.
    if (state_->owned == 1) {
        while (!g_main_loop_is_running(state_->loop)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_main_loop_quit(state_->loop);
    }
    // After a refusal serve() never enters the loop and ends by itself, so joining needs no quit.
    thread_.join();
}

bool TrayWatcher::owned() const { return state_->owned == 1; }

// A copy, since the watcher's thread may add an item while the caller reads.
std::vector<TrayItem> TrayWatcher::items() const {
    std::lock_guard lock(state_->mutex);
    return state_->items;
}

// Returns what the tool printed, or nothing if it could not be run or exited with a failure. The
// first argument is named in the failure message, so args must not be empty.
std::optional<std::string> gdbus(std::vector<std::string> args) {
    support::process::Options options;
    options.program = "gdbus";
    options.args = std::move(args);
    // gdbus prints text in the locale's charset; under the C locale every letter outside ASCII becomes "?".
    options.env = {{"LC_ALL", "C.UTF-8"}};
    std::optional<support::process::Result<support::process::Captured>> ran;
    // The item asked may live in this very process and answer from its main thread. Waiting here
    // without turning the loop would leave gdbus without a reply, so a helper thread runs it
    // meanwhile.
    if (is_main_thread()) {
        std::atomic<bool> done = false;
        support::NamedThread runner("bl-test-gdbus", [&] {
            ran = support::process::capture(options);
            // Set after the result is stored, so the main thread reads ran only once it is
            // complete.
            done = true;
        });
        pump_until([&] { return done.load(); });
        runner.join();
    } else {
        ran = support::process::capture(options);
    }
    // Tests the process result inside the optional, which both branches have filled.
    if (!*ran) {
        std::cerr << "gdbus: " << (*ran).error().message() << "\n";
        return std::nullopt;
    }
    if (!(*ran)->exit.success()) {
        std::cerr << "gdbus " << options.args[0] << ": " << (*ran)->err << "\n";
        return std::nullopt;
    }
    return (*ran)->out;
}

// Empty on any failure. A reply such as ({'Id': <'x'>, 'Menu': <objectpath '/x/Menu'>},) gives Id
// "x" and Menu "/x/Menu".
std::map<std::string, std::string> item_properties(const TrayItem& item) {
    std::map<std::string, std::string> out;
    auto text = gdbus({"call", "--session", "--dest", item.bus_name, "--object-path", item.path, "--method",
                       "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    if (!text) return out;
    auto reply = parse(*text);
    if (!reply) return out;
    GVariantPtr dict(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary, but each value comes with a reference that has to
    // be dropped in every round.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        out[key] = text_of(value);
        g_variant_unref(value);
    }
    return out;
}

namespace {

// The children of a layout node (id, properties, [<(id, properties, children)>, ...]).
std::vector<MenuEntry> entries_of(GVariant* node) {
    GVariantPtr children(g_variant_get_child_value(node, 2));
    std::vector<MenuEntry> entries;
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
        GVariantPtr child(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        GVariantPtr id(g_variant_get_child_value(child.get(), 0));
        entry.id = g_variant_get_int32(id.get());
        GVariantPtr props(g_variant_get_child_value(child.get(), 1));
        GVariantIter iter;
        g_variant_iter_init(&iter, props.get());
        const char* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            // Properties missing from the reply leave the entry's field at its initial value, and
            // unknown keys are skipped.
            std::string_view k = key;
            if (k == "label") entry.label = g_variant_get_string(value, nullptr);
            else if (k == "type") entry.type = g_variant_get_string(value, nullptr);
            else if (k == "toggle-type") entry.toggle_type = g_variant_get_string(value, nullptr);
            else if (k == "toggle-state") entry.toggle_state = g_variant_get_int32(value);
            else if (k == "enabled") entry.enabled = g_variant_get_boolean(value);
            else if (k == "visible") entry.visible = g_variant_get_boolean(value);
            g_variant_unref(value);
        }
        // The unboxed child has the same shape as its parent, so the recursion goes down until a
        // node has no children.
        entry.children = entries_of(child.get());
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

// No value means the item or its menu could not be read; an empty list means a menu without
// entries. The root node itself is not part of the result.
std::optional<std::vector<MenuEntry>> menu_layout(const TrayItem& item) {
    auto properties = item_properties(item);
    if (!properties.contains("Menu")) return std::nullopt;
    // Asks from root 0, to any depth (-1), for all properties (an empty list). The "--" keeps
    // gdbus from taking "-1" for an option.
    auto text = gdbus({"call", "--session", "--dest", item.bus_name, "--object-path", properties["Menu"], "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    if (!text) return std::nullopt;
    auto reply = parse(*text);
    if (!reply) return std::nullopt;
    // (revision, root node)
    GVariantPtr root(g_variant_get_child_value(reply.get(), 1));
    return entries_of(root.get());
}

// The property arrives boxed in a tuple, so (<'rtl'>,) is unwrapped twice to give "rtl".
std::optional<std::string> menu_text_direction(const TrayItem& item) {
    auto properties = item_properties(item);
    if (!properties.contains("Menu")) return std::nullopt;
    auto text = gdbus({"call", "--session", "--dest", item.bus_name, "--object-path", properties["Menu"], "--method",
                       "org.freedesktop.DBus.Properties.Get", "com.canonical.dbusmenu", "TextDirection"});
    if (!text) return std::nullopt;
    auto reply = parse(*text);
    if (!reply) return std::nullopt;
    GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    GVariantPtr value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

// The id is that of a MenuEntry from menu_layout. True means the call was answered, not that
// whatever the click sets off has finished.
bool click(const TrayItem& item, int entry_id) {
    auto properties = item_properties(item);
    if (!properties.contains("Menu")) return false;
    return gdbus({"call", "--session", "--dest", item.bus_name, "--object-path", properties["Menu"], "--method",
                  "com.canonical.dbusmenu.Event", std::to_string(entry_id), "clicked", "<0>", "0"})
        .has_value();
}

// One line for comparing menus, each visible entry closed by "|". "Open", a separator, a checked
// but disabled "Sync" and "More" with the child "A" give "Open|---|Sync [x] (off)|More >[A]|". A
// hidden entry drops out with its whole submenu.
std::string menu_text(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!e.visible) continue;
        out += e.type == "separator" ? "---" : e.label;
        // Any state but 1 counts as unchecked, and other toggle types get no mark.
        if (e.toggle_type == "checkmark") out += e.toggle_state == 1 ? " [x]" : " [ ]";
        if (!e.enabled) out += " (off)";
        if (!e.children.empty()) {
            std::string inner = menu_text(e.children);
            inner.pop_back();
            out += " >[" + inner + "]";
        }
        out += "|";
    }
    return out;
}

}  // namespace framework::testing
