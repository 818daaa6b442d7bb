/*
 * Lets the first start of a program own a name on the session bus, and has later starts hand it
 * their arguments and working directory. start exports an object, then requests the name; if
 * another connection owns it, the object is withdrawn and forward calls the owner instead. At the
 * owner, on_method checks the limits, copies the words and asks the bus for the caller's user id,
 * and on_sender_uid runs the callback if that id is this process's own. The registered object and
 * each waiting call point into the one Served held by the instance.
 */
#include "framework/dbus_single_instance.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "framework/loop_watch.hpp"
#include "support/glib.hpp"
#include "support/outcome.hpp"

namespace framework {

namespace {

using support::Outcome;
using plugins::SingleInstance;
using support::GObjectPtr;
using support::GVariantPtr;

constexpr const char* kInterface = "dev.brimlatch.SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='dev.brimlatch.SingleInstance'>"
    "<method name='Forward'><arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/>"
    "</method></interface></node>";
// org.freedesktop.DBus.RequestName: do not wait in the queue for the name; the answers.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// A running instance answers at once; one that does not within this time is not one to hand the words to.
constexpr int kCallTimeoutMs = 10'000;

// Dots become path separators and whatever a path element may not hold becomes an underscore, so
// "org.my-app" gives "/org/my_app/SingleInstance". Identifiers that differ only in such characters
// share a path but not a bus name. Both sides derive the path here, so a change must reach both.
std::string object_path(std::string_view identifier) {
    std::string path;
    for (char c : identifier) {
        if (c == '.') path += '/';
        else if (g_ascii_isalnum(c) || c == '_') path += c;
        else path += '_';
    }
    return "/" + path + "/SingleInstance";
}

// What the method's vtable reaches.
struct Served {
    SingleInstance::Callback callback;
    HandOverLimits limits;
};

// One accepted call, kept on the heap while the bus looks up its sender. on_method gives it up as
// the user data of that lookup and on_sender_uid takes it back.
struct Pending {
    GDBusMethodInvocation* invocation;  // our reference
    std::vector<std::string> args;
    std::string cwd;
    SingleInstance::Callback* callback;
};

// Any program on the session bus can call the method, and the bus of a machine may be shared; only a start by
// this user is performed.
void on_sender_uid(GObject* source, GAsyncResult* result, gpointer data) {
    // Owned again from here, so each return below frees it.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    support::GErrorPtr error(raw);
    guint32 uid = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &uid);
    // A failed lookup leaves uid at 0, which is also root's id, so the missing reply is tested by
    // itself.
    if (!reply || uid != ::geteuid()) {
        g_dbus_method_invocation_return_dbus_error(pending->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only the user who runs the program may hand it a start");
        return;
    }
    // Answered before the callback runs, because the second start blocks on this call and would
    // otherwise wait for the callback's work too. Returning a value also gives up our reference to
    // the invocation.
    g_dbus_method_invocation_return_value(pending->invocation, nullptr);
    (*pending->callback)(std::move(pending->args), std::move(pending->cwd));
}

void on_method(GDBusConnection* conn, const char* sender, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    loop_watch::running(fmt::format("a second start's {} call", method));
    if (g_strcmp0(method, "Forward") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    auto* served = static_cast<Served*>(data);
    // Measured before a word is copied: a call of many or long words is refused for the bytes it is.
    GVariantPtr words(g_variant_get_child_value(parameters, 0));
    // Both limits are needed: empty words add little to the size but still count, and one long
    // word counts once. The size is that of all the parameters, so the working directory is
    // included, and a call exactly at a limit passes.
    if (g_variant_n_children(words.get()) > served->limits.max_args ||
        g_variant_get_size(parameters) > served->limits.max_bytes) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.LimitsExceeded",
                                                   "a start's words are a few short ones");
        return;
    }
    auto pending = std::make_unique<Pending>();
    pending->invocation = invocation;
    pending->callback = &served->callback;
    GVariantIter* iter = nullptr;
    const char* cwd = nullptr;
    // The iterator is ours to free, while cwd and each word point into the parameters and are
    // copied before this call returns.
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    const char* arg = nullptr;
    while (g_variant_iter_loop(iter, "&s", &arg)) pending->args.emplace_back(arg);
    g_variant_iter_free(iter);
    pending->cwd = cwd;
    // The bus itself reports the user id, so it does not rest on anything the caller says. The
    // lookup is asynchronous and does not hold up the loop.
    g_dbus_connection_call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_sender_uid, pending.release());
}

