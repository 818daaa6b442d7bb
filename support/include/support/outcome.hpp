#pragma once
// The result of work whose failure is only ever shown or logged: the value, or an English text saying what went
// wrong. Where a caller must tell one failure from another, a typed error (a component's Result, OsResult) is used.
#include <expected>
#include <string>

#include "support/os_error.hpp"

namespace support {

template <class T>
using Outcome = std::expected<T, std::string>;

// A system call's failure as the text it is shown or logged with, beside others that are only texts.
inline Outcome<void> as_outcome(const OsResult<void>& done) {
    if (done) return {};
    return std::unexpected(done.error().message());
}

}  // namespace support
