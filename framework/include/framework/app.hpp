#pragma once
// The application: the toolkit's main loop, the windows of the configuration list, the command bridge, events,
// managed state, the runtime and the plugin seams.
//
// The bridge, as pages see it:
//   - window.webkit.messageHandlers.bl.postMessage({cmd, args}) returns a promise that resolves with
//     the JSON text of {ok: true, value} or {ok: false, error}. Every call is answered exactly once.
//   - The framework's own calls, answered without the command handler:
//       "window:hide"        hides the calling window, value null;
//       "window:is_visible"  value true or false;
//       "window:listen"      {events: [name, ...]}: the events the page listens for from now on, value null.
//     Any other name goes to the command handler; when it declines, the error is the text "Command {name} not found".
//   - window.__bl_label holds the window's label before any page script runs.
//   - Events arrive as a call of window.__bl_event(name, payload), the payload passed as an argument. Events sent
//     before the page has finished loading wait in order (the last 1024 of them) and are delivered once it has.
//     A page that has called "window:listen" is handed only the events it named, those still waiting included;
//     a page that has not, and each new document until it does, every event. The call is taken in the order of
//     the page's messages, so an event sent after any later message of the page reached the core reaches it.
//   - Pages come from <scheme>://localhost/<path> out of the resource bundle, with the configured
//     Content-Security-Policy header. Navigation to anything else and new windows are refused.
//   - Files the application makes (see serve()) come from <scheme>://localhost/<prefix>/<rest>, to its own pages
//     alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/call.hpp"
#include "framework/config.hpp"
#include "framework/error.hpp"
#include "framework/plugins.hpp"
#include "framework/runtime.hpp"
#include "framework/window.hpp"
#include "support/image.hpp"
#include "support/outcome.hpp"

namespace framework {

// PageReloaded: the window's page was loaded again after its web process ended or its load failed; the page starts
// afresh, as on its first load.
enum class WindowEvent { CloseRequested, FocusLost, PageReloaded };

class App {
public:
    // Starts the toolkit on the calling thread, which becomes the main thread. Fails without a display, and when
    // the configured icon is not a picture in the resource bundle.
    // With BL_AUTOMATION=1 in the environment (scripts/run-automation sets it) the web context allows automation,
    // every view is built controlled by it, and a WebDriver session drives the first window of the list.
    static Result<std::unique_ptr<App>> create(AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppConfig& config() const { return config_; }
    // $XDG_DATA_HOME/<identifier> (or the configured override); the web views keep their storage in "webview" below.
    std::filesystem::path data_dir() const;
    std::filesystem::path log_dir() const;
    Runtime& runtime() { return *runtime_; }
    plugins::Plugins& plugins() { return plugins_; }
    bool automation() const { return automation_; }
    // The configured icon, which every window shows; none when the configuration names none.
    const std::optional<support::image::Image>& icon() const { return icon_; }

    // Runs the event loop. setup runs once on the loop's first turn; its error ends the loop at once and comes
    // back as Error::Setup. Otherwise returns the code given to quit().
    using Setup = std::function<support::Outcome<void>(App&)>;
    Result<int> run(Setup setup);
    // Ends the event loop; any thread.
    void quit(int code = 0);

    // Main thread only. The window starts hidden, centred, and starts loading its page at once.
    Result<Window*> create_window(const WindowConfig& config);
    // Main thread only, once the loop has ended: every window leaves the screen now, not when the program ends.
    void hide_windows();
    // Any thread.
    Window* window(std::string_view label);
    std::vector<Window*> windows();

    // Any thread. Sends the event to the page of one window, or to every window.
    Result<void> emit(std::string_view label, std::string event, Json payload);
    void emit_all(std::string event, Json payload);

    // Receives every call that is not one of the framework's own. It returns false to decline an unknown name;
    // the framework then rejects the call (the handler must leave call.reply unanswered in that case).
    using CommandHandler = std::function<bool(Call&)>;
    void set_command_handler(CommandHandler handler);

    // A file the application makes for its pages, such as a picture kept in its database.
    struct PageFile {
        std::vector<std::uint8_t> bytes;
        std::string mime;
    };
    // Answers the address's part after "<prefix>/", on a worker; nothing answers "not found". The pages keep what
    // it answers for as long as they like, so an address must name its content for good.
    using PageFiles = std::function<std::optional<PageFile>(std::string_view rest)>;
    // Main thread only, before the windows that read them are made. The prefix is one path segment without "/".
    void serve(std::string prefix, PageFiles files);

    // Called on the main thread for the events of every window.
    using WindowEventHook = std::function<void(Window&, WindowEvent)>;
    void set_window_event_hook(WindowEventHook hook);

    // Runs once, on the thread of the first quit(), before the loop is told to end: where the application stops
    // taking work from outside that the ending process would never do. Set before run().
    void set_quit_hook(std::function<void()> hook);

    // Managed state, one object per type, shared with every command and thread that holds the App. The first
    // object managed for a type stays; manage returns false for a later one. state<T>() is nullptr when none.
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(state_mutex_);
        return state_.emplace(type_key<T>(), std::shared_ptr<void>(std::move(object))).second;
    }
    template <class T>
    T* state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(type_key<T>());
        return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    struct Impl;

private:
    explicit App(AppConfig config);
    // A key per type that needs no complete type, so callers may ask for state they only declare.
    template <class T>
    static const void* type_key() {
        static const char key = 0;
        return &key;
    }

    friend class Window;
    AppConfig config_;
    bool automation_ = false;
    std::optional<support::image::Image> icon_;
    std::unique_ptr<Impl> impl_;
    plugins::Plugins plugins_;
    mutable std::mutex state_mutex_;
    std::map<const void*, std::shared_ptr<void>> state_;
    // Last, so that it ends first: no worker outlives the windows and state its tasks may use.
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace framework
