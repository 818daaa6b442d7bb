#pragma once
// The fixed configuration of an application: its identifier, where its pages live, the policy they run under and
// the list of windows the set-up step creates.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace framework {

// When a window's page is asked for.
enum class PageLoad {
    AtStart,  // as the window is made
    // Once the pages asked for at start have loaded and the program has then been idle a few seconds: the window
    // costs nothing while the program starts, and its first show is as quick as any later one.
    WhenIdle,
    // At the window's first show, so a window that may never be opened costs the web process nothing until then.
    // That show waits for the page to finish loading, so the window never appears empty.
    OnFirstShow,
};

struct WindowConfig {
    std::string label;  // the name pages and emit() use for the window
    std::string title;
    int width = 800;  // logical pixels
    int height = 600;
    bool decorations = true;
    bool resizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    std::string page = "index.html";  // path inside the page bundle
    // A window shown before its page was asked for waits for it as at a first show. Events sent before the page
    // was asked for are not kept: the page reads its state as it loads.
    PageLoad page_load = PageLoad::AtStart;
};

struct AppConfig {
    // Reverse-domain name; the data folder ($XDG_DATA_HOME/<identifier>) is named after it.
    std::string identifier;
    // GResource path under which the page bundle is registered, e.g. "/dev/brimlatch/ui" for
    // "/dev/brimlatch/ui/index.html". Pages are served from there on the scheme below.
    std::string resource_prefix;
    // The Content-Security-Policy header sent with every page file.
    std::string csp;
    std::vector<WindowConfig> windows;
    // The URI scheme of the pages: <scheme>://localhost/<path>.
    std::string scheme = "bl";
    // True: every view after the first shares the first one's web process, which saves the memory of the
    // other processes at the price of one page's long script stalling the others.
    bool shared_web_process = true;
    // False: pages are drawn without GPU compositing. Our pages need none of it, and it saves a third of the web
    // process's memory.
    bool hardware_acceleration = false;
    // GResource path of the PNG picture every window shows as its icon and the main tray icon shows; empty: none.
    std::string icon;
    // Overrides the data folder (tests keep theirs in a temporary folder).
    std::optional<std::filesystem::path> data_dir;
};

}  // namespace framework
