#pragma once
// The program's only access to the desktop secret store (the Secret Service on the session bus), where note sync
// keeps its account token and data key. Every answer the store gave, absence included, is remembered for the
// life of the process, so the sync thread's configuration load before each pass costs no bus round trip.
//
// Failures are English texts: a fixed prefix for the step that failed, then the store's own text. The texts
// never hold the value. The store's calls of the whole process run one at a time; a remembered answer is given
// without waiting for them. A call that reaches the store can wait on the user at an unlock prompt, so none is
// made on the main thread.
#include <optional>
#include <string>
#include <string_view>

#include "support/outcome.hpp"

namespace brimlatch_lib::services::secrets {

// The entries that exist. Entries are found again at the next start by the service name and these keys.
inline constexpr std::string_view kToken = "sync-cloud-token";
inline constexpr std::string_view kDek = "sync-dek";
inline constexpr std::string_view kOldBucketSecret = "sync-s3-secret";

// The service name every entry carries: an earlier identifier of the application, which must never change.
inline constexpr std::string_view kServiceName = "com.brimlatch.desktop";

// The value, or none when the store holds no such entry. An entry that exists but stays locked is a failure.
support::Outcome<std::optional<std::string>> get(std::string_view key);
// Whether the store holds the entry only in a locked keyring, so that `get` would wait for the user to unlock
// it. Asked without a prompt; false once an answer for the key is remembered.
support::Outcome<bool> locked(std::string_view key);
// Overwrites an existing entry.
support::Outcome<void> set(std::string_view key, std::string_view value);
// Deleting an entry that does not exist succeeds.
support::Outcome<void> remove(std::string_view key);

}  // namespace brimlatch_lib::services::secrets
