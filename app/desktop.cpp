// The desktop part, which the entry program (main.cpp) loads when no running instance took its words. It reads
// the words again and looks once more for an instance: another start may have become one in the meantime.
#include <string>
#include <vector>

#include "brimlatch_lib/shell/crash.hpp"
#include "brimlatch_lib/shell/startup.hpp"

extern "C" __attribute__((visibility("default"))) int brimlatch_desktop_main(int argc, char** argv) {
    brimlatch_lib::shell::crash::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    return brimlatch_lib::shell::run(args);
}
