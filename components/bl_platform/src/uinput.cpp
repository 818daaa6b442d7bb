/*
 * Types key chords through a virtual keyboard made with the kernel's uinput device, and manages
 * the udev rule that gives access to it. Creation opens the device, announces the keys and
 * registers the keyboard; chords are then written as events to the same file, which the keyboard
 * object owns until it is destroyed. Device access goes through a shared table of calls, so a
 * caller can supply its own. Setup and removal run shell scripts as root through pkexec, after
 * checking that udevadm can be found.
 */
#include "bl_platform/uinput.hpp"

#include <linux/input-event-codes.h>
#include <linux/uinput.h>

#include <array>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bl_platform/xcb.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_platform::uinput {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The kernel drops events for keys a device has not announced, so a key must be listed here before
// a chord can use it.
constexpr std::uint16_t kKeys[] = {kLeftCtrl, kLeftShift, kV, kInsert};

// The kernel's input_event: a time stamp the kernel fills in itself, then type, code and value.
std::array<char, sizeof(input_event)> event_bytes(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    // Two 8-byte time fields, two 2-byte fields and a 4-byte value make 24 bytes; a platform with
    // another layout stops the build here.
    static_assert(sizeof(input_event) == 24);
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    std::array<char, sizeof(input_event)> out;
    std::memcpy(out.data(), &e, sizeof e);
    return out;
}

bool udevadm_in(std::span<const fs::path> folders) {
    for (const auto& folder : folders) {
        std::error_code ec;
        auto st = fs::status(folder / "udevadm", ec);
        // A missing folder or unreadable entry just moves the search on. Any one of the three
        // execute bits is enough.
        if (!ec && fs::is_regular_file(st) &&
            (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
                fs::perms::none)
            return true;
    }
    return false;
}

}  // namespace

DeviceCalls system_calls() {
    return {
        [](const fs::path& path) { return support::open_write(path, true); },
        [](const support::Fd& fd, unsigned long request, std::uintptr_t arg) {
            return support::io_control(fd, request, arg);
        },
        [](const support::Fd& fd, std::span<const char> bytes) { return support::write_all(fd, bytes); },
    };
}

Result<VirtualKeyboard> VirtualKeyboard::create() {
    return create(std::make_shared<const DeviceCalls>(system_calls()));
}

Result<VirtualKeyboard> VirtualKeyboard::create(std::shared_ptr<const DeviceCalls> calls) {
    auto opened = calls->open(fs::path(kDevicePath));
    if (!opened)
        return std::unexpected(Error{Error::Kind::Uinput, fmt::format("cannot open {}: {}; one-time setup needed",
                                                                      kDevicePath, opened.error().text())});
    // The file closes with `fd` on every failure below.
    support::Fd fd = std::move(*opened);
    // Runs one set-up request and puts its name into the error text, so that a failure tells which
    // request was rejected.
    auto step = [&](std::string_view name, unsigned long request, std::uintptr_t arg) -> Result<void> {
        auto done = calls->ioctl(fd, request, arg);
        if (!done)
            return std::unexpected(Error{Error::Kind::Uinput, fmt::format("uinput {}: {}", name, done.error().text())});
        return {};
    };
    // The event type, the keys and the identity all have to be set before UI_DEV_CREATE, which
    // fixes them for the life of the device.
    if (auto r = step("set evbit", UI_SET_EVBIT, EV_KEY); !r) return std::unexpected(r.error());
    for (auto key : kKeys)
        if (auto r = step("set keybit", UI_SET_KEYBIT, key); !r) return std::unexpected(r.error());
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x424C;
    setup.id.product = 1;
    setup.id.version = 1;
    // The structure starts zeroed and the copy stops one byte short of the field, so the name
    // always ends in a null.
    std::strncpy(setup.name, "Brimlatch virtual keyboard", UINPUT_MAX_NAME_SIZE - 1);
    setup.ff_effects_max = 0;
    if (auto r = step("setup", UI_DEV_SETUP, reinterpret_cast<std::uintptr_t>(&setup)); !r)
        return std::unexpected(r.error());
    if (auto r = step("create", UI_DEV_CREATE, 0); !r) return std::unexpected(r.error());
    // The desktop needs a moment to notice the new keyboard before it listens to its keys.
    std::this_thread::sleep_for(200ms);
    return VirtualKeyboard(std::move(calls), std::move(fd));
}

