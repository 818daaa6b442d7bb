// The application state is reached two ways only: a command declares it as a parameter, which the dispatcher
// resolves, and every other place goes through framework::with_state. Both meet a missing state by one rule; a
// lookup of its own would bring a rule of its own back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(StateLookup, NoPlaceButTheDispatcherLooksTheApplicationStateUpItself) {
    // Any managed object, looked up by hand.
    static const std::regex any_lookup(R"re((\.|->)\s*state\s*<)re");
    // The application state, under its name or the commands' alias.
    static const std::regex app_state(R"re((\.|->)\s*state\s*<\s*(state::)?(AppState|State)\s*>)re");
    const fs::path app(BL_APP_SOURCE_DIR);
    const fs::path dispatcher = fs::path("include") / "brimlatch_lib" / "commands" / "dispatch.hpp";
    int read = 0;
    std::set<std::string> wrong;
    for (const char* top : {"src", "include"}) {
        for (const auto& entry : fs::recursive_directory_iterator(app / top)) {
            if (!entry.is_regular_file()) continue;
            const fs::path relative = fs::relative(entry.path(), app);
            if (relative == dispatcher) continue;
            const bool command = relative.parent_path().filename() == "commands";
            std::ifstream in(entry.path());
            ++read;
            int number = 0;
            for (std::string line; std::getline(in, line);) {
                ++number;
                if (std::regex_search(line, app_state) || (command && std::regex_search(line, any_lookup)))
                    wrong.insert(relative.string() + ":" + std::to_string(number));
            }
        }
    }
    ASSERT_GT(read, 50) << "the sources were not read";
    EXPECT_EQ(wrong, std::set<std::string>{});
}

}  // namespace
