/*
 * Turns a failure into one line of text chosen by its kind. Some kinds put a label before the
 * detail, some return the detail as it stands, and those that describe the secret or the state of
 * the setup use fixed wording and drop the detail.
 */
#include "bl_sync/error.hpp"

#include <fmt/format.h>

namespace bl_sync {

std::string Error::message() const {
    switch (kind) {
        case Kind::Network: return fmt::format("network error: {}", detail);
        case Kind::Auth: return fmt::format("storage rejected the credentials: {}", detail);
        case Kind::Storage: return fmt::format("storage error: {}", detail);
        case Kind::Crypto: return detail;
        case Kind::WrongSecret: return "wrong passphrase or recovery key";
        case Kind::AlreadyInitialized:
            return "sync is already set up at this location; unlock it with your passphrase instead";
        case Kind::NotInitialized: return "sync has not been set up at this location yet";
        case Kind::Invalid: return detail;
        // With no core error attached the message is empty.
        case Kind::Core: return core ? core->message() : std::string();
        case Kind::Notes: return detail;
        case Kind::Db: return fmt::format("database error: {}", detail);
        case Kind::Json: return fmt::format("json error: {}", detail);
        case Kind::Superseded: return "the sync setup changed during the pass";
        case Kind::Thread: return fmt::format("the sync pass could not start a thread: {}", detail);
    }
    // Reached only when the kind matches no case above.
    return {};
}

}  // namespace bl_sync
