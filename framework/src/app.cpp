#include "framework/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include "app_impl.hpp"
#include "framework/loop_sources.hpp"
#include "framework/dialogs.hpp"
#include "framework/loop_watch.hpp"
#include "framework/main_thread.hpp"
#include "loop_state.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace framework {

void set_main_thread();

namespace {
// Enough for a web process that has just been started on a loaded machine to see that it is no longer wanted.
constexpr auto kEngineEndBound = std::chrono::seconds(5);
// How long the loop rests between two looks at the web engine's processes while they end.
constexpr auto kEngineTurn = std::chrono::milliseconds(10);

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<App::Impl*>(data)->first_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->app->config().identifier.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    connect_signal(session, "create-web-view", G_CALLBACK(automation_view), impl);
    support::log::info(log_target, "automation session started");
}

// The picture for the application's state, and the toolkit's default icon of every window.
support::Outcome<support::image::Image> load_icon(const std::string& resource) {
    GError* raw = nullptr;
    GBytesPtr bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
    if (!bytes)
        return std::unexpected(fmt::format("icon {}: {}", resource, support::take_error_message(raw, "not found")));
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes.get(), &size));
    auto picture = support::image::Image::decode(std::span(data, size));
    if (!picture) return std::unexpected(fmt::format("icon {}: {}", resource, picture.error().message()));
    const auto [width, height] = picture->size();
    auto rgba = picture->rgba();
    GBytesPtr pixels(g_bytes_new(rgba.data(), rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(width), int(height), int(width) * 4));
    gtk_window_set_default_icon(pixbuf.get());
    return std::move(*picture);
}

}  // namespace

App::App(AppConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) { loop_watch::install(); }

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
    webkit_web_context_register_uri_scheme(impl.context.get(), app->config_.scheme.c_str(), serve_page, &impl, nullptr);
    auto* security = webkit_web_context_get_security_manager(impl.context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, app->config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app->config_.scheme.c_str());

    const char* automation = std::getenv("BL_AUTOMATION");
    app->automation_ = automation != nullptr && std::string_view(automation) == "1";
    if (app->automation_) {
        webkit_web_context_set_automation_allowed(impl.context.get(), TRUE);
        connect_signal(impl.context.get(), "automation-started", G_CALLBACK(on_automation_started), &impl);
    }
    return app;
}

App::~App() {
    if (impl_->idle_pages_source != 0) g_source_remove(impl_->idle_pages_source);
    impl_->idle_pages.clear();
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
    // The web engine's processes end once the context that started them goes and the loop turns a few times, but
    // until then they still write the data folder (the cache, the pages' storage): the application is gone only
    // once they are.
    std::vector<support::process::Started> engine = support::process::children(::getpid());
    // WebKit names its processes after itself: WebKitWebProcess, WebKitNetworkProcess.
    std::erase_if(engine, [](const auto& child) { return !child.name.starts_with("WebKit"); });
    impl_->context.reset();
    const auto bound = std::chrono::steady_clock::now() + kEngineEndBound;
    std::vector<pid_t> left;
    do {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        left = support::process::wait_ended(engine, std::min(bound, std::chrono::steady_clock::now() + kEngineTurn));
    } while (!left.empty() && std::chrono::steady_clock::now() < bound);
    if (!left.empty()) support::log::warn(log_target, "the web engine's processes had not ended", {{"pids", left}});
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
    queue_on_main([&] {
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
    else queue_on_main(std::move(deliver));
    return {};
}

void App::emit_all(std::string event, Json payload) {
    for (Window* w : windows()) (void)emit(w->label(), event, payload);
}

void App::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void App::serve(std::string prefix, PageFiles files) {
    impl_->served.emplace_back(std::move(prefix), std::move(files));
}

void App::set_window_event_hook(WindowEventHook hook) { impl_->hook = std::move(hook); }

void App::set_quit_hook(std::function<void()> hook) { impl_->quit_hook = std::move(hook); }

}  // namespace framework