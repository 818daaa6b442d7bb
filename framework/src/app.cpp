#include "framework/app.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "framework/dialogs.hpp"
#include "framework/main_thread.hpp"
#include "loop_state.hpp"
#include "framework/page_message.hpp"
#include "support/fs.hpp"
#include "support/glib.hpp"
#include "support/log.hpp"

namespace framework {

void set_main_thread();

namespace {
using support::GBytesPtr;
using support::GCharPtr;
using support::GErrorPtr;
using support::GObjectPtr;

constexpr std::string_view log_target = "framework";
// Events waiting for a page that never finishes loading must not grow without end.
constexpr std::size_t max_pending_events = 1024;

std::string_view mime_type(std::string_view path) {
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry table[] = {
        {".html", "text/html"},          {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},            {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".jpg", "image/jpeg"},      {".webp", "image/webp"},
        {".ico", "image/x-icon"},        {".woff2", "font/woff2"},    {".woff", "font/woff"},
        {".ttf", "font/ttf"},            {".txt", "text/plain"},      {".map", "application/json"},
    };
    for (const auto& e : table)
        if (path.ends_with(e.ext)) return e.mime;
    return "application/octet-stream";
}
}  // namespace

namespace {
// What the signal handlers of one window need; owned by the window's Impl.
struct MessageTarget {
    App::Impl* app;
    Window* window;
};
}  // namespace

struct Window::Impl {
    MessageTarget target{};
    GtkWidget* window = nullptr;   // owned by GTK's toplevel list until destroyed in ~Window
    WebKitWebView* view = nullptr; // owned by the window
    std::string origin;  // the pages' "<scheme>://localhost"
    bool committed = false;  // our page's document has replaced the view's first empty one
    bool loaded = false;
    // Events wait here until the page has taken them, one at a time and in order.
    std::deque<std::pair<std::string, Json>> pending;
    bool in_flight = false;     // the front event is being handed to the page
    int attempts = 0;           // of the front event, in a page whose receiver is not there yet
    guint retry_source = 0;
    GObjectPtr<GCancellable> cancel{g_cancellable_new()};  // ends the replies still due when the window goes

    void deliver(std::string event, Json payload);
    void flush();
    void send_front();
    void delivered(bool taken);
};

struct App::Impl {
    App* app = nullptr;
    GObjectPtr<WebKitWebContext> context;
    std::string origin;  // "<scheme>://localhost"
    std::mutex windows_mutex;
    std::vector<std::unique_ptr<Window>> windows;
    CommandHandler handler;
    WindowEventHook hook;
    WebKitWebView* first_view = nullptr;  // the automation session's view, and the one the others may share
    GMainLoop* loop = nullptr;
    std::atomic<int> exit_code = 0;
    std::function<void()> quit_hook;
    std::atomic<bool> quitting = false;

    Window* find(std::string_view label) {
        std::lock_guard lock(windows_mutex);
        for (auto& w : windows)
            if (w->label() == label) return w.get();
        return nullptr;
    }
};

// ---- pages on the custom scheme -------------------------------------------------------------------------------

namespace {

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<App*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    GCharPtr path(g_uri_unescape_string(raw_path ? raw_path : "/", nullptr));
    std::string relative = path ? path.get() : "/";
    if (relative == "/") relative = "/index.html";
    std::string resource = app->config().resource_prefix + relative;

    GError* raw_error = nullptr;
    GBytesPtr bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error));
    GErrorPtr error(raw_error);
    if (!bytes) {
        support::log::warn(log_target, "page file not found", {{"path", relative}});
        GErrorPtr not_found(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", relative.c_str()));
        webkit_uri_scheme_request_finish_error(request, not_found.get());
        return;
    }
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime_type(relative)).c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", app->config().csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the application's own pages may be shown; links and scripts that try to go elsewhere or open windows are
// refused, so no outside page ever runs with the bridge.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (target.starts_with(impl->origin + "/")) return FALSE;
    support::log::warn(log_target, "navigation refused", {{"uri", target}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ---- the bridge ------------------------------------------------------------------------------------------------

// The page's pending promise and the script context it lives in. Released on the main thread only, since neither
// object may be touched elsewhere.
struct PagePromise {
    PagePromise(WebKitScriptMessageReply* r, JSCValue* message)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    PagePromise(const PagePromise&) = delete;
    PagePromise& operator=(const PagePromise&) = delete;
    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;
    ~PagePromise() { webkit_script_message_reply_unref(reply); }
};

// Hands the envelope to the page as JSON text that the page parses: a built script value of a 500-note reply
// cost the main thread twice as long to make and to carry.
void answer(const PagePromise& promise, const Json& envelope) {
    auto* text = new std::string(page_message::page_text(envelope));
    auto release = [](gpointer t) { delete static_cast<std::string*>(t); };
    GBytesPtr bytes(g_bytes_new_with_free_func(text->data(), text->size(), release, text));
    GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(promise.context.get(), bytes.get()));
    webkit_script_message_reply_return_value(promise.reply, value.get());
}

Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
    auto promise = std::make_shared<PagePromise>(reply, message);
    return Reply([promise](Json envelope) mutable {
        // A command answered on the main thread replies at once rather than a turn of the loop later.
        if (is_main_thread()) {
            answer(*promise, envelope);
            return;
        }
        on_main([promise = std::move(promise), envelope = std::move(envelope)] { answer(*promise, envelope); });
    });
}

