/*
 * Runs an in-memory object store behind a loopback HTTP server, with faults that tests can line up
 * in advance. Each request is recorded, then meets the oldest queued fault, then a fault set for
 * its route, and only then the real service logic. Request handlers and the test's own calls share
 * one state under one mutex. A single condition variable wakes held requests, delayed requests and
 * tests waiting for a hold, and shutdown wakes them all before the server is stopped.
 */
#include "bl_sync/test_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/testing/serving.hpp"

namespace bl_sync::testing {

namespace {

// Applies to whichever request comes next, once, in the order queued. A delay lets the request go
// on afterwards; the other kinds replace its answer.
struct Fault {
    enum class Kind { Fail, Delay, Drop, Redirect, Pieces } kind;
    int status = 0;
    std::string text;  // the body of a failure or of pieces, the location of a redirect
    std::chrono::milliseconds wait{0};
    std::size_t piece = 0;
};

// Waits for a request with the same method and key and lets others pass. A listing has the method
// "LIST" and its prefix as the key.
struct RouteFault {
    TestServer::Route route;
    bool hold = false;  // else answer with status and body
    int status = 0;
    std::string body;
};

struct Object {
    std::string bytes;
    std::int64_t uploaded = 0;
};

struct Account {
    std::string token;
    // Goes up with each stored or removed object, so a client can poll this number to learn of
    // changes.
    std::uint64_t revision = 0;
    std::map<std::string, Object> objects;  // ordered by key bytes, as listings must be
};

// A malformed escape is kept as it stands: in "a%4" there are not two characters after the percent
// sign. Decoded output is not scanned again, so "%2B" yields a plus and not a space.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') out += ' ';
        else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += text[i];
    }
    return out;
}

// Splits before decoding, so an escaped slash stays inside its part: "/v1/a%2Fb" gives "v1" and
// "a/b". A trailing slash adds an empty last part.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        if (path.front() == '/') path.remove_prefix(1);
        auto slash = path.find('/');
        out.push_back(form_decode(path.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash);
    }
    return out;
}

// Skips version, account and "objects", so "/v1/x/objects/v1/keyring.json" gives
// "v1/keyring.json". With three parts or fewer the key is empty.
std::string object_key(const std::vector<std::string>& parts) {
    std::string key;
    for (std::size_t i = 3; i < parts.size(); ++i) key += (i > 3 ? "/" : "") + parts[i];
    return key;
}

// The account is left out, so a route fault matches a request for any account.
TestServer::Route route_of(const httplib::Request& req) {
    std::string_view path(req.target);
    auto parts = split_path(path.substr(0, path.find('?')));
    if (parts.size() == 3 && parts[2] == "objects" && req.method == "GET")
        return {"LIST", req.get_param_value("prefix")};
    return {req.method, object_key(parts)};
}

