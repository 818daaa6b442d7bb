#pragma once
// The local container engine over its Unix socket: which container publishes a host port, and stopping one.
// Plain HTTP/1.0 over one fresh connection per request.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "bl_ports/error.hpp"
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

Result<std::pair<std::uint16_t, std::string>> request(std::string_view method, std::string_view path);
// Splits a raw reply into status and body.
std::pair<std::uint16_t, std::string> parse_reply(std::string_view reply);
// Published TCP host ports of a container-list body; empty unless the body reads in full.
std::map<std::uint16_t, Container> parse_containers(std::string_view body);

std::map<std::uint16_t, Container> containers_by_port();
Result<void> stop(std::string_view id);

}  // namespace bl_ports::docker