// The value's JSON text, or none when the script engine cannot write it (a BigInt, a cycle). A lone surrogate
// in a string comes out as its \u escape, which no plain conversion to UTF-8 would keep.
std::optional<std::string> json_text(JSCValue* value) {
    GCharPtr text(jsc_value_to_json(value, 0));
    if (!text) {
        jsc_context_clear_exception(jsc_value_get_context(value));
        return std::nullopt;
    }
    return std::string(text.get());
}

// Absent, undefined or null arguments are an empty object; the error says why the arguments cannot be taken.
std::expected<Json, std::string> read_args(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return Json::object();
    auto text = json_text(value);
    if (!text) return std::unexpected(std::string("the arguments cannot be written as JSON"));
    return page_message::read_args(*text);
}

std::expected<std::string, std::string> read_name(JSCValue* cmd) {
    auto text = json_text(cmd);
    if (!text) return std::unexpected(std::string());
    return page_message::read_name(*text);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    Reply reply = make_reply(raw_reply, message);
    if (!jsc_value_is_object(message)) {
        reply.fail(Json("the bridge expects a message {cmd, args}"));
        return TRUE;
    }
    GObjectPtr<JSCValue> cmd(jsc_value_object_get_property(message, "cmd"));
    if (!jsc_value_is_string(cmd.get())) {
        reply.fail(Json("the bridge expects a message {cmd, args}"));
        return TRUE;
    }
    auto name = read_name(cmd.get());
    if (!name) {
        reply.fail(Json("Command " + name.error() + " not found"));
        return TRUE;
    }
    GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
    Call call{std::move(*name), Json::object(), target->window->label(), std::move(reply)};
    if (auto read = read_args(args.get())) call.args = std::move(*read);
    else call.args_error = std::move(read.error());

    if (call.cmd == "window:hide") {
        auto r = target->window->hide();
        if (r) call.reply.ok(nullptr);
        else call.reply.fail(Json(r.error().message()));
        return TRUE;
    }
    if (call.cmd == "window:is_visible" || call.cmd == "window:has_focus") {
        auto r = call.cmd == "window:is_visible" ? target->window->is_visible() : target->window->has_focus();
        if (r) call.reply.ok(*r);
        else call.reply.fail(Json(r.error().message()));
        return TRUE;
    }
    if (target->app->handler && target->app->handler(call)) return TRUE;
    call.reply.fail(Json("Command " + call.cmd + " not found"));
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        impl->committed = false;
        impl->loaded = false;
        return;
    }
    // A new view may first finish an empty document of its own while it already reports our page's address, so
    // only a finish that follows the commit of our page lets the events through.
    const char* uri = webkit_web_view_get_uri(view);
    bool ours = uri != nullptr && std::string_view(uri).starts_with(impl->origin + "/");
    if (event == WEBKIT_LOAD_COMMITTED) {
        impl->committed = ours;
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED || !impl->committed || !ours) return;
    impl->loaded = true;
    impl->flush();
}

void on_event_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    GErrorPtr error(raw_error);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the window is gone
    auto* impl = static_cast<Window::Impl*>(data);
    if (error) {
        support::log::warn(log_target, "event delivery failed", {{"event", impl->pending.front().first}, {"error", error->message}});
        impl->delivered(true);  // the page threw on it: handing it over again would not help
        return;
    }
    impl->delivered(value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get()));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    if (target->app->hook) target->app->hook(*target->window, WindowEvent::CloseRequested);
    return TRUE;  // a window is never destroyed by a close request
}

