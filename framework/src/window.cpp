// A window of the application: its toplevel and web view, what it reports, and what it is told from any thread.
#include <gdk/gdkx.h>

#include "app_impl.hpp"
#include "framework/loop_sources.hpp"
#include "framework/loop_watch.hpp"
#include "framework/main_thread.hpp"
#include "loop_state.hpp"

namespace framework {

namespace {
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

// While a grab holds the keyboard the server sends no word of the focus moving on (another of our hotkeys showing
// a window, a click elsewhere), and none when the grab ends with the focus gone: only its return is told. So the
// focus is looked at again until it is seen back or gone.
constexpr guint focus_watch_ms = 100;

gboolean watch_focus(gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    Window::Impl& impl = *target->parts;
    if (!gtk_widget_get_mapped(impl.window) || gtk_window_is_active(GTK_WINDOW(impl.window))) {
        impl.focus_watch = 0;
        return G_SOURCE_REMOVE;
    }
    if (holds_focus(impl.window)) return G_SOURCE_CONTINUE;
    impl.focus_watch = 0;
    if (target->app->hook) target->app->hook(*target->window, WindowEvent::FocusLost);
    return G_SOURCE_REMOVE;
}

gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    if (!holds_focus(widget)) {
        if (target->app->hook) target->app->hook(*target->window, WindowEvent::FocusLost);
    } else if (target->parts->focus_watch == 0) {
        target->parts->focus_watch = add_timeout(focus_watch_ms, watch_focus, data);
    }
    return FALSE;
}
}  // namespace

Window::Window(App& app, std::string label, std::unique_ptr<Impl> impl)
    : app_(app), label_(std::move(label)), impl_(std::move(impl)) {}

Window::~Window() {
    // The handlers point at this window; none may run while the widgets are torn down.
    g_cancellable_cancel(impl_->cancel.get());
    if (impl_->retry_source != 0) g_source_remove(impl_->retry_source);
    if (impl_->reload_source != 0) g_source_remove(impl_->reload_source);
    if (impl_->lost_page_source != 0) g_source_remove(impl_->lost_page_source);
    if (impl_->focus_watch != 0) g_source_remove(impl_->focus_watch);
    if (impl_->show_wait_source != 0) g_source_remove(impl_->show_wait_source);
    auto* data = &impl_->target;
    g_signal_handlers_disconnect_by_data(impl_->window, data);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl_->view), impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    gtk_widget_destroy(impl_->window);
}

namespace {
// Runs an action on the main thread: at once when already there, else queued without waiting.
Result<void> run_or_queue_on_main(std::move_only_function<void()> action) {
    if (is_main_thread()) {
        action();
        return {};
    }
    if (!loop_running()) return std::unexpected(Error{Error::Kind::NotRunning, {}});
    queue_on_main(std::move(action));
    return {};
}
}  // namespace

void Window::Impl::request_page() {
    if (requested) return;
    requested = true;
    first_loading = true;
    loop_watch::first_load_begins();
    webkit_web_view_load_uri(view, page.c_str());
}

namespace {
// A window shown before its page has loaded would stand empty until it has (a second or two at the first start):
// it waits for its page instead, but not so long that a slow machine seems to have ignored the user.
constexpr guint show_wait_ms = 5000;
}  // namespace

void Window::Impl::show(bool present) {
    request_page();
    if (!loaded && !gtk_widget_get_visible(window)) {
        focus_on_load = focus_on_load || present;
        if (std::exchange(show_on_load, true)) return;
        call_once_after<&Impl::show_wait_source, &Impl::appear>(show_wait_ms);
        return;
    }
    if (present) gtk_window_present(GTK_WINDOW(window));
    else gtk_widget_show(window);
}

void Window::Impl::appear() {
    show_on_load = false;
    end_show_wait();
    // Presenting a hidden window only shows it; a window that was asked to take the focus is presented again,
    // shown, for that.
    gtk_window_present(GTK_WINDOW(window));
    if (std::exchange(focus_on_load, false)) gtk_window_present(GTK_WINDOW(window));
}

