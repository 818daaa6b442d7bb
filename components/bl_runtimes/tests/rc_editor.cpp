// Edits a start-up file for the tests that watch it from outside, where strace sees its system calls and
// kill -9 may stop it at any moment.
//   rc_editor once FILE LINE    adds the line to the block once
//   rc_editor churn FILE LINE   adds the line and removes it again, over and over; says "ready" after the first
#include <cstdio>
#include <string>

#include "bl_runtimes/shellrc.hpp"

using namespace bl_runtimes;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    const std::filesystem::path file = argv[2];
    const std::vector<std::string> lines{argv[3]};
    if (mode == "once") {
        auto applied = shellrc::apply(file, lines, "1");
        if (!applied) std::fprintf(stderr, "%s\n", applied.error().message().c_str());
        return applied ? 0 : 1;
    }
    if (mode != "churn") return 2;
    for (bool said = false;;) {
        auto applied = shellrc::apply(file, lines, "1");
        auto removed = shellrc::remove_lines(file, lines, "1");
        if (!applied || !removed) return 1;
        if (!said) {
            std::puts("ready");
            std::fflush(stdout);
            said = true;
        }
    }
}
