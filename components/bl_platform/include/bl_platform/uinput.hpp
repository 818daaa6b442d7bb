#pragma once
// A virtual keyboard on the kernel's uinput device, for typing the paste chord without a desktop portal, and the
// udev rule that gives the logged-in user access to the device, installed and removed as administrator through
// pkexec.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bl_platform/error.hpp"
#include "support/fd.hpp"

namespace bl_platform::uinput {

inline constexpr std::string_view kDevicePath = "/dev/uinput";
inline constexpr std::string_view kRulePath = "/etc/udev/rules.d/70-brimlatch-uinput.rules";
inline constexpr std::string_view kRuleLine =
    R"(KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput")";

// The folders of the PATH that pkexec gives the program it runs, whatever PATH we have.
inline const std::vector<std::filesystem::path> kPkexecPath = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The key codes the keyboard can type.
inline constexpr std::uint16_t kLeftCtrl = 29;
inline constexpr std::uint16_t kLeftShift = 42;
inline constexpr std::uint16_t kV = 47;
inline constexpr std::uint16_t kInsert = 110;

// The three system calls the keyboard makes, so that a test can stand in for a device this machine may lack.
struct DeviceCalls {
    // Opens the device for writing, non-blocking.
    std::function<support::OsResult<support::Fd>(const std::filesystem::path&)> open;
    std::function<support::OsResult<void>(const support::Fd&, unsigned long request, std::uintptr_t arg)> ioctl;
    std::function<support::OsResult<void>(const support::Fd&, std::span<const char> bytes)> write;
};
// The real ones, from support.
DeviceCalls system_calls();

// One created virtual device; dropping it destroys the device and closes the file.
class VirtualKeyboard {
public:
    static Result<VirtualKeyboard> create(std::shared_ptr<const DeviceCalls> calls);
    static Result<VirtualKeyboard> create();

    VirtualKeyboard(VirtualKeyboard&&) noexcept = default;
    VirtualKeyboard& operator=(VirtualKeyboard&&) noexcept;
    ~VirtualKeyboard();

    // Presses the keys in order and releases them in reverse, 8 ms between steps. The first failed write stops
    // at once, leaving pressed keys down.
    Result<void> chord(std::span<const std::uint16_t> keys);

private:
    VirtualKeyboard(std::shared_ptr<const DeviceCalls> calls, support::Fd fd)
        : calls_(std::move(calls)), fd_(std::move(fd)) {}
    void destroy();

    std::shared_ptr<const DeviceCalls> calls_;
    support::Fd fd_;
};

// The kernel key code of the key that types `keysym` unshifted in the first layout of the X display's keyboard
// map: the virtual keyboard presses places, and the user's layout says what is there (Dvorak has V where QWERTY
// has the full stop). `fallback` without a display or without such a key (a layout of another script).
std::uint16_t key_typing(std::uint32_t keysym, std::uint16_t fallback);

// Whether the device can be opened for writing now.
bool available();
// Whether the rule file exists; its content is not read.
bool rule_installed();
// Whether `pkexec --version` starts and exits with status 0.
bool pkexec_available();

// Runs the shell script as administrator through pkexec.
Result<void> run_privileged(std::string_view script);

// The fixed texts the two privileged operations run.
std::string install_script();
std::string removal_script();

// Installs the rule, then waits about 2 s for the device to become writable. `pkexec_path` is where pkexec will
// look for udevadm.
Result<void> enable(std::span<const std::filesystem::path> pkexec_path = kPkexecPath);
// Removes the rule.
Result<void> disable(std::span<const std::filesystem::path> pkexec_path = kPkexecPath);

}  // namespace bl_platform::uinput
