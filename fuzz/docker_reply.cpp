// The container engine's HTTP reply and the container list in its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bl_ports/docker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [status, body] = bl_ports::docker::parse_reply(text);
    for (std::string_view list : {text, std::string_view(body)}) {
        for (const auto& [port, container] : bl_ports::docker::parse_containers(list)) {
            if (port == 0 || container.id.size() > 12) std::abort();
        }
    }
    return 0;
}
