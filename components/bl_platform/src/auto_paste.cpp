/*
 * Pastes by sending a key chord, either from a virtual uinput keyboard or through the desktop
 * portal's RemoteDesktop interface on the session bus. The portal way opens a session with
 * CreateSession, SelectDevices and Start, in that order, and keeps it in active_ for later pastes
 * until a key fails, the uinput way is taken or close_if_idle finds it unused for long enough.
 * Every request subscribes to its Response before calling and then runs a main context private to
 * that opening. keyboard_mutex_ guards the virtual keyboard and active_mutex_ the session, and the
 * two are not held together.
 */
#include "bl_platform/auto_paste.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "support/outcome.hpp"

namespace bl_platform::paste {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

// A bit of the portal's device mask: asked for in SelectDevices, then tested in what Start says
// was granted.
constexpr std::uint32_t kKeyboard = 1;
// With this persist_mode the portal may send a restore_token, which open returns and a later
// opening can pass back.
constexpr std::uint32_t kPersistUntilRevoked = 2;

// X keysyms, which the portal takes; the uinput way sends key codes instead.
struct Keysyms {
    std::int32_t modifier, key;
};
constexpr Keysyms kCtrlV{0xFFE3, 0x0076};
constexpr Keysyms kShiftInsert{0xFFE1, 0xFF63};


// Takes ownership of the error and frees it. The stripping removes the prefix with the D-Bus error
// name that GDBus puts before a remote message.
std::string described(GError* raw) {
    support::GErrorPtr error(raw);
    if (!error) return "unknown failure";
    g_dbus_error_strip_remote_error(error.get());
    return error->message;
}

// The bus's own words for a missing portal name the service files and interfaces; the user is told what they mean.
std::string described_portal(GError* raw) {
    support::GErrorPtr error(raw);
    if (!error) return "unknown failure";
    support::GCharPtr remote(g_dbus_error_get_remote_error(error.get()));
    // An error raised on this side of the bus has no remote name, so the name is empty and the
    // error falls through to described. The view points into remote, which must outlive it.
    const std::string_view name = remote ? remote.get() : "";
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return "no desktop portal runs on this desktop";
    // InvalidArgs belongs here because a GDBus service gives it when asked for a property of an
    // interface it does not have.
    if (name == "org.freedesktop.DBus.Error.UnknownInterface" || name == "org.freedesktop.DBus.Error.UnknownProperty" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.InvalidArgs")
        return "this desktop's portal offers no remote keyboard";
    // Ownership passes on with release, so the error is freed once.
    return described(error.release());
}

// The session bus with the RemoteDesktop portal on it. Reading a property reaches the service itself, which a bare
// client would not: a missing portal fails here, and one that is only activatable is started.
Result<support::GObjectPtr<GDBusConnection>> reach_portal() {
    auto unavailable = [](std::string why) {
        return std::unexpected(Error{Error::Kind::Paste, fmt::format("remote desktop portal unavailable: {}", why)});
    };
    GError* error = nullptr;
    support::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return unavailable(described(error));
    // Only the arrival of a reply counts; the version number in it is not read.
    support::GVariantPtr version(
        g_dbus_connection_call_sync(bus.get(), kBusName, kObject, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kRemoteDesktop, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!version) return unavailable(described_portal(error));
    return bus;
}

// A token becomes the last element of an object path, so it holds only letters, digits and
// underscores: count 0 and random number 42 give "bl0_0000002a". The counter keeps the tokens of
// one process apart until it wraps.
std::string fresh_token() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("bl{}_{:08x}", counter.fetch_add(1), g_random_int());
}

// A main context of this thread's own for the time of one opening, so the Response signals are delivered here
// and nowhere else.
class OwnContext {
public:
    // GDBus delivers a signal to the context that was the thread's default at the time of
    // subscribing, so this object must exist before the first Request does.
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        // The pop must run on the thread that pushed, with this context on top again. A copy would
        // pop and unref a second time, hence the deleted copies.
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    GMainContext* get() const { return context_; }

private:
    GMainContext* context_;
};

// The content of a Response signal: code 0 means success, and results is the dictionary sent with
// it.
struct Answer {
    std::uint32_t code = 2;
    support::GVariantPtr results;
};

// Why a request brought no answer: the call failed, or the portal did not answer in time, which leaves its dialog
// up.
struct NoAnswer {
    // The kinds are told apart because open closes the session after an unanswered Start but not
    // after a failed call.
    enum class Kind { CallFailed, Unanswered } kind;
    std::string text;
};

// One portal request: the Response on the request object's path is listened for before the call is made, so an
// answer that comes back at once is not missed.
class Request {
public:
    // The portal derives the request's path from the caller's bus name and the token, so both are
    // rebuilt here: ":1.42" becomes "1_42" and the path ends in "/request/1_42/bl0_0000002a". The
    // caller must send token() as handle_token, or the Response comes on another path and is not
    // heard.
    Request(GDBusConnection* bus, const OwnContext& context, Clock::duration patience)
        : bus_(bus), context_(context), patience_(patience), token_(fresh_token()) {
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
        for (auto& c : sender)
            if (c == '.') c = '_';
        path_ = fmt::format("{}/request/{}/{}", kObject, sender, token_);
        // The subscription holds the address of this object, which therefore can be neither copied
        // nor moved.
        subscription_ = g_dbus_connection_signal_subscribe(bus, kBusName, "org.freedesktop.portal.Request", "Response",
                                                           path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           on_response, this, nullptr);
    }
    ~Request() { g_dbus_connection_signal_unsubscribe(bus_, subscription_); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const std::string& token() const { return token_; }

    // Calls the method and waits for its Response; the call's own failure or a missing answer is the error.
    // A portal that never answers must not hold the paste for ever.
    std::expected<Answer, NoAnswer> call(const char* method, GVariant* parameters) {
        GError* error = nullptr;
        support::GVariantPtr reply(g_dbus_connection_call_sync(bus_, kBusName, kObject, kRemoteDesktop, method,
                                                               parameters, G_VARIANT_TYPE("(o)"),
                                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
        if (!reply) return std::unexpected(NoAnswer{NoAnswer::Kind::CallFailed, described(error)});
        // The patience counts from the method's return; the time of the call itself, under GDBus's
        // default timeout, comes on top.
        auto deadline = g_get_monotonic_time() +
                        std::chrono::duration_cast<std::chrono::microseconds>(patience_).count();
        // A blocking iteration sleeps until some source is ready. This tick wakes it every 100 ms
        // so that the deadline is looked at even when no signal comes.
        GSource* tick = g_timeout_source_new(100);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context_.get());
        while (!answer_ && g_get_monotonic_time() < deadline) g_main_context_iteration(context_.get(), TRUE);
        // Destroying takes the source off the context; the unref then drops the reference held
        // here.
        g_source_destroy(tick);
        g_source_unref(tick);
        if (!answer_) return std::unexpected(NoAnswer{NoAnswer::Kind::Unanswered, "the portal did not answer"});
        // The answer is moved out, so one Request serves one call.
        return std::move(*answer_);
    }

private:
    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self) {
        auto* request = static_cast<Request*>(self);
        // The first well-formed answer stands. A Response of another type is ignored and the wait
        // goes on.
        if (request->answer_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        Answer answer;
        GVariant* results = nullptr;
        // The "@" hands out a reference of our own to the dictionary, so it outlives the signal's
        // parameters once results owns it.
        g_variant_get(parameters, "(u@a{sv})", &answer.code, &results);
        answer.results.reset(results);
        request->answer_ = std::move(answer);
    }

    // Borrowed, like the context: both must outlive the request, whose destructor still uses the
    // bus.
    GDBusConnection* bus_;
    const OwnContext& context_;
    Clock::duration patience_;
    std::string token_;
    std::string path_;
    guint subscription_ = 0;
    std::optional<Answer> answer_;
};

// The looked-up text still belongs to results, so it is copied. A null dictionary, a missing key
// and a value that is not a string all give nothing.
std::optional<std::string> text_in(GVariant* results, const char* key) {
    const char* value = nullptr;
    if (results == nullptr || !g_variant_lookup(results, key, "&s", &value)) return std::nullopt;
    return std::string(value);
}

// Waits for the reply but drops it and any error, as the callers give up the session either way.
void close_session(const Active& active) {
    support::GVariantPtr ignored(g_dbus_connection_call_sync(active.proxy.get(), kBusName, active.session.c_str(),
                                                             "org.freedesktop.portal.Session", "Close", nullptr,
                                                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

}  // namespace

AutoPaster::AutoPaster(std::function<Clock::time_point()> monotonic,
                       std::shared_ptr<const uinput::DeviceCalls> keyboard, Clock::duration patience)
    : monotonic_(std::move(monotonic)),
      calls_(keyboard ? std::move(keyboard) : std::make_shared<const uinput::DeviceCalls>(uinput::system_calls())),
      patience_(patience) {}

// Only Auto probes the device, and it does so anew at each call, so the choice can change between
// two pastes.
PasteMethod AutoPaster::resolve(PasteMethod method) const {
    if (method != PasteMethod::Auto) return method;
    return calls_->open(std::filesystem::path(uinput::kDevicePath)) ? PasteMethod::Uinput : PasteMethod::Portal;
}

// Success with no value is the usual case: a token comes back only from a paste that opened a
// portal session and was sent one.
Result<std::optional<std::string>> AutoPaster::paste(PasteMethod method, bool ctrl_v,
                                                     std::optional<std::string> token) {
    if (resolve(method) == PasteMethod::Uinput) {
        // No portal session stays open beside the virtual keyboard.
        close_portal();
        if (auto typed = paste_uinput(ctrl_v); !typed) return std::unexpected(typed.error());
        return std::nullopt;
    }
    return paste_portal(ctrl_v, std::move(token));
}

Result<void> AutoPaster::paste_uinput(bool ctrl_v) {
    std::lock_guard lock(keyboard_mutex_);
    // The device is made by the first paste that needs it and kept for the next ones.
    if (!keyboard_) {
        auto created = uinput::VirtualKeyboard::create(calls_);
        if (!created) return std::unexpected(created.error());
        keyboard_ = std::move(*created);
    }
    const std::uint16_t ctrl_v_keys[] = {uinput::kLeftCtrl, uinput::key_typing(kCtrlV.key, uinput::kV)};
    static constexpr std::uint16_t shift_insert_keys[] = {uinput::kLeftShift, uinput::kInsert};
    auto typed = ctrl_v ? keyboard_->chord(ctrl_v_keys) : keyboard_->chord(shift_insert_keys);
    // A device that failed a write is made anew by the next paste.
    if (!typed) keyboard_.reset();
    return typed;
}

Result<std::optional<std::string>> AutoPaster::paste_portal(bool ctrl_v, std::optional<std::string> token) {
    std::lock_guard lock(active_mutex_);
    std::optional<std::string> new_token;
    // The token matters only when a session has to be opened; an open one is used again without
    // it.
    if (!active_) {
        auto opened = open(token);
        if (!opened) return std::unexpected(opened.error());
        active_ = std::move(opened->active);
        new_token = std::move(opened->token);
        // The desktop wants a moment before the new session's first key.
        std::this_thread::sleep_for(150ms);
    }
    // A session that failed a key is given up, so the next paste opens a new one; this paste is
    // not tried again.
    if (auto pressed = press(*active_, ctrl_v); !pressed) {
        close_session(*active_);
        active_.reset();
        return std::unexpected(pressed.error());
    }
    active_->last_used = monotonic_();
    return new_token;
}

void AutoPaster::close_portal() {
    std::lock_guard lock(active_mutex_);
    if (!active_) return;
    close_session(*active_);
    active_.reset();
}

void AutoPaster::close_if_idle(Clock::duration idle) {
    std::lock_guard lock(active_mutex_);
    // Reaching the limit is enough: with 10 s unused and an idle time of 10 s, 10 < 10 is false
    // and the session is closed.
    if (!active_ || monotonic_() - active_->last_used < idle) return;
    close_session(*active_);
    active_.reset();
}

bool AutoPaster::has_session() {
    // Waits while a paste holds the lock, which includes the time an opening takes.
    std::lock_guard lock(active_mutex_);
    return active_.has_value();
}

// Leaves active_ alone; paste_portal, which holds the lock, stores the result.
Result<AutoPaster::Opened> AutoPaster::open(const std::optional<std::string>& token) {
    auto fail = [](std::string_view step, const std::string& why) {
        return std::unexpected(Error{Error::Kind::Paste, fmt::format("{}: {}", step, why)});
    };
    auto reached = reach_portal();
    if (!reached) return std::unexpected(reached.error());
    support::GObjectPtr<GDBusConnection> bus = std::move(*reached);

    OwnContext context;
    std::string session;
    {
        Request request(bus.get(), context, patience_);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request.token().c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(fresh_token().c_str()));
        // g_variant_new uses up the builder, so it needs no clearing afterwards.
        auto answer = request.call("CreateSession", g_variant_new("(a{sv})", &options));
        if (!answer) return fail("create session", answer.error().text);
        if (answer->code != 0) return fail("create session", fmt::format("the portal answered {}", answer->code));
        auto handle = text_in(answer->results.get(), "session_handle");
        if (!handle) return fail("create session", "the portal sent no session handle");
        session = std::move(*handle);
    }
    {
        Request request(bus.get(), context, patience_);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request.token().c_str()));
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
        if (token) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        // The answer's code is left to Start, which decides.
        auto answer = request.call("SelectDevices", g_variant_new("(oa{sv})", session.c_str(), &options));
        if (!answer) return fail("select devices", answer.error().text);
    }
    // Declared outside the block so that the Request is gone, and unsubscribed, before the bus is
    // moved away below.
    std::expected<Answer, NoAnswer> answer;
    {
        Request request(bus.get(), context, patience_);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request.token().c_str()));
        // Start is where the user may be asked, so the patience has to cover the time needed to
        // answer a dialog.
        answer = request.call("Start", g_variant_new("(osa{sv})", session.c_str(), "", &options));
    }
    if (!answer) {
        // The dialog may still be up; answered later, it would grant a session that nothing here holds or ever
        // closes. Closing it now also takes the dialog away.
        if (answer.error().kind == NoAnswer::Kind::Unanswered)
            close_session(Active{std::move(bus), std::move(session), monotonic_()});
        return fail("start", answer.error().text);
    }
    if (answer->code != 0) return std::unexpected(Error{Error::Kind::Paste, "keyboard access was not allowed"});
    // Stays 0 when the answer names no devices, which then counts as not granted. A mask of 3
    // passes, as 3 & 1 is 1; a mask of 2 does not.
    std::uint32_t devices = 0;
    g_variant_lookup(answer->results.get(), "devices", "u", &devices);
    Active active{std::move(bus), std::move(session), monotonic_()};
    if ((devices & kKeyboard) == 0) {
        close_session(active);
        return std::unexpected(Error{Error::Kind::Paste, "keyboard access was not granted"});
    }
    return Opened{std::move(active), text_in(answer->results.get(), "restore_token")};
}

// The modifier encloses the key, 1 being pressed and 0 released: Ctrl+V sends 0xFFE3 down, 0x76
// down, 0x76 up, 0xFFE3 up. The first step that fails ends the chord.
Result<void> AutoPaster::press(const Active& active, bool ctrl_v) {
    const Keysyms chord = ctrl_v ? kCtrlV : kShiftInsert;
    const std::pair<std::int32_t, std::uint32_t> steps[] = {
        {chord.modifier, 1}, {chord.key, 1}, {chord.key, 0}, {chord.modifier, 0}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        GError* error = nullptr;
        // The null in place of a builder makes an empty options dictionary.
        support::GVariantPtr reply(g_dbus_connection_call_sync(
            active.proxy.get(), kBusName, kObject, kRemoteDesktop, "NotifyKeyboardKeysym",
            g_variant_new("(oa{sv}iu)", active.session.c_str(), nullptr, steps[i].first, steps[i].second), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
        if (!reply) return std::unexpected(Error{Error::Kind::Paste, described(error)});
        if (i + 1 < std::size(steps)) std::this_thread::sleep_for(8ms);
    }
    return {};
}

// Blocks on the bus for each call, but opens no session.
bool portal_available() { return reach_portal().has_value(); }

}  // namespace bl_platform::paste
