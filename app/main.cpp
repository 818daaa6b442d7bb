// The program the user starts. A second start hands its words to the running instance with only the C and C++
// libraries and the socket code loaded; the desktop part (the toolkit, the web engine and the rest, in the library
// beside this program) is loaded only when no instance answers.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brimlatch_lib/shell/cli.hpp"
#include "brimlatch_lib/shell/forward.hpp"
#include "support/fs.hpp"

namespace shell = brimlatch_lib::shell;

int main(int argc, char** argv) {
    // The words are read before they go anywhere: a running instance would only log words it cannot parse, and
    // the mistyped command would end as a success.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto command = shell::CliCommand::parse(args);
    if (!command) {
        std::fprintf(stderr, "%s\n", command.error().c_str());
        return 2;
    }
    if (auto code = shell::answer_here(*command)) return *code;
    if (auto code = shell::ipc::handed_exit(shell::ipc::try_forward(args))) return *code;

    using Main = int (*)(int, char**);
    // The sanitizers' build links the desktop part in, and it is already there.
    auto desktop_main = reinterpret_cast<Main>(::dlsym(RTLD_DEFAULT, "brimlatch_desktop_main"));
    if (desktop_main != nullptr) return desktop_main(argc, argv);

    auto self = support::fs::own_program();
    if (!self) {
        std::fprintf(stderr, "brimlatch: %s\n", self.error().message().c_str());
        return 1;
    }
    const std::string desktop = (self->parent_path() / "libbrimlatch-desktop.so").string();
    void* library = ::dlopen(desktop.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "brimlatch: %s\n", ::dlerror());
        return 1;
    }
    desktop_main = reinterpret_cast<Main>(::dlsym(library, "brimlatch_desktop_main"));
    if (desktop_main == nullptr) {
        std::fprintf(stderr, "brimlatch: %s\n", ::dlerror());
        return 1;
    }
    return desktop_main(argc, argv);
}