// Whether the keyboard focus is in the window as the user sees it. While a client holds a keyboard grab (ours for
// a hotkey, a desktop shell's for its Super key) the toolkit reports the focus gone, yet the X server keeps it
// where it was, and it comes back when the grab ends: the server's answer is the one that counts. Other displays
// have no such grabs.
bool holds_focus(GtkWidget* widget) {
    GdkWindow* own = gtk_widget_get_window(widget);
    if (own == nullptr || !gtk_widget_get_mapped(widget)) return false;
    GdkDisplay* display = gdk_window_get_display(own);
    if (!GDK_IS_X11_DISPLAY(display)) return gtk_window_is_active(GTK_WINDOW(widget)) == TRUE;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const ::Window toplevel = gdk_x11_window_get_xid(own);
    ::Window focus = None;
    int revert = 0;
    gdk_x11_display_error_trap_push(display);
    XGetInputFocus(x, &focus, &revert);
    // The focus may sit on a child of the toplevel (the toolkit keeps one for the window manager's focus offers).
    while (focus != toplevel && focus != None && focus != PointerRoot) {
        ::Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(x, focus, &root, &parent, &children, &count) == 0) break;
        if (children != nullptr) XFree(children);
        focus = parent == root ? None : parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return focus == toplevel;
}

gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    if (!holds_focus(widget) && target->app->hook) target->app->hook(*target->window, WindowEvent::FocusLost);
    return FALSE;
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<App::Impl*>(data)->first_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->app->config().identifier.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), impl);
    support::log::info(log_target, "automation session started");
}

}  // namespace

void Window::Impl::deliver(std::string event, Json payload) {
    if (pending.size() == max_pending_events) {
        // The front may be on its way to the page; the next oldest goes instead.
        auto victim = in_flight ? std::next(pending.begin()) : pending.begin();
        support::log::warn(log_target, "page not ready, dropping oldest event", {{"event", victim->first}});
        pending.erase(victim);
    }
    pending.emplace_back(std::move(event), std::move(payload));
    if (loaded && !in_flight && retry_source == 0) send_front();
}

void Window::Impl::flush() {
    if (!in_flight && retry_source == 0) send_front();
}

void Window::Impl::send_front() {
    if (pending.empty() || !loaded) return;
    in_flight = true;
    const auto& [event, payload] = pending.front();
    // The payload travels as an argument (JSON text parsed inside the page), never as part of the script source.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(page_message::page_text(payload).c_str()));
    webkit_web_view_call_async_javascript_function(
        view,
        "if (typeof window.__bl_event !== 'function') return false; window.__bl_event(name, JSON.parse(payload)); return true;",
        -1, g_variant_builder_end(&builder), nullptr, nullptr, cancel.get(), on_event_delivered, this);
}

void Window::Impl::delivered(bool taken) {
    in_flight = false;
    // A view can report its load finished while the document that runs the script is still the empty one it
    // started with; the event then waits a moment and goes again, for up to five seconds.
    constexpr int max_attempts = 250;
    if (!taken && ++attempts < max_attempts) {
        retry_source = g_timeout_add(20, [](gpointer data) -> gboolean {
            auto* impl = static_cast<Window::Impl*>(data);
            impl->retry_source = 0;
            impl->send_front();
            return G_SOURCE_REMOVE;
        }, this);
        return;
    }
    if (!taken) support::log::warn(log_target, "page never took event", {{"event", pending.front().first}});
    attempts = 0;
    pending.pop_front();
    send_front();
}

// ---- Window ----------------------------------------------------------------------------------------------------

Window::Window(App& app, std::string label, std::unique_ptr<Impl> impl)
    : app_(app), label_(std::move(label)), impl_(std::move(impl)) {}

Window::~Window() {
    // The handlers point at this window; none may run while the widgets are torn down.
    g_cancellable_cancel(impl_->cancel.get());
    if (impl_->retry_source != 0) g_source_remove(impl_->retry_source);
    auto* data = &impl_->target;
    g_signal_handlers_disconnect_by_data(impl_->window, data);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl_->view), data);
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    gtk_widget_destroy(impl_->window);
}

namespace {
// Runs an action on the main thread: at once when already there, else queued without waiting.
Result<void> act(std::move_only_function<void()> action) {
    if (is_main_thread()) {
        action();
        return {};
    }
    if (!loop_running()) return std::unexpected(Error{Error::Kind::NotRunning, {}});
    on_main(std::move(action));
    return {};
}
}  // namespace

