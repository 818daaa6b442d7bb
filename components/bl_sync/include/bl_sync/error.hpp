#pragma once
// The error of the whole sync component, with the texts the user sees.
#include <expected>
#include <optional>
#include <string>

#include "bl_core/error.hpp"

namespace bl_sync {

struct Error {
    enum class Kind {
        Network,             // no connection, time-out, 429 and server errors: worth another try later
        Auth,                // the service refused the credentials, or the account is gone
        Storage,             // every other unexpected reply, a corrupt keyring
        Crypto,              // key derivation, wrapping, sealing, opening
        WrongSecret,         // neither the passphrase nor the recovery key opens the keyring
        AlreadyInitialized,  // a keyring exists where a new one was to be made
        NotInitialized,      // no keyring where one was to be opened
        Invalid,             // bad input from the user
        Core,                // the core store's error, unchanged
        Notes,               // the notes error's text, unchanged
        Db,                  // SQL run by this component
        Json,                // records that do not encode or decode
        Superseded,          // the sync setup was reset while the pass ran: it stopped before its next write
        Thread,              // the system refused a helper thread of the pass: worth another try later
    };

    Kind kind;
    std::string detail;                  // the text the variant carries
    std::optional<bl_core::Error> core;  // Core only
    long status = 0;                     // the HTTP status of a refused reply; 0 for every other failure

    static Error network(std::string text, long status = 0) { return {Kind::Network, std::move(text), {}, status}; }
    static Error auth(std::string text, long status = 0) { return {Kind::Auth, std::move(text), {}, status}; }
    static Error storage(std::string text, long status = 0) { return {Kind::Storage, std::move(text), {}, status}; }
    static Error crypto(std::string text) { return {Kind::Crypto, std::move(text), {}}; }
    static Error wrong_secret() { return {Kind::WrongSecret, {}, {}}; }
    static Error already_initialized() { return {Kind::AlreadyInitialized, {}, {}}; }
    static Error not_initialized() { return {Kind::NotInitialized, {}, {}}; }
    static Error invalid(std::string text) { return {Kind::Invalid, std::move(text), {}}; }
    static Error from_core(bl_core::Error error) { return {Kind::Core, {}, std::move(error)}; }
    static Error notes(std::string text) { return {Kind::Notes, std::move(text), {}}; }
    static Error db(std::string text) { return {Kind::Db, std::move(text), {}}; }
    static Error json(std::string text) { return {Kind::Json, std::move(text), {}}; }
    static Error superseded() { return {Kind::Superseded, {}, {}}; }
    static Error thread(std::string text) { return {Kind::Thread, std::move(text), {}}; }

    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace bl_sync
