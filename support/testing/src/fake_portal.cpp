/*
 * Plays the desktop portal's RemoteDesktop interface on a private session bus, answering as a
 * script says and recording what the client sends. The process first re-runs itself under that
 * bus; a FakePortal then connects, registers its object and claims the portal's name. A thread
 * with a GLib main loop receives the calls and hands them to handle(), which logs them, replies
 * and, for session requests, follows up with a Response signal. The test thread may read the log
 * or change the script meanwhile, so one mutex guards both.
 */
#include "support/testing/fake_portal.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include <unistd.h>

namespace support::testing {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";

// The order counts: the constructor registers the first interface on the desktop object, and
// CreateSession registers the second on the session object it makes. GDBus checks calls against
// this description, so handle() can unpack arguments without testing their types.
constexpr const char* kInterfaces = R"(
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session" direction="in"/><arg type="s" name="parent" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

// The path of a request or session object made for `sender` with `token`, as the portal documents it.
std::string object_path(std::string_view kind, std::string sender, const std::string& token) {
    // Colons and dots may not stand in an object path, so sender ":1.42" becomes "1_42"; with kind
    // "request" and token "t1" the result is /org/freedesktop/portal/desktop/request/1_42/t1. A
    // client can work this out before calling and already be listening when the signal comes.
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (auto& c : sender)
        if (c == '.') c = '_';
    return fmt::format("{}/{}/{}/{}", kObject, kind, sender, token);
}

// A missing key, or a value that is not a string, gives an empty string. The "&s" format only
// borrows the characters from the options; the returned string is a copy and outlives them.
std::string text_option(GVariant* options, const char* key) {
    const char* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

}  // namespace

// The first run does not return when it succeeds: it becomes dbus-run-session, which starts this
// program again from the top, so work done before this call is done twice. BL_TEST_BUS tells the
// second run where it is: it carries the configuration folder's path, then "1" once the folder is
// removed, which makes later calls return at once.
void private_session_bus(const std::filesystem::path& service_dir) {
    if (const char* marker = std::getenv("BL_TEST_BUS")) {
        // The daemon has read its configuration; the folder that held it is ours to remove.
        if (std::string(marker) != "1") {
            std::error_code ec;
            std::filesystem::remove_all(marker, ec);
            setenv("BL_TEST_BUS", "1", 1);
        }
        return;
    }
    char folder[] = "/tmp/bl-bus-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string conf = std::string(folder) + "/bus.conf";
    std::string services = service_dir.empty() ? "" : "<servicedir>" + service_dir.string() + "</servicedir>";
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before the exec.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                        << services
                        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";

    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    // Each argument ends with a NUL. For the words "t" and "-x", `at` goes 0, 2, 5 and stops at
    // the size; empty arguments are kept as empty words.
    for (std::size_t at = 0; at < raw.size();) {
        auto end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        words.emplace_back(raw.substr(at, end - at));
        at = end + 1;
    }
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::string program = "dbus-run-session", config = "--config-file=" + conf, dashes = "--";
    std::vector<char*> argv{program.data(), config.data(), dashes.data(), self.data()};
    // Word 0 is left out, as the path from /proc/self/exe takes its place and does not depend on
    // the name or folder the program was started with. The pointers lead into `words`, which must
    // not change from here on.
    for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
    argv.push_back(nullptr);
    setenv("BL_TEST_BUS", folder, 1);
    // Output still buffered would vanish with the process image.
    std::fflush(nullptr);
    // Comes back only if the wrapper could not be started; the process then ends instead of
    // running the tests on the bus it was started with.
    execvp(program.c_str(), argv.data());
    std::perror("dbus-run-session");
    std::_Exit(1);
}

FakePortal::FakePortal(Script script) : script_(std::move(script)) {
    GError* error = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A connection of its own instead of GLib's shared one, so the portal has its own unique name
    // on the bus and closing it leaves the shared connection open.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) throw std::runtime_error(std::string("fake portal: ") + error->message);
    node_ = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Objects deliver their calls to the context that is the thread's default when they are registered.
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    desktop_id_ = g_dbus_connection_register_object(bus_, kObject, node_->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
        // handle() registers session objects later from this thread; with context_ as the thread's
        // default, their calls reach this loop too.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    // The name is requested only once the object is registered and the loop thread started, so a
    // client that sees the name finds an object behind it.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBusName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    std::uint32_t result = 0;
    if (owned != nullptr) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
    }
    if (result != 1) throw std::runtime_error("fake portal: the name is taken");
}

// The name is given up first, so new clients no longer find the portal. The join has to come
// before the unregistering: the loop thread fills session_ids_ without the mutex, so the list may
// be read here only after that thread has ended.
FakePortal::~FakePortal() {
    GVariant* released = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", kBusName), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
    g_main_loop_quit(loop_);
    thread_.join();
    for (auto id : session_ids_) g_dbus_connection_unregister_object(bus_, id);
    g_dbus_connection_unregister_object(bus_, desktop_id_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(node_);
}

// Counts from the next call on, as handle() works on a copy taken when a call arrives. The count
// of keys seen is not reset, here or in clear(), so fail_key keeps counting across scripts.
void FakePortal::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<FakePortal::Call> FakePortal::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Gives the method names in order of arrival, such as "CreateSession SelectDevices Start". calls()
// takes the lock and returns a copy, so no lock is held here.
std::string FakePortal::methods() {
    std::string out;
    for (const auto& c : calls()) out += (out.empty() ? "" : " ") + c.method;
    return out;
}

// Keysym 97 pressed and released, with states 1 and 0, reads "0x61:1 0x61:0".
std::string FakePortal::keys() {
    std::string out;
    for (const auto& c : calls()) {
        if (c.method != "NotifyKeyboardKeysym") continue;
        out += (out.empty() ? "" : " ") + c.args;
    }
    return out;
}

void FakePortal::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakePortal::on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<FakePortal*>(self)->handle(sender, path, method, parameters, invocation);
}

// The name is not looked at, because version is the only property the interfaces declare.
GVariant* FakePortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                  gpointer) {
    return g_variant_new_uint32(2);
}

