// The bridge between a page and the core: the page's calls with their replies, and the events the core sends.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app_impl.hpp"
#include "framework/loop_sources.hpp"
#include "framework/loop_watch.hpp"
#include "framework/main_thread.hpp"
#include "framework/page_message.hpp"
#include "support/log.hpp"
#include "support/outcome.hpp"

namespace framework {

namespace {
// Events waiting for a page that never finishes loading must not grow without end.
constexpr std::size_t max_pending_events = 1024;

// The page's pending promise and the script context it lives in. Released on the main thread only, since neither
// object may be touched elsewhere.
struct PagePromise {
    PagePromise(WebKitScriptMessageReply* r, JSCValue* message)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    PagePromise(const PagePromise&) = delete;
    PagePromise& operator=(const PagePromise&) = delete;
    WebKitScriptMessageReply* reply;
    GObjectPtr<JSCContext> context;
    std::string command;  // set once the message is read, before anything can answer it
    ~PagePromise() { webkit_script_message_reply_unref(reply); }
};

// Hands the envelope to the page as JSON text that the page parses: a built script value of a 500-note reply
// cost the main thread twice as long to make and to carry.
void answer(const PagePromise& promise, std::string page_text) {
    auto* text = new std::string(std::move(page_text));
    auto release = [](gpointer t) { delete static_cast<std::string*>(t); };
    GBytesPtr bytes(g_bytes_new_with_free_func(text->data(), text->size(), release, text));
    GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(promise.context.get(), bytes.get()));
    webkit_script_message_reply_return_value(promise.reply, value.get());
}

Reply make_reply(std::shared_ptr<PagePromise> promise) {
    return Reply([promise](Json envelope) mutable {
        // A command answered on the main thread replies at once rather than a turn of the loop later.
        if (is_main_thread()) {
            answer(*promise, page_message::page_text(envelope));
            return;
        }
        // Written as text here, on the thread that answered: a 10 MB note's reply took the main thread 20-35 ms to
        // write.
        queue_on_main([promise = std::move(promise), text = page_message::page_text(envelope)]() mutable {
            loop_watch::running("the reply to " + promise->command);
            answer(*promise, std::move(text));
        });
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

// The arguments' JSON text, left for the handler to read; absent, undefined or null arguments are an empty object
// and no text. The error says why the arguments cannot be taken.
support::Outcome<std::string> args_text(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return std::string();
    auto text = json_text(value);
    if (!text) return std::unexpected(std::string("the arguments cannot be written as JSON"));
    return std::move(*text);
}

support::Outcome<std::string> read_name(JSCValue* cmd) {
    auto text = json_text(cmd);
    if (!text) return std::unexpected(std::string());
    return page_message::read_name(*text);
}

// The names of {events: [name, ...]}, or none when the arguments are not that.
std::optional<std::set<std::string, std::less<>>> listened(const Call& call) {
    auto events = call.args.find("events");
    if (!call.args_error.empty() || events == call.args.end() || !events->is_array()) return std::nullopt;
    std::set<std::string, std::less<>> names;
    for (const auto& name : *events) {
        if (!name.is_string()) return std::nullopt;
        names.insert(name.get<std::string>());
    }
    return names;
}
}  // namespace

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    auto* target = &impl->target;
    auto promise = std::make_shared<PagePromise>(raw_reply, message);
    Reply reply = make_reply(promise);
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
    loop_watch::running("command " + *name);
    promise->command = *name;
    GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
    Call call{std::move(*name), Json::object(), target->window->label(), std::move(reply)};
    if (auto text = args_text(args.get())) call.args_text = std::move(*text);
    else call.args_error = std::move(text.error());

    if (call.cmd.starts_with("window:")) call.read_args();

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
    if (call.cmd == "window:listen") {
        // Taken at once, before any later message of the page: an event sent after that reaches the page.
        auto names = listened(call);
        if (!names) {
            call.reply.fail(Json("window:listen expects {events: [name, ...]}"));
            return TRUE;
        }
        impl->listening = std::move(*names);
        call.reply.ok(nullptr);
        return TRUE;
    }
    if (target->app->handler && target->app->handler(call)) return TRUE;
    call.reply.fail(Json("Command " + call.cmd + " not found"));
    return TRUE;
}

namespace {
// One of the application's own pages, and not the empty document a view starts with.
bool is_our_page(const Window::Impl& impl, const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(impl.origin + "/");
}
}  // namespace

namespace {
// A machine loaded enough to lose a web process is given a little longer each time.
constexpr int max_failed_loads = 5;
constexpr guint pause_ms = 500;
// How long a view's page is given to settle after its loading or address changed.
constexpr guint settle_ms = 500;
// How long a load asked for again is given to show that it started: a web process that is still coming up on a
// loaded machine starts it late.
constexpr guint reload_settle_ms = 3000;
}  // namespace

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        impl->committed = false;
        impl->loaded = false;
        return;
    }
    // A new view may first finish an empty document of its own while it already reports our page's address, so
    // only a finish that follows the commit of our page lets the events through.
    bool ours = is_our_page(*impl, webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_COMMITTED) {
        impl->committed = ours;
        // A new document has said nothing yet of the events it listens for.
        if (ours) impl->listening.reset();
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED || !impl->committed || !ours) return;
    if (std::exchange(impl->first_loading, false)) loop_watch::first_load_ends();
    impl->loaded = true;
    impl->failed_loads = 0;
    impl->page_settled();
    impl->flush();
    if (std::exchange(impl->reloading, false) && impl->target.app->hook)
        impl->target.app->hook(*impl->target.window, WindowEvent::PageReloaded);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    // A load that a newer one replaced, or a refused navigation elsewhere, leaves the page as it is.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) || uri == nullptr ||
        impl->page != uri)
        return FALSE;
    impl->page_settled();
    impl->loaded = false;
    impl->committed = false;
    impl->reload(error->message);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    if (impl->target.app->quitting || !impl->requested) return;  // the program's own end, or a page left for later
    impl->loaded = false;
    impl->committed = false;
    ++impl->page_ends;
    // The view can lose its page before the word of its process's end comes, and its page is then already being
    // loaded again: that load is looked at once it has had its time, instead of being replaced by another.
    if (impl->reloading) {
        impl->look_for_lost_page(reload_settle_ms);
        return;
    }
    impl->reload(reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "its web process crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "its web process exceeded its memory limit"
                                                                      : "its web process was ended");
}


