// The loopback sync service as a program of its own, for end-to-end runs where several programs share one
// service: it prints its base URL on a line of its own, then serves until its standard input closes.
#include <iostream>
#include <string>

#include "bl_sync/test_server.hpp"

int main() {
    bl_sync::testing::TestServer server;
    std::cout << server.url() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