void reply_error(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", text}}.dump(), "application/json");
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct TestServer::Impl {
    httplib::Server server;
    // The destructor must reset this by hand. The mutex and queues are declared after it and would
    // otherwise be destroyed first, while handlers could still be using them.
    std::optional<support::testing::Serving> serving;  // started once the handlers are in place

    mutable std::mutex mutex;
    // Waiters with different conditions share this, so wake-ups use notify_all and each wait
    // checks its own predicate.
    std::condition_variable changed;
    bool stopping = false;
    // This flag and the next describe one held request at a time; release it before another is due
    // to be held.
    bool held = false;
    bool released = false;
    std::deque<Fault> faults;
    std::vector<RouteFault> route_faults;
    std::optional<std::int64_t> fixed_time;
    std::optional<std::size_t> body_limit;
    std::vector<Seen> seen;
    std::map<std::string, Account> accounts;
    // Drawn from only while the mutex is held, as the generator is not safe to share between
    // threads.
    std::mt19937_64 rng{std::random_device{}()};

    // The alphabet must not be empty: the bounds are inclusive, and size minus one would wrap
    // around.
    std::string random_text(std::string_view alphabet, int length) {
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::string out;
        for (int i = 0; i < length; ++i) out += alphabet[pick(rng)];
        return out;
    }

    std::int64_t upload_time() const { return fixed_time ? *fixed_time : now_ms(); }

    // Waits for `release` (or the end of the server) with the lock given up meanwhile, so other requests go on.
    void hold(std::unique_lock<std::mutex>& lock) {
        // Set before the wake-up so that wait_held finds it true.
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released || stopping; });
        // Both flags are cleared so that the next hold needs a release of its own.
        held = false;
        released = false;
    }

    // True when a route fault took the request and answered it.
    bool route_fault(const httplib::Request& req, httplib::Response& res, std::unique_lock<std::mutex>& lock) {
        const TestServer::Route route = route_of(req);
        // The earliest match wins, so several faults on one route are used up one request at a
        // time.
        auto it = std::find_if(route_faults.begin(), route_faults.end(), [&](const RouteFault& f) {
            return f.route.method == route.method && f.route.key == route.key;
        });
        if (it == route_faults.end()) return false;
        // Taken out before holding, because the hold gives up the lock and the vector may change
        // meanwhile, leaving the iterator invalid.
        RouteFault fault = std::move(*it);
        route_faults.erase(it);
        if (fault.hold) {
            hold(lock);
            // A held request is not answered here; it goes on to the service and sees the state as
            // it is after the release.
            return false;
        }
        res.status = fault.status;
        res.set_content(fault.body, "application/json");
        return true;
    }

    // Holding the lock throughout makes requests run one after another, except while one is held
    // or delayed.
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        // Recorded ahead of the faults, so requests that are failed or dropped show up in the log
        // too.
        seen.push_back({req.method, req.target, req.get_header_value("authorization"),
                        req.get_header_value("if-none-match"), req.get_header_value("content-type")});
        if (!faults.empty()) {
            // Removed before it is acted on, since a delay gives up the lock and another request
            // must not pick up the same fault.
            Fault fault = std::move(faults.front());
            faults.pop_front();
            switch (fault.kind) {
                case Fault::Kind::Fail:
                    res.status = fault.status;
                    res.set_content(fault.text, "application/json");
                    return;
                case Fault::Kind::Redirect: res.set_redirect(fault.text, fault.status); return;
                case Fault::Kind::Drop:
                    // The headers promise 64 bytes but the provider fails on its first call, so
                    // the client sees a reply that breaks off and not an error status.
                    res.set_content_provider(64, "application/octet-stream",
                                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                    return;
                // Only shutdown ends the wait early; other wake-ups fail the predicate. Afterwards
                // the request can still meet a route fault.
                case Fault::Kind::Delay: changed.wait_for(lock, fault.wait, [&] { return stopping; }); break;
                case Fault::Kind::Pieces: {
                    res.status = fault.status;
                    // The provider runs after this function has returned, so the body needs shared
                    // ownership to live that long.
                    auto body = std::make_shared<std::string>(std::move(fault.text));
                    res.set_content_provider(
                        body->size(), "application/json",
                        [body, piece = fault.piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                            // Sends at most one piece per call: 10 bytes in pieces of 4 go out as
                            // 4, 4 and 2. A piece size of 0 would make no progress.
                            return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                        });
                    return;
                }
            }
        }
        if (route_fault(req, res, lock)) return;
        serve(req, res);
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::string_view path(req.target);
        path = path.substr(0, path.find('?'));
        auto parts = split_path(path);
        if (parts.size() < 2 || parts[0] != "v1") return reply_error(res, 404, "no such route");
        // Comes before the account lookup because the caller has no token yet. Generated ids have
        // 16 characters, so none can collide with the word "accounts".
        if (parts.size() == 2 && parts[1] == "accounts" && req.method == "POST") {
            std::string id = random_text("abcdefghijklmnopqrstuvwxyz0123456789", 16);
            accounts[id].token = random_text("0123456789abcdef", 32);
            res.status = 201;
            res.set_content(nlohmann::json{{"account", id}, {"token", accounts[id].token}}.dump(), "application/json");
            return;
        }
        auto it = accounts.find(parts[1]);
        // An unknown account is answered before the token is looked at, so a deleted account gives
        // 404 and not 401.
        if (it == accounts.end()) return reply_error(res, 404, "no such account");
        Account& account = it->second;
        if (req.get_header_value("authorization") != "Bearer " + account.token)
            return reply_error(res, 401, "invalid token");

        if (parts.size() == 2) {
            if (req.method == "GET") {
                // The revision is sent as a string, not as a JSON number.
                res.set_content(nlohmann::json{{"rev", std::to_string(account.revision)}}.dump(), "application/json");
            } else if (req.method == "DELETE") {
                // Leaves the account reference dangling, so nothing below may touch it before the
                // return.
                accounts.erase(it);
                res.status = 204;
            } else {
                reply_error(res, 405, "method not allowed");
            }
            return;
        }
        if (parts[2] != "objects") return reply_error(res, 404, "no such route");
        if (parts.size() == 3) {
            if (req.method != "GET") return reply_error(res, 405, "method not allowed");
            std::string prefix = req.get_param_value("prefix");
            bool has_start = req.has_param("start_after");
            std::string start = req.get_param_value("start_after");
            auto objects = nlohmann::json::array();
            // The start is exclusive: with keys a, b and c, starting after b lists only c.
            // Everything that matches goes into one reply, in key order.
            for (const auto& [key, object] : account.objects)
                if (key.starts_with(prefix) && (!has_start || key > start))
                    objects.push_back({{"key", key}, {"uploaded", object.uploaded}});
            res.set_content(nlohmann::json{{"objects", objects}}.dump(), "application/json");
            return;
        }
        const std::string key = object_key(parts);
        auto found = account.objects.find(key);
        if (req.method == "GET") {
            if (found == account.objects.end()) return reply_error(res, 404, "not found");
            res.set_content(found->second.bytes, "application/octet-stream");
        } else if (req.method == "PUT") {
            // Checked before the precondition, so an oversized body gets 413 even where the object
            // already exists.
            if (body_limit && req.body.size() > *body_limit) return reply_error(res, 413, "payload too large");
            // The test and the store happen under one lock, so of two clients creating the same
            // key only one succeeds.
            if (req.get_header_value("if-none-match") == "*" && found != account.objects.end())
                return reply_error(res, 412, "already exists");
            account.objects[key] = {req.body, upload_time()};
            ++account.revision;
            res.status = 200;
        } else if (req.method == "DELETE") {
            // Deleting an absent object leaves the revision alone, as nothing changed.
            if (found == account.objects.end()) return reply_error(res, 404, "not found");
            account.objects.erase(found);
            ++account.revision;
            res.status = 204;
        } else {
            reply_error(res, 405, "method not allowed");
        }
    }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    // The pattern takes every path, so unknown routes also reach the handler, where they are
    // recorded and get a JSON error.
    impl_->server.Get(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Delete(".*", handler);
    // Without it each reply's body waits for the client's delayed acknowledgement of the headers.
    impl_->server.set_tcp_nodelay(true);
    impl_->serving.emplace(impl_->server);
}