Result<void> Window::show() {
    return act([w = impl_->window] { gtk_widget_show(w); });
}
Result<void> Window::hide() {
    return act([w = impl_->window] { gtk_widget_hide(w); });
}
Result<void> Window::unminimize() {
    return act([w = impl_->window] { gtk_window_deiconify(GTK_WINDOW(w)); });
}
Result<void> Window::focus() {
    return act([w = impl_->window] { gtk_window_present(GTK_WINDOW(w)); });
}
Result<bool> Window::is_visible() {
    return run_on_main([w = impl_->window] { return gtk_widget_get_visible(w) == TRUE; });
}
Result<bool> Window::has_focus() {
    return run_on_main([w = impl_->window] { return holds_focus(w); });
}

// ---- App -------------------------------------------------------------------------------------------------------

namespace {

// The picture for the application's state, and the toolkit's default icon of every window.
std::expected<support::image::Image, std::string> load_icon(const std::string& resource) {
    GError* raw = nullptr;
    GBytesPtr bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
    if (!bytes) return std::unexpected(fmt::format("icon {}: {}", resource, support::take_error_message(raw, "not found")));
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes.get(), &size));
    auto picture = support::image::Image::decode(std::span(data, size));
    if (!picture) return std::unexpected(fmt::format("icon {}: {}", resource, picture.error().message()));
    const auto [width, height] = picture->size();
    auto rgba = picture->rgba();
    GBytesPtr pixels(g_bytes_new(rgba.data(), rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(width),
                                                           int(height), int(width) * 4));
    gtk_window_set_default_icon(pixbuf.get());
    return std::move(*picture);
}

}  // namespace

App::App(AppConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<App>> App::create(AppConfig config) {
    // Without GPU compositing the pages need no GL, yet the toolkit loads the GLX stack to choose its visuals and
    // WebKit's DMA-BUF renderer starts Mesa's software renderer with a thread per core. Both are told no before
    // either starts; the web processes inherit it. A value the user set stays.
    if (!config.hardware_acceleration) {
        g_setenv("GDK_GL", "disable", FALSE);
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    }
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{Error::Kind::Init, "cannot open the display"});
    set_main_thread();
    fit_dialogs_to_screen();
    std::unique_ptr<App> app(new App(std::move(config)));
    app->runtime_ = std::make_unique<Runtime>();
    auto& impl = *app->impl_;
    impl.app = app.get();
    impl.origin = app->config_.scheme + "://localhost";

    if (!app->config_.icon.empty()) {
        auto picture = load_icon(app->config_.icon);
        if (!picture) return std::unexpected(Error{Error::Kind::Init, picture.error()});
        app->icon_ = std::move(*picture);
    }

    auto webview_dir = app->data_dir() / "webview";
    // The web view keeps what the pages stored and fetched; it is made for this user alone before the web
    // process makes it with the umask's bits. A folder that cannot be made is reported by the application's own
    // set-up, which needs the data folder too.
    for (const auto& folder : {app->data_dir(), webview_dir, webview_dir / "cache"})
        (void)support::fs::make_private_dir(folder);
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", webview_dir.c_str(), "base-cache-directory", (webview_dir / "cache").c_str(), nullptr));
    impl.context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_register_uri_scheme(impl.context.get(), app->config_.scheme.c_str(), serve_page, app.get(), nullptr);
    auto* security = webkit_web_context_get_security_manager(impl.context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, app->config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app->config_.scheme.c_str());

    const char* automation = std::getenv("BL_AUTOMATION");
    app->automation_ = automation != nullptr && std::string_view(automation) == "1";
    if (app->automation_) {
        webkit_web_context_set_automation_allowed(impl.context.get(), TRUE);
        g_signal_connect(impl.context.get(), "automation-started", G_CALLBACK(on_automation_started), &impl);
    }
    return app;
}

