#pragma once
// The local container engine over its Unix socket: which container publishes a host port, and stopping one.
// Plain HTTP/1.0 over one fresh connection per request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "bl_ports/error.hpp"
#include "support/fd.hpp"
#include "support/json.hpp"

namespace bl_ports::docker {

struct Container {
    std::string id;  // first 12 characters
    std::string name;
    std::string image;
    std::uint16_t private_port = 0;

    support::json::Json to_json() const;
    bool operator==(const Container&) const = default;
};

// DOCKER_HOST (unix:// only), else the first existing candidate, else /var/run/docker.sock.
std::filesystem::path socket_path();

// A whole reply must come within these: an engine that trickles bytes or never stops holds nobody for long.
constexpr std::size_t max_reply_bytes = std::size_t{16} << 20;
constexpr std::chrono::seconds answer_time{10};
// The engines' stop time-out for a container that sets none, and what a stop reply may take beyond it.
constexpr std::chrono::seconds default_stop_timeout{10};
constexpr std::chrono::seconds stop_margin{15};

Result<std::pair<std::uint16_t, std::string>> request(std::string_view method, std::string_view path,
                                                      support::Deadline deadline);
// Splits a raw reply into status and body.
std::pair<std::uint16_t, std::string> parse_reply(std::string_view reply);
// Published TCP host ports of a container-list body; empty unless the body reads in full.
std::map<std::uint16_t, Container> parse_containers(std::string_view body);

std::map<std::uint16_t, Container> containers_by_port();
// What a scan knows of the engine: the containers by host port, or that the engine has not answered in time.
struct Engine {
    std::map<std::uint16_t, Container> by_port;
    bool silent = false;
};
// containers_by_port with one request in flight at a time, whoever asks: a caller waits for it up to `patience`
// and then goes on with the engine silent, while the request runs on to its own deadline and a later caller takes
// its answer.
Engine containers_within(std::chrono::milliseconds patience);

// Config.StopTimeout of a container's inspection, else the default.
std::chrono::seconds stop_timeout(std::string_view inspect_body);
Result<void> stop(std::string_view id);

}  // namespace bl_ports::docker
