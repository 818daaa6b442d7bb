#pragma once
// The client of the sync service: an HTTP object store with one account per sync group, and the sync code that
// carries an account from one device to another.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bl_sync/error.hpp"
#include "bl_sync/transport.hpp"
#include "support/http.hpp"
#include "support/outcome.hpp"

namespace bl_sync::cloud {

// The credentials of one account. The token is a secret: it never goes into a log line or an error text.
struct Account {
    std::string account;  // 16 lower-case letters and digits
    std::string token;    // 32 lower-case hexadecimal digits

    // "BL1-" and the account id in upper case followed by the token's bytes in base32, in groups of 6.
    std::string sync_code() const;
    // Forgiving about case, spaces, hyphens and a missing "BL1" prefix.
    static Result<Account> from_sync_code(std::string_view text);
};

// BL_SYNC_URL when it is set and not blank, else the service run for this program.
std::string endpoint();

Result<Account> create_account(std::string_view base);
// An account that is already gone counts as deleted.
Result<void> delete_account(std::string_view base, const Account& account);

// The status rule every exchange passes before its operation looks at it: a transport failure is a network
// error; a 2xx reply, a 404 and a 412 come back for the operation to judge; everything else is an error whose
// text is the service's own "error" where it sent one.
Result<support::http::Response> call(support::Outcome<support::http::Response> exchange);

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{60'000};
    // A service that stops sending without closing is given up at this, long before `total`.
    support::http::Request::LowSpeed stall;
};

class CloudTransport final : public transport::BlobTransport {
public:
    CloudTransport(std::string_view base, Account account, Timeouts timeouts = {});

    // The objects URL, "/", and each "/"-separated segment of the key form-encoded.
    std::string object_url(std::string_view key) const;

    Result<bool> put_if_absent(std::string_view key, const transport::Bytes& bytes) override;
    Result<void> put(std::string_view key, const transport::Bytes& bytes) override;
    Result<std::optional<transport::Bytes>> get(std::string_view key) override;
    Result<std::vector<transport::ObjectInfo>> list(std::string_view prefix,
                                                    std::optional<std::string_view> start_after) override;
    Result<void> remove(std::string_view key) override;
    Result<std::optional<std::string>> revision() override;

private:
    Result<support::http::Response> send(
        std::string method, std::string url, std::string body = {}, bool if_none_match = false,
        std::optional<std::size_t> max_body = std::nullopt,
        std::function<support::http::Piece(const support::http::Chunk&)> on_chunk = {});

    std::string base_;
    std::string account_url_;
    std::string objects_url_;
    std::string authorization_;
    Timeouts timeouts_;
    support::http::Client client_;
};

}  // namespace bl_sync::cloud
