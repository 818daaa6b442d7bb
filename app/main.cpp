#include <string>
#include <vector>

#include "brimlatch_lib/shell/crash.hpp"
#include "brimlatch_lib/shell/single_instance.hpp"
#include "brimlatch_lib/shell/startup.hpp"

int main(int argc, char** argv) {
    brimlatch_lib::shell::crash::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    // A running instance takes the words, whatever they are, and this process has nothing more to do.
    if (brimlatch_lib::shell::ipc::try_forward(args)) return 0;
    return brimlatch_lib::shell::run(args);
}
