/*
 * Talks HTTP to the sync service: makes and deletes accounts, turns an account's credentials into
 * a code and back, and stores, fetches, lists and deletes objects for the engine. Each request
 * passes through exchange, which checks the base address, sets the time limits and gives the
 * outcome to call. That function sorts refused replies into error kinds but lets 404 and 412
 * through, so the method that asked must give those two their meaning. A listing is parsed while
 * it arrives, so list weighs the outcome of the transfer against that of the parser.
 * CloudTransport builds its URLs and authorization header once and shares one client among its
 * requests.
 */
#include "bl_sync/cloud.hpp"

#include "fields.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <glib.h>

#include "support/codec.hpp"
#include "support/json_sax.hpp"
#include "support/utf8.hpp"

namespace bl_sync::cloud {

namespace {

namespace json = support::json;
using json::Json;
using support::http::Request;
using support::http::Response;

constexpr std::string_view default_endpoint = "https://sync.brimlatch.app";

// Bounds on what the service may send back. Objects are sealed note logs, snapshots of every note and pictures
// (at most 8 MiB); JSON replies are listings and account records.
constexpr std::size_t max_object = 256u << 20;
// What CloudTransport::send falls back on when its caller names no limit; get is the one that asks
// for max_object instead.
constexpr std::size_t max_json = 64u << 20;

std::string without_trailing_slashes(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

bool is_loopback(std::string_view host) {
    // The IPv6 address is compared with its brackets on, so the host has to be passed in that
    // form.
    if (host == "localhost" || host == "[::1]") return true;
    // A dotted IPv4 address in 127.0.0.0/8; anything else that merely starts with "127." is a name.
    int parts = 0;
    bool first_is_127 = false;
    while (!host.empty()) {
        auto dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        // The digit test keeps out signs and spaces, which atoi would accept, and the limit of
        // three characters keeps the number far from overflowing an int.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        int value = std::atoi(std::string(part).c_str());
        if (value > 255) return false;
        if (parts == 0) first_is_127 = value == 127;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
        // A dot with nothing after it, as in "127.0.0.1.", is refused here; otherwise the loop
        // would end with four good parts and accept it.
        if (host.empty()) return false;
    }
    // An empty host never enters the loop and fails here with no parts; "127.0.0.1.5" fails with
    // five.
    return parts == 4 && first_is_127;
}

// The bearer token must never travel in clear, so plain http is only for a service on this computer (tests and
// development set BL_SYNC_URL to one).
Result<void> check_base(std::string_view base) {
    auto parts = support::http::parse_url(base);
    if (parts && (parts->scheme == "https" || (parts->scheme == "http" && is_loopback(parts->host)))) return {};
    return std::unexpected(Error::invalid(
        "the sync service must be reached over https; plain http is allowed only for a loopback address"));
}

// The address is checked before anything is sent, on each request, so no caller has to remember
// it. The limits in `timeouts` replace whatever the request held.
Result<Response> exchange(support::http::Client& client, std::string_view base, Request request, Timeouts timeouts) {
    if (auto ok = check_base(base); !ok) return std::unexpected(ok.error());
    request.connect_timeout = timeouts.connect;
    request.timeout = timeouts.total;
    request.low_speed = timeouts.stall;
    // libcurl labels a body as a form unless told otherwise, and a service or proxy that parses forms would
    // mangle sealed bytes.
    if (request.method == "PUT" || request.method == "POST")
        request.headers.push_back({"content-type", "application/octet-stream"});
    return call(client.send(request));
}

// Prefers the string under "error" in a JSON reply. A body that is no JSON, such as a proxy's HTML
// page, or one without such a string gives the status instead, for example "HTTP 502".
std::string error_text(const Response& response) {
    auto body = json::parse(response.body);
    if (body) {
        auto field = json::field(*body, "error");
        if (field) {
            auto text = json::read_string(**field);
            // The service's own words go into the status, the log and the pages: a line of them, not megabytes.
            if (text) return support::utf8::bounded(*text);
        }
    }
    return fmt::format("HTTP {}", response.status);
}

// For a reply that was accepted by its status but cannot be read. The kind is Storage, not
// Network, since the connection worked and the content was at fault.
Error bad_response(const std::string& reader_text) {
    return Error::storage(fmt::format("bad response from the sync server: {}", reader_text));
}

// The length is exact, so an empty text fails for any length above zero.
bool all_of_length(std::string_view text, std::size_t length, std::string_view allowed) {
    return text.size() == length && text.find_first_not_of(allowed) == std::string_view::npos;
}

// The id goes into every request path and the token into a header, so anything but the forms the service
// hands out (a "/" that would change the path, a line break that would add a header) is refused. The token's
// text is never part of the error.
support::Outcome<Account> read_account(const std::string& body) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(doc.error());
    auto account = detail::string_field(*doc, "account");
    if (!account) return std::unexpected(account.error());
    auto token = detail::string_field(*doc, "token");
    if (!token) return std::unexpected(token.error());
    // sync_code puts the id in front of the token with nothing between them, and from_sync_code
    // cuts after 16 characters, so this length is part of the code's format.
    if (!all_of_length(*account, 16, "abcdefghijklmnopqrstuvwxyz0123456789"))
        return std::unexpected(std::string("the account id is not 16 lower-case letters and digits"));
    // 32 hexadecimal digits are the 16 bytes that from_sync_code demands of a token.
    if (!all_of_length(*token, 32, "0123456789abcdef"))
        return std::unexpected(std::string("the token is not 32 lower-case hexadecimal digits"));
    return Account{std::move(*account), std::move(*token)};
}

// Reads a listing's objects one at a time, keeping of each only its "key" and "uploaded" values, so a long listing
// never stands in memory as a document beside the list made of it. What it finds wrong is what reading the whole
// document field by field finds first; a syntax error anywhere comes before that.
class ListingReader final : public json::Sax {
public:
    // Call it once, after the parse has succeeded: it moves the list or the error out. The order
    // of the tests goes from the outside in: the document's type, a missing "objects", its type,
    // then the first bad item.
    support::Outcome<std::vector<transport::ObjectInfo>> result() && {
        if (wrong_) return std::unexpected(std::move(*wrong_));
        if (!objects_seen_) return std::unexpected(std::string("missing field `objects`"));
        if (objects_wrong_) return std::unexpected(std::move(*objects_wrong_));
        if (item_wrong_) return std::unexpected(std::move(*item_wrong_));
        return std::move(out_);
    }