// Sent to the calling client alone, not broadcast. Sender and token must be those used for the
// handle the call returned, or the client could not match this answer to its request. The signal's
// variant takes over the floating `results`.
void FakePortal::respond(const std::string& sender, const std::string& token, std::uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(bus_, sender.c_str(), object_path("request", sender, token).c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
}

void FakePortal::handle(const std::string& sender, const std::string& /*object path*/, const std::string& method,
                        GVariant* parameters, GDBusMethodInvocation* invocation) {
    auto now = std::chrono::steady_clock::now();
    Script script;
    int key_number = 0;
    {
        std::lock_guard lock(mutex_);
        // The copy lets the rest of the call run without the lock and under one script, even if
        // the test sets another meanwhile.
        script = script_;
        std::string args;
        if (method == "NotifyKeyboardKeysym") {
            std::int32_t keysym = 0;
            std::uint32_t state = 0;
            g_variant_get(parameters, "(&o@a{sv}iu)", nullptr, nullptr, &keysym, &state);
            args = fmt::format("{:#x}:{}", keysym, state);
            key_number = ++keys_seen_;
        } else {
            gchar* printed = g_variant_print(parameters, TRUE);
            args = printed;
            g_free(printed);
        }
        calls_.push_back({method, args, now});
    }
    if (method == "Close") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (method == "NotifyKeyboardKeysym") {
        if (key_number == script.fail_key)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                       "Session is not started");
        else g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Made only for the requests that answer with results; the calls above end before it.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The options are the last argument of each method that gets this far: index 0 of
    // CreateSession, 1 of SelectDevices, 2 of Start. NotifyKeyboardKeysym, which has them in the
    // middle, has already returned.
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    std::string token = text_option(options, "handle_token");
    std::uint32_t code = 0;
    if (method == "CreateSession") {
        auto session = object_path("session", sender, text_option(options, "session_handle_token"));
        static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
        session_ids_.push_back(g_dbus_connection_register_object(bus_, session.c_str(), node_->interfaces[1], &vtable,
                                                                 this, nullptr, nullptr));
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        code = script.create_code;
    } else if (method == "Start") {
        g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(script.devices));
        if (script.restore_token)
            g_variant_builder_add(&results, "{sv}", "restore_token",
                                  g_variant_new_string(script.restore_token->c_str()));
        code = script.start_code;
    }
    g_variant_unref(options);
    // The handle goes out before the Response signal, so the client learns the request's path
    // before its outcome.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", object_path("request", sender, token).c_str()));
    if (method == "Start" && !script.answer_start) {
        // Start has returned its handle but its outcome never comes, as with a user who leaves the
        // dialog open. The builder has to be freed here because nothing ends it.
        g_variant_builder_clear(&results);
        return;
    }
    respond(sender, token, code, g_variant_builder_end(&results));
}

}  // namespace support::testing
