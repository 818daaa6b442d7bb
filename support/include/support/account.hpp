#pragma once
// The system's account database, read in a way that several threads may share.
#include <optional>
#include <string>

namespace support::account {

// The login shell of the real user's entry; none when there is no entry or it names no shell.
std::optional<std::string> login_shell();

}  // namespace support::account