VirtualKeyboard& VirtualKeyboard::operator=(VirtualKeyboard&& other) noexcept {
    if (this != &other) {
        // Our own keyboard has to go while its file and calls are still here; the self-assignment
        // check keeps it from destroying itself.
        destroy();
        calls_ = std::move(other.calls_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

VirtualKeyboard::~VirtualKeyboard() { destroy(); }

void VirtualKeyboard::destroy() {
    // Without an open file there is no device to remove, and calls_ is not touched, which matters
    // once it has been moved away.
    if (!fd_.valid()) return;
    (void)calls_->ioctl(fd_, UI_DEV_DESTROY, 0);
    fd_.reset();
}

// Presses the keys in order and releases them in reverse, so modifiers enclose the key: Ctrl and V
// give Ctrl down, V down, V up, Ctrl up. The first failed write ends the chord with an error.
Result<void> VirtualKeyboard::chord(std::span<const std::uint16_t> keys) {
    auto send = [&](std::uint16_t key, std::int32_t value) -> Result<void> {
        // Readers act on a key change once SYN_REPORT closes the group, so each press and release
        // gets its own.
        for (auto event : {event_bytes(EV_KEY, key, value), event_bytes(EV_SYN, SYN_REPORT, 0)}) {
            auto written = calls_->write(fd_, event);
            if (!written)
                return std::unexpected(
                    Error{Error::Kind::Uinput, fmt::format("uinput write: {}", written.error().text())});
        }
        // The pause follows every press and release, so a two-key chord takes at least 32 ms.
        std::this_thread::sleep_for(8ms);
        return {};
    };
    for (auto key : keys)
        if (auto r = send(key, 1); !r) return r;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        if (auto r = send(*it, 0); !r) return r;
    return {};
}

// Finds the kernel key code whose first, unshifted symbol is `keysym` in the X keyboard map.
// Symbols on other levels are not looked at, and the lowest matching key code wins. Without an X
// connection, a map or a match the result is `fallback`.
std::uint16_t key_typing(std::uint32_t keysym, std::uint16_t fallback) {
    auto c = xcb::Connection::open();
    if (!c) return fallback;
    const xcb_setup_t* setup = xcb_get_setup(c->get());
    const xcb_keycode_t first = setup->min_keycode;
    // Both ends are included: key codes 8 to 255 make 248 rows of per_key symbols each. Row 47 is
    // then X key code 55, which is kernel code 47.
    const int count = setup->max_keycode - first + 1;
    xcb_generic_error_t* error = nullptr;
    auto map = xcb::take_reply(
        *c, xcb_get_keyboard_mapping_reply(c->get(), xcb_get_keyboard_mapping(c->get(), first, count), &error), error,
        "GetKeyboardMapping");
    if (!map) return fallback;
    const int per_key = (*map)->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map->get());
    // X numbers the keys 8 above the kernel.
    for (int i = 0; per_key > 0 && i < count; ++i)
        if (syms[i * per_key] == keysym && first + i >= 8) return static_cast<std::uint16_t>(first + i - 8);
    return fallback;
}

// Tests access by really opening the device for writing; the file is closed again at once.
bool available() { return support::open_write(fs::path(kDevicePath)).has_value(); }

bool rule_installed() {
    std::error_code ec;
    auto st = fs::status(fs::path(kRulePath), ec);
    return !ec && fs::exists(st);
}

bool pkexec_available() {
    support::process::Options o;
    o.program = "pkexec";
    o.args = {"--version"};
    auto ran = support::process::capture(std::move(o));
    return ran && ran->exit.success();
}

Result<void> run_privileged(std::string_view script) {
    support::process::Options o;
    o.program = "pkexec";
    o.args = {"/bin/sh", "-c", std::string(script)};
    // A person answers the administrator prompt; one left unanswered ends the setup after a while.
    auto ran = support::process::capture(std::move(o), std::chrono::minutes(10));
    if (!ran)
        return std::unexpected(
            Error{Error::Kind::Uinput, fmt::format("could not start pkexec: {}", ran.error().text())});
    // This comes before the exit status, which says nothing useful about a run that was cut short.
    if (ran->cut != support::process::Captured::Cut::No)
        return std::unexpected(Error{Error::Kind::Uinput, "the administrator prompt was not answered in time"});
    if (ran->exit.success()) return {};
    // pkexec exits with 126 when the dialog is dismissed and 127 when authorization fails. A
    // process ended by a signal has no exit code to compare.
    if (!ran->exit.signaled && (ran->exit.code == 126 || ran->exit.code == 127))
        return std::unexpected(Error{Error::Kind::Uinput, "administrator password was not provided"});
    auto err = support::utf8::repair(ran->err);
    return std::unexpected(
        Error{Error::Kind::Uinput, fmt::format("setup failed: {}", support::utf8::bounded(support::text::trim(err)))});
}

// `set -e` stops at the first failing command, so its status reaches the caller. Reloading alone
// leaves the existing device as it is; the triggered change event applies the rule to it, and
// `settle` waits for that. The rule stands in single quotes and must not contain one.
std::string install_script() {
    return fmt::format(
        "set -e; printf '%s\\n' '{}' > {}; udevadm control --reload-rules; udevadm trigger --action=change "
        "--sysname-match=uinput; udevadm settle",
        kRuleLine, kRulePath);
}

// Deleting the rule does not take back access already granted, so `setfacl -b` also strips the
// access list from the device.
std::string removal_script() {
    return fmt::format("rm -f {}; udevadm control --reload-rules; setfacl -b {} 2>/dev/null || true; udevadm settle",
                       kRulePath, kDevicePath);
}

// A missing udevadm would make the shell exit 127, which reads like a dismissed password dialog; it is looked
// for first so that the user hears what is really wrong.
Result<void> enable(std::span<const fs::path> pkexec_path) {
    if (!udevadm_in(pkexec_path)) return std::unexpected(Error{Error::Kind::Uinput, "setup failed: udevadm not found"});
    if (auto ran = run_privileged(install_script()); !ran) return ran;
    // Access may appear shortly after the script ends, so it is tried for about two seconds, 20
    // times 100 ms.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (available()) return {};
        std::this_thread::sleep_for(100ms);
    }
    return std::unexpected(
        Error{Error::Kind::Uinput, "rule installed, but access was not granted; try logging out and back in"});
}

Result<void> disable(std::span<const fs::path> pkexec_path) {
    if (!udevadm_in(pkexec_path)) return std::unexpected(Error{Error::Kind::Uinput, "setup failed: udevadm not found"});
    return run_privileged(removal_script());
}

}  // namespace bl_platform::uinput
