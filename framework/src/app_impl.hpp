#pragma once
// Inside the framework: what the application, its windows, the page scheme and the bridge share.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.hpp"
#include "framework/loop_sources.hpp"
#include "support/glib.hpp"

namespace framework {

inline constexpr std::string_view log_target = "framework";

// The GLib owners the application, its windows, the page scheme and the bridge hold their objects in.
using support::GBytesPtr;
using support::GCharPtr;
using support::GErrorPtr;
using support::GObjectPtr;

// What the signal handlers of one window need; owned by the window's Impl.
struct MessageTarget {
    App::Impl* app;
    Window* window;
    Window::Impl* parts;
};

struct Window::Impl {
    MessageTarget target{};
    GtkWidget* window = nullptr;    // owned by GTK's toplevel list until destroyed in ~Window
    WebKitWebView* view = nullptr;  // owned by the window
    std::string origin;             // the pages' "<scheme>://localhost"
    std::string page;               // the address of the window's page
    bool requested = false;         // the page was asked for: at start, when idle, or at the first show
    bool start_page = false;        // asked for at start and not loaded or failed yet: the idle pages wait for it
    bool show_on_load = false;      // shown before its page had loaded: the window appears once it has
    bool focus_on_load = false;     // and was asked to take the focus then
    bool committed = false;         // our page's document has replaced the view's first empty one
    bool loaded = false;
    bool first_loading = false;  // its page was asked for and has not loaded once yet
    // Events wait here until the page has taken them, one at a time and in order.
    std::deque<std::pair<std::string, Json>> pending;
    // The events the page's document said it listens for; none until it says, and then every event goes.
    std::optional<std::set<std::string, std::less<>>> listening;
    bool in_flight = false;  // the front event is being handed to the page
    int attempts = 0;        // of the front event, in a page whose receiver is not there yet
    guint retry_source = 0;
    int page_ends = 0;       // web processes of this view that ended
    int sent_in = 0;         // page_ends when the front event was sent
    std::string send_error;  // why the front event failed, while that waits to be judged
    int failed_loads = 0;    // loads of the page in a row that failed or whose web process ended
    bool reloading = false;  // the load under way follows one that failed or a web process that ended
    guint reload_source = 0;
    guint lost_page_source = 0;  // looks again at a view whose load or page state changed
    guint focus_watch = 0;       // looks again at the focus while a grab keeps the toolkit's view of it stale
    guint show_wait_source = 0;  // shows a window whose page is too slow to wait for any longer
    support::GObjectPtr<GCancellable> cancel{g_cancellable_new()};  // ends the replies still due when the window goes

    // Loads the page unless it was asked for already.
    void request_page();
    // Shows the window now if its page has loaded, else once it has (asking for the page if it was left for this show).
    void show(bool present);
    void hide();
    void end_show_wait();
    // Shows the window that waited for its page, with the focus if it was asked for.
    void appear();
    // The page finished loading or failed to: a show that waited for it happens now.
    void page_settled();
    void deliver(std::string event, Json payload);
    void flush();
    void send_front();
    void delivered(bool taken);
    // Loads the page again after a failed load or an ended web process, a few times, then logs that it cannot.
    void reload(std::string_view why);
    // Loads the page again when the view lost it without a failed load or an ended process told; true if so.
    bool take_lost_page();
    // Runs take_lost_page after this long, in place of a look already due.
    void look_for_lost_page(guint after_ms);
    // Calls the member `then` once, `ms` from now; `source` holds the timer's id until it runs and is 0 after.
    template <guint Impl::*source, auto then>
    void call_once_after(guint ms, std::source_location where = std::source_location::current()) {
        this->*source = add_timeout(
            ms,
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                impl->*source = 0;
                (impl->*then)();
                return G_SOURCE_REMOVE;
            },
            this, nullptr, G_PRIORITY_DEFAULT, where);
    }
};

struct App::Impl {
    App* app = nullptr;
    support::GObjectPtr<WebKitWebContext> context;
    std::string origin;  // "<scheme>://localhost"
    std::mutex windows_mutex;
    std::vector<std::unique_ptr<Window>> windows;
    CommandHandler handler;
    // The application's own files on the page scheme, by their first path segment; read on the main thread.
    std::vector<std::pair<std::string, PageFiles>> served;
    WindowEventHook hook;
    WebKitWebView* first_view = nullptr;  // the automation session's view, and the one the others may share
    GMainLoop* loop = nullptr;
    std::atomic<int> exit_code = 0;
    std::function<void()> quit_hook;
    std::atomic<bool> quitting = false;
    int start_pages = 0;                    // pages asked for at start that have not loaded or failed yet
    std::vector<Window::Impl*> idle_pages;  // windows whose pages wait for the program to be idle after start
    guint idle_pages_source = 0;

    // Asks for the idle windows' pages a few seconds after the start pages have settled, at low priority.
    void schedule_idle_pages();

    Window* find(std::string_view label) {
        std::lock_guard lock(windows_mutex);
        for (auto& w : windows)
            if (w->label() == label) return w.get();
        return nullptr;
    }
};

// The page scheme: serves the application's pages from its resources, and keeps every view on them.
void serve_page(WebKitURISchemeRequest* request, gpointer app_impl);
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer app_impl);

// The bridge: a page's call to the core, and the load that lets the window's events through.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply,
                    gpointer window_impl);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window_impl);
// A failed load of the window's own page is tried again; a window waiting for it is shown all the same meanwhile.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri, GError* error, gpointer window_impl);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer window_impl);
// The view's loading or address changed: a page lost without a word is loaded again.
void on_view_state_changed(WebKitWebView* view, GParamSpec*, gpointer window_impl);

}  // namespace framework
