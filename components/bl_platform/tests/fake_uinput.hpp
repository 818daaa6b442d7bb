#pragma once
// A stand-in for the uinput device behind the keyboard's three system calls: it records every call with its time
// and fails the ones a test names. The file it opens is /dev/null, so the descriptor is a real one to close.
#include <linux/input-event-codes.h>
#include <linux/uinput.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bl_platform/uinput.hpp"

namespace test_uinput {

class FakeDevice : public std::enable_shared_from_this<FakeDevice> {
public:
    struct Write {
        std::uint16_t type, code;
        std::int32_t value;
        std::chrono::steady_clock::time_point at;
    };

    // Fails the open with this error number when not 0.
    int fail_open = 0;
    // Fails the ioctl of this name ("set keybit 47", "setup", ...) with EINVAL.
    std::string fail_ioctl;
    // Fails the write with this 1-based number with EIO, once.
    std::size_t fail_write_at = 0;

    std::vector<std::string> opened;
    uinput_setup setup{};
    std::vector<Write> writes;

    std::shared_ptr<const bl_platform::uinput::DeviceCalls> calls() {
        auto self = shared_from_this();
        bl_platform::uinput::DeviceCalls c;
        c.open = [self](const std::filesystem::path& path) -> support::OsResult<support::Fd> {
            std::lock_guard lock(self->mutex_);
            self->opened.push_back(path.string());
            if (self->fail_open != 0) return std::unexpected(support::OsError{"open", self->fail_open});
            return support::open_write("/dev/null");
        };
        c.ioctl = [self](const support::Fd&, unsigned long request, std::uintptr_t arg) -> support::OsResult<void> {
            std::lock_guard lock(self->mutex_);
            std::string name = request == UI_SET_EVBIT     ? fmt::format("set evbit {}", arg)
                               : request == UI_SET_KEYBIT  ? fmt::format("set keybit {}", arg)
                               : request == UI_DEV_SETUP   ? "setup"
                               : request == UI_DEV_CREATE  ? "create"
                               : request == UI_DEV_DESTROY ? "destroy"
                                                           : fmt::format("ioctl {}", request);
            if (request == UI_DEV_SETUP)
                std::memcpy(&self->setup, reinterpret_cast<const void*>(arg), sizeof self->setup);
            self->ioctls_.push_back(name);
            if (name == self->fail_ioctl) return std::unexpected(support::OsError{"ioctl", EINVAL});
            return {};
        };
        c.write = [self](const support::Fd&, std::span<const char> bytes) -> support::OsResult<void> {
            std::lock_guard lock(self->mutex_);
            if (++self->write_count_ == self->fail_write_at) return std::unexpected(support::OsError{"write", EIO});
            input_event e{};
            if (bytes.size() != sizeof e) return std::unexpected(support::OsError{"write", EINVAL});
            std::memcpy(&e, bytes.data(), sizeof e);
            self->writes.push_back({e.type, e.code, e.value, std::chrono::steady_clock::now()});
            return {};
        };
        return std::make_shared<const bl_platform::uinput::DeviceCalls>(std::move(c));
    }

    std::vector<std::string> ioctls() {
        std::lock_guard lock(mutex_);
        return ioctls_;
    }

    // The written events as "type:code:value", blank between them.
    std::string events() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& w : writes) out += fmt::format("{}{}:{}:{}", out.empty() ? "" : " ", w.type, w.code, w.value);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ioctls_;
    std::size_t write_count_ = 0;
};

}  // namespace test_uinput