App::~App() {
    // The pages may call until their views go, but what runs their calls goes first; those calls are refused.
    impl_->handler = nullptr;
    runtime_.reset();
    // Replies and events the workers queued last still reach their pages (or are released) before the views go.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    {
        std::lock_guard lock(impl_->windows_mutex);
        impl_->windows.clear();
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

std::filesystem::path App::data_dir() const {
    if (config_.data_dir) return *config_.data_dir;
    return std::filesystem::path(g_get_user_data_dir()) / config_.identifier;
}

std::filesystem::path App::log_dir() const { return data_dir() / "logs"; }

Result<int> App::run(Setup setup) {
    if (!impl_->loop) impl_->loop = g_main_loop_new(nullptr, FALSE);
    std::optional<std::string> setup_error;
    on_main([&] {
        auto r = setup(*this);
        if (!r) {
            setup_error = r.error();
            g_main_loop_quit(impl_->loop);
        }
    });
    {
        LoopTurning turning;
        g_main_loop_run(impl_->loop);
    }
    if (setup_error) return std::unexpected(Error{Error::Kind::Setup, *setup_error});
    return impl_->exit_code.load();
}

void App::quit(int code) {
    impl_->exit_code = code;
    if (!impl_->quitting.exchange(true) && impl_->quit_hook) impl_->quit_hook();
    if (impl_->loop) g_main_loop_quit(impl_->loop);
}

namespace {

// GTK draws its windows in the visual it picked for OpenGL. With no compositing manager on the screen (Xvfb, a plain
// X11 window manager) the X server then leaves a popup that lies wholly over another of our windows black, though
// its content is drawn; the server's own default visual is always shown. A composited screen keeps GTK's choice.
void use_shown_visual(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (!GDK_IS_X11_SCREEN(screen) || gdk_screen_is_composited(screen)) return;
    const VisualID plain = DefaultVisualOfScreen(gdk_x11_screen_get_xscreen(screen))->visualid;
    if (GdkVisual* visual = gdk_x11_screen_lookup_visual(screen, plain)) gtk_widget_set_visual(window, visual);
}

}  // namespace

Result<Window*> App::create_window(const WindowConfig& wc) {
    if (impl_->find(wc.label)) return std::unexpected(Error{Error::Kind::DuplicateLabel, wc.label});

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bl", nullptr);
    // The label is our own configuration, written as a JSON string literal, so the page can pick its view
    // before any of its scripts run.
    std::string label_script = "window.__bl_label = " + support::json::dump(Json(wc.label)) + ";";
    WebKitUserScript* script = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    WebKitWebView* related = config_.shared_web_process ? impl_->first_view : nullptr;
    GtkWidget* view_widget = related
        ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content.get(),
                                  "is-controlled-by-automation", automation_, nullptr))
        : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(), "user-content-manager",
                                  content.get(), "is-controlled-by-automation", automation_, nullptr));
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     config_.hardware_acceleration
                                                         ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    use_shown_visual(gtk_window);
    gtk_window_set_title(GTK_WINDOW(gtk_window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), wc.width, wc.height);
    if (!wc.resizable) gtk_widget_set_size_request(gtk_window, wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(gtk_window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(gtk_window), wc.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(gtk_window), wc.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gtk_window), wc.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(gtk_window), wc.skip_taskbar);
    gtk_window_set_position(GTK_WINDOW(gtk_window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(gtk_window), view_widget);
    gtk_widget_show(view_widget);

    auto window_impl = std::make_unique<Window::Impl>();
    window_impl->window = gtk_window;
    window_impl->view = view;
    window_impl->origin = impl_->origin;
    auto* raw_impl = window_impl.get();
    std::unique_ptr<Window> window(new Window(*this, wc.label, std::move(window_impl)));
    raw_impl->target = MessageTarget{impl_.get(), window.get()};
    auto* target = &raw_impl->target;
    if (!impl_->first_view) impl_->first_view = view;
    g_signal_connect(content.get(), "script-message-with-reply-received::bl", G_CALLBACK(on_message), target);
    g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), target);
    g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(on_focus_out), target);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), impl_.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw_impl);

    Window* result = window.get();
    {
        std::lock_guard lock(impl_->windows_mutex);
        impl_->windows.push_back(std::move(window));
    }
    std::string uri = impl_->origin + "/" + wc.page;
    webkit_web_view_load_uri(view, uri.c_str());
    return result;
}

void App::hide_windows() {
    for (Window* w : windows()) gtk_widget_hide(w->impl_->window);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

Window* App::window(std::string_view label) { return impl_->find(label); }

std::vector<Window*> App::windows() {
    std::lock_guard lock(impl_->windows_mutex);
    std::vector<Window*> out;
    for (auto& w : impl_->windows) out.push_back(w.get());
    return out;
}

Result<void> App::emit(std::string_view label, std::string event, Json payload) {
    Window* w = impl_->find(label);
    if (!w) return std::unexpected(Error{Error::Kind::NoWindow, std::string(label)});
    auto deliver = [impl = w->impl_.get(), event = std::move(event), payload = std::move(payload)]() mutable {
        impl->deliver(std::move(event), std::move(payload));
    };
    if (is_main_thread()) deliver();
    else on_main(std::move(deliver));
    return {};
}

void App::emit_all(std::string event, Json payload) {
    for (Window* w : windows()) (void)emit(w->label(), event, payload);
}

void App::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void App::set_window_event_hook(WindowEventHook hook) { impl_->hook = std::move(hook); }

void App::set_quit_hook(std::function<void()> hook) { impl_->quit_hook = std::move(hook); }

}  // namespace framework