// A view can also lose its page with no word of why: on a loaded machine, with views that share a web process, a
// view was seen to stop loading and lose its address, or to lose the page it had loaded, with neither a failed load
// nor an ended web process signalled, and its page never came back. A view that is not loading and does not hold
// its loaded page, with nothing under way to mend that, has lost it: the page is loaded again as after a failure.
bool Window::Impl::take_lost_page() {
    if (!requested || reload_source != 0 || failed_loads > max_failed_loads || target.app->quitting ||
        webkit_web_view_is_loading(view))
        return false;
    if (loaded && is_our_page(*this, webkit_web_view_get_uri(view))) return false;
    loaded = false;
    committed = false;
    ++page_ends;
    reload("its page went without a word");
    return true;
}

void Window::Impl::look_for_lost_page(guint after_ms) {
    if (lost_page_source != 0) g_source_remove(lost_page_source);
    call_once_after<&Impl::lost_page_source, &Impl::take_lost_page>(after_ms);
}

void on_view_state_changed(WebKitWebView*, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    // A moment later, so the signals of a load that ends as it should have all come.
    if (impl->lost_page_source == 0) impl->look_for_lost_page(settle_ms);
}

void Window::Impl::reload(std::string_view why) {
    if (reload_source != 0) return;  // one reload serves a failed load and the ended process behind it
    const std::string& label = target.window->label();
    if (++failed_loads > max_failed_loads) {
        support::log::error(log_target, "page cannot be loaded", {{"window", label}, {"why", why}});
        return;
    }
    support::log::warn(log_target, "loading page again", {{"window", label}, {"why", why}, {"attempt", failed_loads}});
    attempts = 0;
    reload_source = add_timeout(
        pause_ms * guint(failed_loads - 1),
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Window::Impl*>(data);
            impl->reload_source = 0;
            impl->reloading = true;
            webkit_web_view_load_uri(impl->view, impl->page.c_str());
            // A load asked for again was seen to go without a single signal after the view had lost its page once
            // already: no start, no failure, no change of its state. Looked at again a while later, a view that is
            // neither loading nor holding its page has lost it again.
            impl->look_for_lost_page(reload_settle_ms);
            return G_SOURCE_REMOVE;
        },
        this);
}

namespace {

void on_event_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    GErrorPtr error(raw_error);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the window is gone
    auto* impl = static_cast<Window::Impl*>(data);
    if (error) {
        // A web process that ends fails the call before it reports its end: the verdict waits a moment for that.
        impl->send_error = error->message;
        impl->retry_source = add_timeout(
            100,
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Window::Impl*>(data);
                impl->retry_source = 0;
                if (impl->page_ends != impl->sent_in || impl->take_lost_page()) {
                    impl->in_flight = false;
                    impl->send_front();  // to the page that comes next, once it has loaded
                    return G_SOURCE_REMOVE;
                }
                support::log::warn(log_target, "event delivery failed",
                                   {{"event", impl->pending.front().first}, {"error", impl->send_error}});
                impl->delivered(true);  // the page threw on it: handing it over again would not help
                return G_SOURCE_REMOVE;
            },
            impl);
        return;
    }
    impl->delivered(value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get()));
}

}  // namespace

void Window::Impl::deliver(std::string event, Json payload) {
    // A page reads what it shows when it loads: what happened before it was asked for is not kept for it.
    if (!requested) return;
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
    if (!loaded) return;
    // What the page does not listen for would only wake it.
    while (!pending.empty() && listening && !listening->contains(pending.front().first)) {
        pending.pop_front();
        attempts = 0;
    }
    if (pending.empty()) return;
    in_flight = true;
    sent_in = page_ends;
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
        call_once_after<&Impl::retry_source, &Impl::send_front>(20);
        return;
    }
    if (!taken) support::log::warn(log_target, "page never took event", {{"event", pending.front().first}});
    attempts = 0;
    pending.pop_front();
    send_front();
}
}  // namespace framework
