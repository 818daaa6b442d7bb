/*
 * Asks the container engine for its containers and tells it to stop one, with a deadline on
 * reading each reply. containers_within puts a shared background listing on top, so a scan waits
 * only as long as its patience while the request goes on. stop first inspects the container to
 * learn how long the engine may take, then posts the stop and waits accordingly. A failed listing
 * comes out as an empty map, whereas a failed stop returns an Error.
 */
#include "bl_ports/docker.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "bl_core/error.hpp"
#include "support/socket.hpp"
#include "support/text.hpp"
#include "support/thread.hpp"
#include "support/utf8.hpp"

namespace bl_ports::docker {

using support::json::Json;

namespace {

// An error, such as a directory that may not be searched, counts as absent instead of throwing.
bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

Json Container::to_json() const {
    Json j;
    j["id"] = id;
    j["name"] = name;
    j["image"] = image;
    j["privatePort"] = private_port;
    return j;
}

std::filesystem::path socket_path() {
    if (const char* host = std::getenv("DOCKER_HOST")) {
        std::string_view h = host;
        if (support::utf8::valid_text(h) && h.starts_with("unix://")) return std::filesystem::path(h.substr(7));
    }
    std::vector<std::filesystem::path> candidates = {"/var/run/docker.sock"};
    if (const char* home = std::getenv("HOME")) {
        candidates.push_back(std::filesystem::path(home) / ".docker/run/docker.sock");
        candidates.push_back(std::filesystem::path(home) / ".orbstack/run/docker.sock");
        candidates.push_back(std::filesystem::path(home) / ".colima/default/docker.sock");
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        candidates.push_back(std::filesystem::path(runtime) / "docker.sock");
    for (const auto& c : candidates)
        if (entry_exists(c)) return c;
    return "/var/run/docker.sock";
}

// "HTTP/1.0 200 OK" gives 200. A code that is missing, not a plain number or above 65535 gives 0,
// which the callers treat as a failure. Without a blank line the whole reply counts as head and
// the body is empty.
std::pair<std::uint16_t, std::string> parse_reply(std::string_view reply) {
    auto sep = reply.find("\r\n\r\n");
    std::string_view head = reply.substr(0, sep);
    std::string body = sep == std::string_view::npos ? std::string() : std::string(reply.substr(sep + 4));
    // The status is the second word of the status line.
    std::size_t i = 0;
    auto word = [&]() -> std::string_view {
        while (i < head.size() && g_ascii_isspace(head[i])) ++i;
        std::size_t start = i;
        while (i < head.size() && !g_ascii_isspace(head[i])) ++i;
        return head.substr(start, i - start);
    };
    word();
    auto code = word();
    std::uint16_t status = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (ec != std::errc{} || end != code.data() + code.size()) status = 0;
    return {status, std::move(body)};
}

Result<std::pair<std::uint16_t, std::string>> request(std::string_view method, std::string_view path,
                                                      support::Deadline deadline) {
    auto sock = support::socket::connect_unix(socket_path());
    if (!sock) return std::unexpected(Error::io(sock.error().code));
    // An HTTP/1.0 request without keep-alive has the server close the connection after its reply,
    // and that close is the end that read_to_end waits for.
    std::string text = fmt::format("{} {} HTTP/1.0\r\nHost: docker\r\nContent-Length: 0\r\n\r\n", method, path);
    if (auto sent = support::socket::send_all(*sock, text); !sent) return std::unexpected(Error::io(sent.error().code));
    auto reply = support::read_to_end(*sock, deadline, max_reply_bytes);
    if (!reply) return std::unexpected(Error::io(reply.error().code));
    if (!support::utf8::valid_text(*reply)) return std::unexpected(Error::io(EILSEQ));
    return parse_reply(*reply);
}

std::map<std::uint16_t, Container> parse_containers(std::string_view body) {
    namespace sj = support::json;
    auto parsed = sj::parse(body);
    if (!parsed || !parsed->is_array()) return {};
    std::map<std::uint16_t, Container> out;
    struct Port {
        std::uint16_t private_port;
        std::optional<std::uint16_t> public_port;
        std::string type;
    };
    auto port16 = [](const Json& v) -> std::optional<std::uint16_t> {
        auto u = sj::read_u64(v);
        if (!u || *u > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(*u);
    };
    // Read everything first: a single malformed entry makes the whole list unreadable.
    std::vector<std::pair<Container, std::vector<Port>>> all;
    for (const auto& c : *parsed) {
        auto id = sj::field(c, "Id");
        auto names = sj::field(c, "Names");
        auto image = sj::field(c, "Image");
        auto ports = sj::field(c, "Ports");
        if (!id || !names || !image || !ports) return {};
        auto id_text = sj::read_string(**id);
        auto image_text = sj::read_string(**image);
        if (!id_text || !image_text || !(*names)->is_array() || !(*ports)->is_array()) return {};
        Container container{id_text->substr(0, 12), "", *image_text, 0};
        for (std::size_t i = 0; i < (*names)->size(); ++i) {
            auto n = sj::read_string((**names)[i]);
            if (!n) return {};
            // Only the first name is kept, without its leading slashes: "/web" becomes "web". For
            // a name of nothing but slashes the search gives npos, which min turns into the
            // length, so the result is empty rather than an exception.
            if (i == 0) container.name = n->substr(std::min(n->find_first_not_of('/'), n->size()));
        }
        std::vector<Port> list;
        for (const auto& p : **ports) {
            auto priv = sj::field(p, "PrivatePort");
            auto type = sj::field(p, "Type");
            if (!priv || !type) return {};
            auto priv_port = port16(**priv);
            auto type_text = sj::read_string(**type);
            if (!priv_port || !type_text) return {};
            std::optional<std::uint16_t> pub;
            // A port without a public one stays in the list and is passed over below, but a public
            // port that is not a 16-bit number voids the whole list.
            if (auto pp = sj::opt_field(p, "PublicPort")) {
                pub = port16(**pp);
                if (!pub) return {};
            }
            list.push_back({*priv_port, pub, *type_text});
        }
        all.emplace_back(std::move(container), std::move(list));
    }
    for (const auto& [container, ports] : all) {
        for (const auto& p : ports) {
            // A public port of 0 publishes nothing: no listener is ever on it.
            if (p.type != "tcp" || !p.public_port || *p.public_port == 0 || out.contains(*p.public_port)) continue;
            // A container that publishes several ports gets a copy under each, with the private
            // port that belongs to it. When a host port turns up again, the first entry stays.
            Container c = container;
            c.private_port = p.private_port;
            out.emplace(*p.public_port, std::move(c));
        }
    }
    return out;
}

std::map<std::uint16_t, Container> containers_by_port() {
    auto reply = request("GET", "/containers/json", std::chrono::steady_clock::now() + answer_time);
    if (!reply || reply->first != 200) return {};
    return parse_containers(reply->second);
}

namespace {

struct Listing {
    std::mutex mutex;
    std::condition_variable done;
    bool running = false;
    std::uint64_t finished = 0;
    std::map<std::uint16_t, Container> last;
};

}  // namespace

// With finished at 4, a caller wants 5, whether it joins the running request or starts one. If it
// gives up, a later caller that finds the request still running also wants 5 and takes that
// answer; once 5 is in, the next caller starts 6. The test is >= because another request may
// finish before a slow waiter wakes.
Engine containers_within(std::chrono::milliseconds patience) {
    // Shared with the request's thread, which may outlive every caller.
    static const auto listing = std::make_shared<Listing>();
    std::unique_lock lock(listing->mutex);
    // The request in flight, or the one started here: either answers for now.
    const auto wanted = listing->finished + 1;
    if (!listing->running) {
        listing->running = true;
        auto ask = [state = listing] {
            std::map<std::uint16_t, Container> found;
            // Told even when the listing ends by an exception, which the thread then reports.
            struct Done {
                // found is declared before this guard and so is still alive when the destructor
                // moves it out. After an exception it is empty, and waiting callers get an empty
                // list instead of a listing that stays marked as running.
                Listing& state;
                std::map<std::uint16_t, Container>& found;
                ~Done() {
                    std::lock_guard done(state.mutex);
                    state.last = std::move(found);
                    state.running = false;
                    ++state.finished;
                    state.done.notify_all();
                }
            } done{*state, found};
            found = containers_by_port();
        };
        // The mutex is held until wait_for below, so the new thread cannot report its end before
        // this caller waits. If no thread starts, running must be cleared, or later callers would
        // wait for a request that nobody makes.
        auto thread = support::start_named("bl-engine", std::move(ask));
        if (!thread) {
            listing->running = false;
            return {};
        }
        // An engine that never answers keeps its thread; nobody waits for it.
        thread->detach();
    }
    if (!listing->done.wait_for(lock, patience, [&] { return listing->finished >= wanted; })) return {{}, true};
    return {listing->last, false};
}

// A time-out of 0 is taken as it is. One of 86401, or one that does not read as a number, falls
// back to the default.
std::chrono::seconds stop_timeout(std::string_view inspect_body) {
    namespace sj = support::json;
    auto parsed = sj::parse(inspect_body);
    if (!parsed) return default_stop_timeout;
    auto config = sj::opt_field(*parsed, "Config");
    if (!config) return default_stop_timeout;
    auto timeout = sj::opt_field(**config, "StopTimeout");
    if (!timeout) return default_stop_timeout;
    // A day bounds what a broken reply could make us wait.
    auto seconds = sj::read_u32(**timeout);
    return seconds && *seconds <= 86400 ? std::chrono::seconds(*seconds) : default_stop_timeout;
}

// The id becomes part of the request path. Allowing only ASCII letters and digits keeps a slash,
// space or line break from changing the request.
Result<void> stop(std::string_view id) {
    bool valid = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return g_ascii_isalnum(c); });
    if (!valid) return std::unexpected(Error::message(fmt::format("invalid container id {}", bl_core::quoted(id))));
    // The engine answers a stop only once the container has ended, which it waits for as long as the container's
    // own stop time-out before it kills it; the reply is waited for that long and a margin more.
    auto timeout = default_stop_timeout;
    if (auto inspected = request("GET", fmt::format("/containers/{}/json", id),
                                 std::chrono::steady_clock::now() + answer_time);
        inspected && inspected->first == 200)
        timeout = stop_timeout(inspected->second);
    // A container with a StopTimeout of 30 gets 30 + 15 = 45 seconds. If the inspection fails, the
    // default makes it 10 + 15 = 25.
    auto reply = request("POST", fmt::format("/containers/{}/stop", id),
                         std::chrono::steady_clock::now() + timeout + stop_margin);
    if (!reply) return std::unexpected(reply.error());
    // 304 means that the container was already stopped, which is as good as 204 to the caller.
    if (reply->first == 204 || reply->first == 304) return {};
    return std::unexpected(Error::message(
        fmt::format("docker stop failed ({}): {}", reply->first, support::text::trim_ascii(reply->second))));
}

}  // namespace bl_ports::docker