    // The handlers return true even for a value of the wrong type. Reading on lets a syntax error
    // further down be reported first, and lets a later "objects" replace a bad one.
    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    bool string(string_t& v) override { return scalar(Json(v)); }
    bool binary(binary_t& v) override { return scalar(Json(v)); }
    bool key(string_t& k) override {
        // Inside an item the key chooses where the next value goes, and null drops the value. A
        // repeated "key" or "uploaded" overwrites the slot, so the last one counts. Keys nested
        // deeper match neither branch and are ignored.
        if (depth_ == 1) key_ = k;
        else if (in_item()) field_ = k == "key" ? &key_value_ : k == "uploaded" ? &uploaded_value_ : nullptr;
        return true;
    }
    bool start_object(std::size_t) override { return begin(Json::value_t::object); }
    bool start_array(std::size_t) override { return begin(Json::value_t::array); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

private:
    // Containers open: 1 inside the document's object, 2 inside its "objects" array, 3 inside one of its objects.
    bool in_objects() const { return objects_open_ && depth_ == 2; }
    // Depth alone is not enough: an object in an array under some other key also reaches depth 3,
    // but begin sets item_open_ only within "objects".
    bool in_item() const { return item_open_ && depth_ == 3; }

    // Sorts a plain value by where it stands. Whatever matches no branch, such as a value under an
    // unknown key, is dropped.
    bool scalar(Json value) {
        if (depth_ == 0) wrong_ = fmt::format("invalid type: expected an object, found {}", value.type_name());
        else if (depth_ == 1 && key_ == "objects") objects_found(value.type_name());
        else if (in_objects()) take(value);
        else if (in_item() && field_) *field_ = std::move(value);
        return true;
    }

    // Runs before the depth goes up, so the tests see the depth of the surrounding container. For
    // {"objects":[{"key":"a"}]} the outer object arrives at depth 0, the array at 1 and opens the
    // list, and the inner object at 2 and opens an item.
    bool begin(Json::value_t type) {
        if (depth_ == 0 && type != Json::value_t::object) {
            wrong_ = "invalid type: expected an object, found array";
        } else if (depth_ == 1 && key_ == "objects") {
            objects_found(type == Json::value_t::array ? nullptr : "object");
            objects_open_ = type == Json::value_t::array;
        } else if (in_objects()) {
            if (type == Json::value_t::object) {
                item_open_ = true;
                // Without emptying both slots, an item that lacks "uploaded" would take over the
                // value of the item before it.
                key_value_.reset();
                uploaded_value_.reset();
                field_ = nullptr;
            } else {
                // The contents of a nested array do not matter, so an empty one stands for it in
                // the error.
                take(Json::array());
            }
        } else if (in_item() && field_) {
            // Only its type matters: it is no string and no number.
            *field_ = Json(type);
        }
        ++depth_;
        return true;
    }

    // The depth goes down first, so it is that of the container now returned to. An item ends on
    // the way back to 2; an object or array nested in the item only comes back to 3 and leaves it
    // open.
    bool end() {
        --depth_;
        if (item_open_ && depth_ == 2) {
            item_open_ = false;
            take_item();
        } else if (depth_ == 1) {
            objects_open_ = false;
        }
        return true;
    }

    // A later "objects" replaces an earlier one, as in a document read whole.
    void objects_found(const char* not_array) {
        objects_seen_ = true;
        // The errors go together with the items: {"objects":5,"objects":[]} ends as an empty
        // listing, not as a type error.
        out_.clear();
        item_wrong_.reset();
        objects_wrong_.reset();
        if (not_array) objects_wrong_ = fmt::format("invalid type: expected a sequence, found {}", not_array);
    }

    // An item that is not an object.
    void take(const Json& item) {
        // error() is read without a test because string_field is relied on to fail for whatever is
        // not an object. Both callers pass only such values, and a new caller must do the same.
        if (!item_wrong_) item_wrong_ = detail::string_field(item, "key").error();
    }

    void take_item() {
        // The first bad item decides the error, and the later ones are not looked at, since result
        // will not return the list any more.
        if (item_wrong_) return;
        // "key" is tested fully before "uploaded", missing before mistyped, so an item with both
        // wrong is reported for its key.
        if (!key_value_) {
            item_wrong_ = "missing field `key`";
            return;
        }
        auto key = json::read_string(*key_value_);
        if (!key) {
            item_wrong_ = key.error();
            return;
        }
        if (!uploaded_value_) {
            item_wrong_ = "missing field `uploaded`";
            return;
        }
        auto ms = json::read_i64(*uploaded_value_);
        if (!ms) {
            item_wrong_ = ms.error();
            return;
        }
        out_.push_back({std::move(*key), *ms});
    }

    int depth_ = 0;
    std::string key_;
    bool objects_seen_ = false, objects_open_ = false, item_open_ = false;
    std::optional<std::string> wrong_, objects_wrong_, item_wrong_;
    std::optional<Json> key_value_, uploaded_value_;
    // Points at one of the two slots above within this same object, or nowhere. A reader copied or
    // moved during a parse would still write into the old one.
    std::optional<Json>* field_ = nullptr;
    std::vector<transport::ObjectInfo> out_;
};

transport::Bytes to_bytes(const std::string& body) { return {body.begin(), body.end()}; }

// Changes ASCII letters alone and does not depend on the locale, as std::toupper would.
std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Writes the id in capitals, then the token's bytes in base32, after a fixed prefix. A token that
// is not hexadecimal adds nothing, and from_sync_code refuses a code that holds an id alone.
std::string Account::sync_code() const {
    auto bytes = support::codec::unhex(token).value_or(support::codec::Bytes{});
    std::string body = ascii_upper(account) + support::codec::base32(bytes);
    std::string code = "BL1";
    // Groups of six follow a dash each, and substr cuts the last one short where the text runs
    // out: 16 characters would give 6, 6 and 4.
    for (std::size_t i = 0; i < body.size(); i += 6) {
        code += '-';
        code += body.substr(i, 6);
    }
    return code;
}

// Undoes sync_code on typed text: drops the prefix, splits id from token at 16 characters and
// brings both back to the form the service uses. Each failure gives the same message, with no hint
// at which part was wrong.
Result<Account> Account::from_sync_code(std::string_view text) {
    auto invalid = [] { return std::unexpected(Error::invalid("that is not a Brimlatch sync code")); };
    std::string kept = detail::letters_and_digits_upper(text);
    // The prefix is removed when it is there but is not demanded.
    if (kept.size() > 2 && kept.starts_with("BL1")) kept.erase(0, 3);
    // Something must be left for the token after the id; this also keeps the substr(16) below
    // within the text.
    if (kept.size() <= 16) return invalid();
    auto token = support::codec::unbase32(std::string_view(kept).substr(16));
    if (!token || token->size() != 16) return invalid();
    // The id was put in capitals for the code, and the service's ids are lower-case.
    return Account{ascii_lower(kept.substr(0, 16)), support::codec::hex(*token)};
}

// The environment variable wins unless it is unset, blank or not valid text. It is returned as it
// stands, neither trimmed nor checked as a URL; check_base judges it when a request is made.
std::string endpoint() {
    const char* value = std::getenv("BL_SYNC_URL");
    if (value != nullptr) {
        std::string_view text(value);
        bool blank = text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
        if (!blank && support::utf8::valid_text(text)) return std::string(text);
    }
    return std::string(default_endpoint);
}

// Sorts the outcome of an exchange. No reply at all is a Network error with status 0; refused
// replies keep their status. 404 and 412 come back as replies because their meaning depends on the
// request: a missing object, a lost account or an object that already exists.
Result<Response> call(support::Outcome<support::http::Response> exchange) {
    if (!exchange) return std::unexpected(Error::network(exchange.error()));
    long status = exchange->status;
    // Only 2xx means done. A redirect in particular is not: the write it answers was never stored.
    if ((status >= 200 && status < 300) || status == 404 || status == 412) return std::move(*exchange);
    std::string text = error_text(*exchange);
    if (status == 401 || status == 403) return std::unexpected(Error::auth(std::move(text), status));
    // 507 means that the service has no room left, which trying again soon does not cure, so it
    // goes to Storage with the rest.
    if (status == 429 || (status >= 500 && status <= 599 && status != 507))
        return std::unexpected(Error::network(std::move(text), status));
    return std::unexpected(Error::storage(std::move(text), status));
}

// The one request that carries no authorization, since its reply is what brings the token.
Result<Account> create_account(std::string_view base) {
    std::string root = without_trailing_slashes(base);
    support::http::Client client;
    Request request;
    request.method = "POST";
    request.url = root + "/v1/accounts";
    auto res = exchange(client, root, std::move(request), {});
    if (!res) return std::unexpected(res.error());
    if (res->status == 404 || res->status == 412)
        return std::unexpected(Error::storage(fmt::format("could not create a sync account: HTTP {}", res->status)));
    auto account = read_account(res->body);
    if (!account) return std::unexpected(bad_response(account.error()));
    return std::move(*account);
}

// A 404 counts as success: the account is gone, which is what was asked, so a deletion can be
// repeated after a lost reply.
Result<void> delete_account(std::string_view base, const Account& account) {
    std::string root = without_trailing_slashes(base);
    support::http::Client client;
    Request request;
    request.method = "DELETE";
    request.url = fmt::format("{}/v1/{}", root, account.account);
    request.headers = {{"authorization", "Bearer " + account.token}};
    auto res = exchange(client, root, std::move(request), {});
    if (!res) return std::unexpected(res.error());
    if (res->status == 412) return std::unexpected(Error::storage(fmt::format("HTTP {}", res->status)));
    return {};
}

// account_url_ is made from base_, and objects_url_ from account_url_. Members are initialized in
// the order the class declares them, whatever is written here, so the declarations must keep this
// order.
CloudTransport::CloudTransport(std::string_view base, Account account, Timeouts timeouts)
    : base_(without_trailing_slashes(base)),
      account_url_(fmt::format("{}/v1/{}", base_, account.account)),
      objects_url_(account_url_ + "/objects"),
      authorization_("Bearer " + account.token),
      timeouts_(timeouts) {}

// Encodes a key piece by piece, so that its slashes stay path separators: "v1/blobs/x" adds
// "/v1/blobs/x" to the objects URL. Encoding the whole key at once would turn them into "%2F".
std::string CloudTransport::object_url(std::string_view key) const {
    std::string url = objects_url_;
    while (true) {
        auto slash = key.find('/');
        url += '/';
        url += support::http::form_encode(key.substr(0, slash));
        if (slash == std::string_view::npos) break;
        key.remove_prefix(slash + 1);
    }
    return url;
}

// Builds the request shared by the methods below. `on_chunk` stays empty except for list; without
// it the reply's body is read from the response.
Result<Response> CloudTransport::send(std::string method, std::string url, std::string body, bool if_none_match,
                                      std::optional<std::size_t> max_body,
                                      std::function<support::http::Piece(const support::http::Chunk&)> on_chunk) {
    Request request;
    request.max_body = max_body.value_or(max_json);
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    request.headers = {{"authorization", authorization_}};
    // "*" asks the service to store only if the key has no object yet, and to answer 412
    // otherwise. Asking with a get first would leave a gap in which another device could write.
    if (if_none_match) request.headers.push_back({"if-none-match", "*"});
    request.on_chunk = std::move(on_chunk);
    return exchange(client_, base_, std::move(request), timeouts_);
}

Result<bool> CloudTransport::put_if_absent(std::string_view key, const transport::Bytes& bytes) {
    auto res = send("PUT", object_url(key), std::string(bytes.begin(), bytes.end()), true);
    if (!res) return std::unexpected(res.error());
    // The object was there before, which the caller is told as a result and not as an error.
    if (res->status == 412) return true;
    if (res->status == 404)
        return std::unexpected(Error::storage(fmt::format("conditional PUT {}: HTTP {}", key, res->status)));
    return false;
}

// Sets no condition, so a 412 here is as unexpected as a 404, and both become errors.
Result<void> CloudTransport::put(std::string_view key, const transport::Bytes& bytes) {
    auto res = send("PUT", object_url(key), std::string(bytes.begin(), bytes.end()));
    if (!res) return std::unexpected(res.error());
    if (res->status == 404 || res->status == 412)
        return std::unexpected(Error::storage(fmt::format("PUT {}: HTTP {}", key, res->status)));
    return {};
}

Result<std::optional<transport::Bytes>> CloudTransport::get(std::string_view key) {
    auto res = send("GET", object_url(key), {}, false, max_object);
    if (!res) return std::unexpected(res.error());
    // The URL names one object, so a 404 is read as no such object; list and revision ask about
    // the account and take the same status as its loss.
    if (res->status == 404) return std::nullopt;
    if (res->status == 412) return std::unexpected(Error::storage(fmt::format("GET {}: HTTP {}", key, res->status)));
    return to_bytes(res->body);
}

// One request brings the whole listing. The order is that of the reply, as nothing is sorted here,
// so the ascending order the engine needs has to come from the service.
Result<std::vector<transport::ObjectInfo>> CloudTransport::list(std::string_view prefix,
                                                                std::optional<std::string_view> start_after) {
    std::string url = objects_url_ + "?prefix=" + support::http::form_encode(prefix);
    if (start_after) url += "&start_after=" + support::http::form_encode(*start_after);
    // A listing is read as it arrives: only the list made of it is held, never its text whole. Any other reply
    // is kept for its error.
    ListingReader reader;
    // Stays empty if the function below is never run, which is how a failure before the request is
    // told from one during it.
    std::optional<Result<Response>> res;
    bool refused = false;
    auto read = json::sax_parse_pieces(reader, [&](const json::Feed& feed) {
        // The URL is moved away, so this function can run only once.
        res = send("GET", std::move(url), {}, false, std::nullopt, [&](const support::http::Chunk& chunk) {
            using support::http::Piece;
            // Refusals are kept for error_text and never reach the parser, which expects a
            // listing.
            if (chunk.status < 200 || chunk.status > 299) return Piece::keep;
            refused = !feed(chunk.bytes);
            return refused ? Piece::stop : Piece::taken;
        });
    });
    // These tests depend on their order. With no request made, the parser's helper could not
    // start.
    if (!res) return std::unexpected(Error::thread(std::move(read.error())));
    // Stopping the transfer makes the request fail as well, so the parser's refusal is looked at
    // first; otherwise bad JSON would be reported as a network failure.
    if (!*res && refused) return std::unexpected(bad_response(read.error()));
    // A broken connection also leaves the parser with half a document; the transfer's error is the
    // true cause, so it comes before `read` is tested.
    if (!*res) return std::unexpected(res->error());
    if ((*res)->status == 404) return std::unexpected(Error::auth("this sync account no longer exists"));
    if ((*res)->status == 412)
        return std::unexpected(Error::storage(fmt::format("LIST {}: HTTP {}", prefix, (*res)->status)));
    // Reached with a complete 2xx reply, for instance one whose last bracket is missing, which
    // shows only at the end of the text.
    if (!read) return std::unexpected(bad_response(read.error()));
    auto listing = std::move(reader).result();
    if (!listing) return std::unexpected(bad_response(listing.error()));
    return std::move(*listing);
}

// A 404 falls through to success, as the interface promises for a missing object.
Result<void> CloudTransport::remove(std::string_view key) {
    auto res = send("DELETE", object_url(key));
    if (!res) return std::unexpected(res.error());
    if (res->status == 412) return std::unexpected(Error::storage(fmt::format("DELETE {}: HTTP {}", key, res->status)));
    return {};
}

// This service is expected to keep a revision, so the result is a text or an error and never the
// empty value the interface allows.
Result<std::optional<std::string>> CloudTransport::revision() {
    auto res = send("GET", account_url_);
    if (!res) return std::unexpected(res.error());
    if (res->status == 404) return std::unexpected(Error::auth("this sync account no longer exists"));
    if (res->status == 412) return std::unexpected(Error::storage(fmt::format("GET account: HTTP {}", res->status)));
    auto doc = json::parse(res->body);
    if (!doc) return std::unexpected(bad_response(doc.error()));
    auto rev = detail::string_field(*doc, "rev");
    if (!rev) return std::unexpected(bad_response(rev.error()));
    return std::optional<std::string>(std::move(*rev));
}

}  // namespace bl_sync::cloud