// Hands the words to the owner of the name; false when the name has no owner.
Outcome<bool> forward(GDBusConnection* conn, std::string_view identifier, const std::vector<std::string>& args,
                      const std::string& cwd) {
    std::vector<const char*> words;
    for (const auto& a : args) words.push_back(a.c_str());
    // The length is passed because the vector has no closing null. The strings are copied into a
    // floating variant, which the "@as" below takes over.
    GVariant* list = g_variant_new_strv(words.data(), static_cast<gssize>(words.size()));
    const std::string name = single_instance_bus_name(identifier);
    GError* raw = nullptr;
    // Blocks until the owner answers or the timeout passes. Without auto-start, the bus does not
    // launch a service to provide a missing name.
    GVariantPtr done(g_dbus_connection_call_sync(conn, name.c_str(), object_path(identifier).c_str(), kInterface,
                                                 "Forward", g_variant_new("(@ass)", list, cwd.c_str()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &raw));
    if (done) return true;
    // These two errors mean nobody holds the name, which is an answer and not a failure; a timeout
    // or a refusal by the owner goes back as an error.
    if (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_error_free(raw);
        return false;
    }
    return std::unexpected(support::take_error_message(raw, "the running instance did not answer"));
}

const GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {}};

class DbusSingleInstance final : public SingleInstance {
public:
    DbusSingleInstance(std::string identifier, HandOverLimits limits)
        : identifier_(std::move(identifier)), served_{{}, limits} {}

    ~DbusSingleInstance() override { unregister(); }

    Outcome<Role> start(std::vector<std::string> args, std::string cwd, Callback on_second_start) override {
        GError* raw = nullptr;
        conn_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        if (!conn_) return std::unexpected(support::take_error_message(raw, "no session bus"));
        // Set before the object is registered, since on_method hands out a pointer to it.
        served_.callback = std::move(on_second_start);
        const std::string name = single_instance_bus_name(identifier_);
        const std::string path = object_path(identifier_);

        // The object is there before the name, so a start that finds the name can always reach it.
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        registration_ = g_dbus_connection_register_object(conn_.get(), path.c_str(), info->interfaces[0], &kVtable,
                                                          &served_, nullptr, &raw);
        // Registering took its own reference to the interface description, so the parsed tree can
        // go.
        g_dbus_node_info_unref(info);
        if (!registration_) return std::unexpected(support::take_error_message(raw, "cannot register the object"));

        GVariantPtr owned(g_dbus_connection_call_sync(
            conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &raw));
        if (!owned) return std::unexpected(support::take_error_message(raw, "cannot request the bus name"));
        guint32 answer = 0;
        g_variant_get(owned.get(), "(u)", &answer);
        // The second answer comes when this same connection already holds the name, which also
        // makes this the first instance.
        if (answer == kPrimaryOwner || answer == kAlreadyOwner) return Role::First;

        // The owner takes the calls from now on. Clearing the registration also makes a later
        // release return without asking for a name this instance does not hold.
        unregister();
        auto handed = forward(conn_.get(), identifier_, args, cwd);
        if (!handed) return std::unexpected(handed.error());
        // The owner can leave between the refused request and the forwarded call; that is reported
        // as an error, and the name is not requested again.
        if (!*handed) return std::unexpected(std::string("the bus name has no owner"));
        return Role::Forwarded;
    }

    // Withdraws the object, then gives back the name. A second call, or one after a forwarded
    // start, finds no registration and does nothing.
    void release() override {
        if (!unregister()) return;
        // Waits for the bus's answer, so that a start made after this returns finds the name free.
        GError* raw = nullptr;
        GVariantPtr released(g_dbus_connection_call_sync(
            conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", single_instance_bus_name(identifier_).c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
        support::GErrorPtr error(raw);
    }

private:
    // False when nothing was registered, or it was taken back already.
    bool unregister() {
        // The exchange lets just one of several callers see the id, so the object is unregistered
        // once; 0 is what GLib returns for a failed registration, so it can stand for none.
        const guint registration = registration_.exchange(0);
        if (!conn_ || registration == 0) return false;
        g_dbus_connection_unregister_object(conn_.get(), registration);
        return true;
    }

    std::string identifier_;
    GObjectPtr<GDBusConnection> conn_;
    std::atomic<guint> registration_ = 0;
    Served served_;
};

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
    return fmt::format("{}.SingleInstance", identifier);
}

std::shared_ptr<plugins::SingleInstance> dbus_single_instance(std::string identifier, HandOverLimits limits) {
    return std::make_shared<DbusSingleInstance>(std::move(identifier), limits);
}

// Forwards without exporting an object or requesting the name. No session bus counts as no running
// instance and gives false, the same as a name without an owner.
Outcome<bool> forward_to_instance(std::string_view identifier, const std::vector<std::string>& args,
                                  const std::string& cwd) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> conn(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!conn) {
        g_clear_error(&raw);
        return false;
    }
    return forward(conn.get(), identifier, args, cwd);
}

}  // namespace framework
