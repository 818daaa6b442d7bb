#pragma once
// A component that owns tables gives the core store its id and its ordered schema steps.
#include <cstdint>
#include <span>
#include <string_view>

namespace bl_core {

struct Migration {
    std::uint32_t version;  // 1 for a module's first step
    std::string_view sql;   // one or more statements, run as one batch
};

class Module {
public:
    virtual ~Module() = default;
    virtual std::string_view id() const = 0;
    virtual std::span<const Migration> migrations() const = 0;  // ascending versions
};

}  // namespace bl_core
