#pragma once
// A session bus of the test's own, and on it a stand-in for the desktop portal's RemoteDesktop frontend: it owns
// "org.freedesktop.portal.Desktop", makes session objects, answers each request on its request path with scripted
// codes, devices and tokens, and records every call with the time it arrived.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace support::testing {

// The first call re-runs the whole test process under dbus-run-session with a bus of its own, which ends with
// the process; under it the call returns at once. The bus's only service folder is `service_dir` (empty: none),
// so no portal of this machine is started by accident. Call it first thing in the test.
void private_session_bus(const std::filesystem::path& service_dir = {});

// What the fake portal answers.
struct PortalScript {
    std::uint32_t create_code = 0;                         // the Response code of CreateSession
    std::uint32_t start_code = 0;                          // ... and of Start
    std::uint32_t devices = 1;                             // the "devices" Start grants
    std::optional<std::string> restore_token = "token-1";  // what Start sends back
    int fail_key = 0;                                      // the n-th NotifyKeyboardKeysym (from 1) fails; 0 for none
    bool answer_start = true;  // false: Start gets no Response, as a dialog the user has not answered yet
};

class FakePortal {
public:
    using Script = PortalScript;
    struct Call {
        std::string method;  // "CreateSession", "SelectDevices", "Start", "NotifyKeyboardKeysym", "Close"
        std::string args;    // the call's arguments in GVariant text form
        std::chrono::steady_clock::time_point at;
    };

    // Owns the name on the session bus before it returns.
    explicit FakePortal(Script script = {});
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    void set_script(Script script);
    std::vector<Call> calls();
    // The method names of the calls so far, blank between them.
    std::string methods();
    // The keysym calls so far as "keysym:state", hexadecimal keysyms, blank between them.
    std::string keys();
    void clear();

private:
    static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                 gpointer);
    void handle(const std::string& sender, const std::string& path, const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation);
    void respond(const std::string& sender, const std::string& token, std::uint32_t code, GVariant* results);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint desktop_id_ = 0;
    std::vector<guint> session_ids_;
    std::thread thread_;

    std::mutex mutex_;
    Script script_;
    std::vector<Call> calls_;
    int keys_seen_ = 0;
};

}  // namespace support::testing
