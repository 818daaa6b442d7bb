#pragma once
// Hybrid logical clock stamps. Their text form sorts like the stamps, so versions are compared as text only.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "bl_core/clock.hpp"
#include "bl_core/error.hpp"

namespace bl_core::hlc {

struct Hlc {
    std::uint64_t wall = 0;     // Unix milliseconds
    std::uint32_t counter = 0;  // orders stamps of one wall time
    std::string node;           // the device id of the maker

    // 13-digit wall, "-", 6-digit counter, "-", node: 0000000000001-000007-abc.
    std::string text() const;
    static Result<Hlc> parse(std::string_view text);

    bool operator==(const Hlc&) const = default;
};

class Clock {
public:
    using TimeSource = std::function<std::int64_t()>;  // Unix milliseconds
    explicit Clock(std::string node, TimeSource time_source = now_ms)
        : node_(std::move(node)), time_source_(std::move(time_source)) {}

    const std::string& node() const { return node_; }
    Hlc now();
    void observe(const Hlc& remote);

private:
    std::string node_;
    TimeSource time_source_;
    std::mutex mutex_;
    std::uint64_t last_wall_ = 0;
    std::uint32_t last_counter_ = 0;
};

}  // namespace bl_core::hlc
