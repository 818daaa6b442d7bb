#include <string>
#include <vector>

#include "brimlatch_lib/shell/crash.hpp"
#include "brimlatch_lib/shell/startup.hpp"

int main(int argc, char** argv) {
    brimlatch_lib::shell::crash::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    return brimlatch_lib::shell::run(args);
}
