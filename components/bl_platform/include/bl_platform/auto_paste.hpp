#pragma once
// Typing the paste chord into the focused window, by one of two roads: a uinput virtual keyboard, or a
// RemoteDesktop portal session on the session bus, kept open for reuse until it idles or fails.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "bl_platform/error.hpp"
#include "bl_platform/uinput.hpp"
#include "support/glib.hpp"

namespace bl_platform::paste {

enum class PasteMethod { Auto, Uinput, Portal };


using Clock = std::chrono::steady_clock;

// One open portal session.
struct Active {
    support::GObjectPtr<GDBusConnection> proxy;  // the bus the portal's RemoteDesktop interface was reached on
    std::string session;                         // the session object's path
    Clock::time_point last_used;
};

class AutoPaster {
public:
    // `monotonic` tells the idle close what time it is; `keyboard` are the virtual keyboard's system calls;
    // `patience` is how long a portal request may go unanswered (the user may take a while over its dialog).
    explicit AutoPaster(std::function<Clock::time_point()> monotonic = Clock::now,
                        std::shared_ptr<const uinput::DeviceCalls> keyboard = nullptr,
                        Clock::duration patience = std::chrono::seconds(120));
    AutoPaster(const AutoPaster&) = delete;
    AutoPaster& operator=(const AutoPaster&) = delete;

    // The road a paste takes now: auto is the keyboard when the device opens for writing, else the portal.
    PasteMethod resolve(PasteMethod method) const;
    // Types Ctrl+V when `ctrl_v`, else Shift+Insert; gives the portal's new restore token when this paste opened
    // a session and the portal sent one.
    Result<std::optional<std::string>> paste(PasteMethod method, bool ctrl_v, std::optional<std::string> token);
    Result<void> paste_uinput(bool ctrl_v);
    Result<std::optional<std::string>> paste_portal(bool ctrl_v, std::optional<std::string> token);
    // Closes the portal session, if any, once no paste uses it.
    void close_portal();
    // Closes the portal session when its last use lies at least `idle` in the past.
    void close_if_idle(Clock::duration idle);
    // Whether a portal session is open, waiting for a paste under way.
    bool has_session();

private:
    struct Opened {
        Active active;
        std::optional<std::string> token;
    };
    Result<Opened> open(const std::optional<std::string>& token);
    Result<void> press(const Active& active, bool ctrl_v);

    std::function<Clock::time_point()> monotonic_;
    std::shared_ptr<const uinput::DeviceCalls> calls_;
    Clock::duration patience_;
    // Held for the whole of a portal paste, an opening and a close, so at most one of them runs at a time.
    std::mutex active_mutex_;
    std::optional<Active> active_;
    std::mutex keyboard_mutex_;
    std::optional<uinput::VirtualKeyboard> keyboard_;
};

// Whether the session bus has a desktop portal that offers the remote keyboard. Asks the portal itself, which
// starts one that is only installed, so it may take a moment: not for the window's thread.
bool portal_available();

}  // namespace bl_platform::paste
