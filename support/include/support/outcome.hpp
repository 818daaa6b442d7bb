#pragma once
// The result of work whose failure is only ever shown or logged: the value, or an English text saying what went
// wrong. Where a caller must tell one failure from another, a typed error (a component's Result, OsResult) is used.
#include <expected>
#include <string>

namespace support {

template <class T> using Outcome = std::expected<T, std::string>;

}  // namespace support
