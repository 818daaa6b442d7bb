#pragma once
// Shared by this component's sources.
#include <expected>

#include "bl_notes/error.hpp"

namespace bl_notes::detail {

// A failure of the core store as this component's failed result.
inline std::unexpected<Error> core(bl_core::Error error) { return std::unexpected(Error::from_core(std::move(error))); }

}  // namespace bl_notes::detail