namespace {
// Long enough for the start's own work (the services' first passes, the main page's first calls) to be done.
constexpr guint idle_pages_delay_s = 3;

gboolean request_idle_pages(gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    app->idle_pages_source = 0;
    for (auto* window : std::exchange(app->idle_pages, {})) window->request_page();
    return G_SOURCE_REMOVE;
}
}  // namespace

void App::Impl::schedule_idle_pages() {
    if (start_pages > 0 || idle_pages.empty() || idle_pages_source != 0) return;
    idle_pages_source = add_timeout_seconds(idle_pages_delay_s, request_idle_pages, this, nullptr, G_PRIORITY_LOW);
}

void Window::Impl::page_settled() {
    if (std::exchange(start_page, false)) {
        --target.app->start_pages;
        target.app->schedule_idle_pages();
    }
    if (show_on_load) appear();
}

void Window::Impl::end_show_wait() {
    if (show_wait_source != 0) g_source_remove(std::exchange(show_wait_source, 0));
}

void Window::Impl::hide() {
    show_on_load = false;
    focus_on_load = false;
    end_show_wait();
    gtk_widget_hide(window);
}

Result<void> Window::show() {
    return run_or_queue_on_main([impl = impl_.get()] { impl->show(false); });
}
Result<void> Window::hide() {
    return run_or_queue_on_main([impl = impl_.get()] { impl->hide(); });
}
Result<void> Window::unminimize() {
    return run_or_queue_on_main([w = impl_->window] { gtk_window_deiconify(GTK_WINDOW(w)); });
}
Result<void> Window::focus() {
    return run_or_queue_on_main([impl = impl_.get()] { impl->show(true); });
}
Result<bool> Window::is_visible() {
    return call_on_main([w = impl_->window] { return gtk_widget_get_visible(w) == TRUE; });
}
Result<bool> Window::has_focus() {
    return call_on_main([w = impl_->window] { return holds_focus(w); });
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
                                 ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                           "user-content-manager", content.get(),
                                                           "is-controlled-by-automation", automation_, nullptr))
                                 : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                                           "user-content-manager", content.get(),
                                                           "is-controlled-by-automation", automation_, nullptr));
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view), config_.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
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
    window_impl->page = impl_->origin + "/" + wc.page;
    auto* raw_impl = window_impl.get();
    std::unique_ptr<Window> window(new Window(*this, wc.label, std::move(window_impl)));
    raw_impl->target = MessageTarget{impl_.get(), window.get(), raw_impl};
    auto* target = &raw_impl->target;
    if (!impl_->first_view) impl_->first_view = view;
    // The bridge names each command it runs, which says more than this signal would.
    g_signal_connect(content.get(), "script-message-with-reply-received::bl", G_CALLBACK(on_message), raw_impl);
    connect_signal(gtk_window, "delete-event", G_CALLBACK(on_delete), target);
    connect_signal(gtk_window, "focus-out-event", G_CALLBACK(on_focus_out), target);
    connect_signal(view, "decide-policy", G_CALLBACK(decide_policy), impl_.get());
    connect_signal(view, "load-changed", G_CALLBACK(on_load_changed), raw_impl);
    connect_signal(view, "load-failed", G_CALLBACK(on_load_failed), raw_impl);
    connect_signal(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw_impl);
    connect_signal(view, "notify::is-loading", G_CALLBACK(on_view_state_changed), raw_impl);
    connect_signal(view, "notify::uri", G_CALLBACK(on_view_state_changed), raw_impl);

    Window* result = window.get();
    {
        std::lock_guard lock(impl_->windows_mutex);
        impl_->windows.push_back(std::move(window));
    }
    switch (wc.page_load) {
        case PageLoad::AtStart:
            raw_impl->start_page = true;
            ++impl_->start_pages;
            raw_impl->request_page();
            break;
        case PageLoad::WhenIdle:
            impl_->idle_pages.push_back(raw_impl);
            impl_->schedule_idle_pages();
            break;
        case PageLoad::OnFirstShow: break;
    }
    return result;
}
}  // namespace framework
