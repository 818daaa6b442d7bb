#pragma once
// The seams of the desktop services the application plugs into the framework. The framework only holds them; the
// application fills each with an implementation of its own and reaches it through App::plugins().
// Errors are the implementation's own English texts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os_error.hpp"
#include "support/outcome.hpp"

namespace framework::plugins {

// An entry of a tray menu: a separator, a plain or check item, or a submenu.
struct MenuItem {
    std::string id;  // handed to the menu callback when activated
    std::string text;
    bool enabled = true;
    bool separator = false;
    std::optional<bool> checked;    // set: a check item
    std::vector<MenuItem> submenu;  // not empty: a submenu; id is then unused
};

inline MenuItem menu_item(std::string id, std::string text, bool enabled = true) {
    MenuItem item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.enabled = enabled;
    return item;
}

inline MenuItem menu_separator() {
    MenuItem item;
    item.separator = true;
    return item;
}

// Every call may come from any thread and returns at once: the work is carried to the main thread, in the order
// of the calls. The errors returned are those that can be known without the main thread.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual support::Outcome<void> set_menu(std::vector<MenuItem> items) = 0;
    // Sets the mark of the current menu's check item with that id without reporting it to the menu callback:
    // only the user's own clicks reach it.
    virtual support::Outcome<void> set_checked(std::string id, bool checked) = 0;
    // Changes the text of the current menu's item with that id in place, so a menu the user holds open stays
    // open while its figures move.
    virtual support::Outcome<void> set_text(std::string id, std::string text) = 0;
    // Straight RGBA pixels, row after row. The picture goes to a file the panel reads, so a failure carries the
    // system's code (a full disk tells itself apart); pixels that do not make the picture fail with EINVAL.
    virtual support::OsResult<void> set_icon(int width, int height, std::vector<std::uint8_t> rgba) = 0;
    // The short text some panels show beside the icon.
    virtual support::Outcome<void> set_title(std::string title) = 0;
    virtual support::Outcome<void> set_tooltip(std::string tooltip) = 0;
    virtual support::Outcome<void> set_visible(bool visible) = 0;
    // The changes `changes` asks for reach the main thread in one turn of its loop rather than one each: a
    // refresh that sets several texts wakes it once.
    virtual void together(const std::function<void()>& changes) { changes(); }
};

// The icons are kept in a registry answered on the caller's side, so a service thread can find, change or remove
// an icon without waiting for the main loop. An icon whose build fails later on the main thread leaves the
// registry there, so the next look-up finds none and the caller builds it again.
class Tray {
public:
    // Whether a panel shows the icons: unknown until the first icon has asked the desktop, then whether a
    // status-notifier host is there (none without the indicator library or a session bus).
    enum class Host { Unknown, Present, Absent };

    virtual ~Tray() = default;
    virtual Host host() const = 0;
    // Runs `known` on the main thread once the answer is in: at once when it is already, else when it comes.
    virtual void when_host_known(std::function<void(Host)> known) = 0;
    // A new icon in the panel; on_menu runs on the main thread with the id of the activated item. Fails when the
    // tray cannot be reached at all, or when an icon with that id exists.
    virtual support::Outcome<std::shared_ptr<TrayIcon>> add_icon(std::string id,
                                                                 std::function<void(std::string)> on_menu) = 0;
    // The icon with that id, or none.
    virtual std::shared_ptr<TrayIcon> icon(std::string_view id) = 0;
    // Takes the icon out of the panel; later calls on its handle do nothing. Fails when there is no such icon.
    virtual support::Outcome<void> remove_icon(std::string_view id) = 0;
    // The direction the panel is asked to draw the menus of every icon in, those added later too: right to left for
    // a language written so. Left to right until set.
    virtual void set_right_to_left(bool right_to_left) = 0;
};

// Catches a second start of the program and hands its full argument list and working folder to the running one.
class SingleInstance {
public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;
    enum class Role {
        First,      // this process is the instance; later starts reach on_second_start on the main thread
        Forwarded,  // another process is the instance and has taken this start's words; this one ends
    };
    virtual ~SingleInstance() = default;
    // args: this process's full argument list, the program name first.
    virtual support::Outcome<Role> start(std::vector<std::string> args, std::string cwd, Callback on_second_start) = 0;
    // The instance gives up its part before it ends: a later start no longer reaches it. Any thread.
    virtual void release() = 0;
};

// Start at login with the launch arguments the implementation was built with.
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual support::Outcome<bool> is_enabled() = 0;
    virtual support::Outcome<void> enable() = 0;
    virtual support::Outcome<void> disable() = 0;
};

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // Shows the dialog and returns at once; done gets the chosen folder, or none when the user cancelled.
    virtual void pick_folder(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    virtual support::Outcome<void> open_url(std::string_view url) = 0;
};

enum class ShortcutState { Pressed, Released };

// Key combinations for the whole desktop, written as modifier words (Super, Ctrl, Alt, Shift) and a key
// (A-Z, 0-9, F1-F24, SPACE) joined by "+", such as Super+Alt+N.
class GlobalShortcuts {
public:
    using Handler = std::function<void(ShortcutState)>;
    virtual ~GlobalShortcuts() = default;
    // on_event runs on the main thread when the combination is pressed and when it is released; holding the keys
    // down is one press. Fails when the text cannot be read or the combination cannot be taken.
    virtual support::Outcome<void> register_shortcut(std::string accelerator, Handler on_event) = 0;
    virtual support::Outcome<void> unregister_all() = 0;
    virtual bool is_registered(std::string_view accelerator) const = 0;
};

// A newer release that a check found: what the manifest says of it and of this platform's package, with the whole
// manifest as it was received, for the keys the framework does not read itself.
struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;        // of this platform's package
    std::string signature;  // Base64 of the package's minisign signature file
    std::string manifest;   // the JSON text as received
};

// A failed check. The manifest's lack of a package for this platform is told apart by its kind: it is no failure of
// the release channel, only a release this machine cannot take.
struct CheckError {
    enum class Kind {
        Failed,
        PlatformNotFound,           // the one platform key this program reads is missing
        FallbackPlatformsNotFound,  // none of the keys tried, the package kind's own first, is there
    };
    Kind kind = Kind::Failed;
    std::string message;
};

// Signed self-update against the endpoints and public key the implementation was built with.
class Updater {
public:
    // The length of one received chunk of the package, and the size the server announced (none without one).
    using Chunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
    using Finished = std::function<void()>;
    virtual ~Updater() = default;
    // A newer release than the running one, or none.
    virtual std::expected<std::optional<Update>, CheckError> check() = 0;
    // Downloads the package into memory, reporting every chunk and then the end of the download once, checks its
    // signature against the configured key and installs it in place of the running program.
    virtual support::Outcome<void> download_and_install(const Update& update, Chunk on_chunk, Finished on_finished) = 0;
    // Starts the installed program in place of this process with this process's own arguments; returns only when
    // that failed.
    virtual support::Outcome<void> restart() = 0;
};

// Obtains an updater from the application's configuration; fails when that configuration cannot serve.
using UpdaterSource = std::function<support::Outcome<std::shared_ptr<Updater>>()>;

struct Plugins {
    std::shared_ptr<Tray> tray;
    std::shared_ptr<SingleInstance> single_instance;
    std::shared_ptr<Autostart> autostart;
    std::shared_ptr<FolderPicker> folder_picker;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<GlobalShortcuts> global_shortcuts;
    UpdaterSource updater;
};

}  // namespace framework::plugins