TestServer::~TestServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock so that a waiter cannot test the flag, miss the wake-up and then
        // sleep on.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    // Has to follow the wake-up, or a request still held would keep its handler from finishing.
    impl_->serving.reset();
}

std::string TestServer::url() const { return impl_->serving->url(); }

// Calls add up: two of them fail the next two requests, whatever their routes.
void TestServer::fail_next(int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({Fault::Kind::Fail, status, std::move(body), {}});
}

void TestServer::send_next_in_pieces(int status, std::string body, std::size_t piece) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({Fault::Kind::Pieces, status, std::move(body), {}, piece});
}

void TestServer::delay_next(std::chrono::milliseconds wait) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({Fault::Kind::Delay, 0, {}, wait});
}

void TestServer::drop_next() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({Fault::Kind::Drop, 0, {}, {}});
}

void TestServer::redirect_next(std::string location, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back({Fault::Kind::Redirect, status, std::move(location), {}});
}

// Stays pending until a matching request arrives, and the service logic never sees that request.
void TestServer::answer_once(Route route, int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->route_faults.push_back({std::move(route), false, status, std::move(body)});
}

void TestServer::hold_once(Route route) {
    std::lock_guard lock(impl_->mutex);
    impl_->route_faults.push_back({std::move(route), true, 0, {}});
}

// Call this before release to be sure the request has reached the server. Shutdown also ends the
// wait.
void TestServer::wait_held() {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->held || impl_->stopping; });
}

void TestServer::release() {
    std::lock_guard lock(impl_->mutex);
    // Stays set if nothing is held yet, in which case the next hold returns at once.
    impl_->released = true;
    impl_->changed.notify_all();
}

// Affects later uploads only; an empty value goes back to the system clock.
void TestServer::set_time(std::optional<std::int64_t> unix_ms) {
    std::lock_guard lock(impl_->mutex);
    impl_->fixed_time = unix_ms;
}

void TestServer::set_body_limit(std::optional<std::size_t> bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->body_limit = bytes;
}

std::vector<TestServer::Seen> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, so a test can examine it while requests keep arriving.
    return impl_->seen;
}

bool TestServer::has_account(const std::string& account) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accounts.contains(account);
}

// Reads the store directly, without a token and without adding to the request log. A missing
// account and a missing object look the same to the caller.
std::optional<std::string> TestServer::object(const std::string& account, const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->accounts.find(account);
    if (it == impl_->accounts.end()) return std::nullopt;
    auto found = it->second.objects.find(key);
    if (found == it->second.objects.end()) return std::nullopt;
    return found->second.bytes;
}

std::vector<std::string> TestServer::keys(const std::string& account, const std::string& prefix) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    auto it = impl_->accounts.find(account);
    if (it == impl_->accounts.end()) return out;
    for (const auto& [key, object] : it->second.objects)
        if (key.starts_with(prefix)) out.push_back(key);
    return out;
}

// Skips the body limit and the create-only check, and replaces what is there. The account must
// exist, since at() throws otherwise; the revision still goes up, so polling clients notice.
void TestServer::put_object(const std::string& account, const std::string& key, std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    auto& stored = impl_->accounts.at(account);
    stored.objects[key] = {std::move(bytes), impl_->upload_time()};
    ++stored.revision;
}

}  // namespace bl_sync::testing
