// app/'s folders rank one way, as the pages' areas do: a file includes a header of its own folder or of a lower
// one, so no chain of includes leads from a folder back to itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The headers directly in brimlatch_lib/ (the event names) sit below every folder.
const std::map<std::string, int> kRank = {
    {"", 0}, {"windows", 1}, {"i18n", 1}, {"services", 2}, {"state", 3}, {"tray", 4}, {"commands", 5}, {"shell", 6},
};

struct Arrow {
    std::string file, from, to;
};

// "src/services/sync.cpp" and "include/brimlatch_lib/services/sync.hpp" lie in "services", the headers directly in
// include/brimlatch_lib/ in "". Paths relative to app/.
std::string folder_of(const fs::path& relative) {
    auto it = relative.begin();
    if (*it == "include") ++it;  // include/brimlatch_lib/...
    ++it;                        // src/ or brimlatch_lib/
    const fs::path first = *it;
    return std::next(it) == relative.end() ? std::string() : first.string();
}

// The folder of app/ that a quoted include in `file` reaches, found as the compiler finds it: beside the including
// file first, then under app/include. Nothing for a header outside app/src and app/include/brimlatch_lib.
std::optional<std::string> included_folder(const fs::path& app, const fs::path& file, const std::string& spelled) {
    for (const fs::path& base : {(app / file).parent_path(), app / "include"}) {
        const fs::path target = (base / spelled).lexically_normal();
        if (!fs::is_regular_file(target)) continue;
        const fs::path relative = target.lexically_relative(app);
        const auto top = relative.begin();
        if (*top == "src" || (*top == "include" && *std::next(top) == "brimlatch_lib")) return folder_of(relative);
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<Arrow> arrows(const fs::path& app) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Arrow> out;
    for (const char* top : {"src", "include"}) {
        for (const auto& entry : fs::recursive_directory_iterator(app / top)) {
            if (!entry.is_regular_file()) continue;
            const fs::path relative = fs::relative(entry.path(), app);
            const std::string from = folder_of(relative);
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                if (auto to = included_folder(app, relative, m[1].str())) out.push_back({relative.string(), from, *to});
            }
        }
    }
    return out;
}

TEST(AppFolders, FindTheFolderOfEachSourceAndOfEachHeaderItIncludes) {
    const fs::path app(BL_APP_SOURCE_DIR);
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"src/services/clipboard.cpp", "services"},
        {"include/brimlatch_lib/services/clipboard.hpp", "services"},
        {"include/brimlatch_lib/events.hpp", ""},
        {"src/commands/registry.cpp", "commands"},
    };
    for (const auto& [file, folder] : sources) EXPECT_EQ(folder_of(file), folder) << file;

    // The file, what it includes, and the folder that reaches (none for a header from outside app/).
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> includes = {
        {"src/services/clipboard.cpp", "brimlatch_lib/state/app_state.hpp", "state"},
        {"src/services/clipboard.cpp", "../../include/brimlatch_lib/state/app_state.hpp", "state"},
        {"src/services/clipboard.cpp", "./../../include/brimlatch_lib/commands/registry.hpp", "commands"},
        {"src/services/clipboard.cpp", "brimlatch_lib/events.hpp", ""},
        {"include/brimlatch_lib/services/clipboard.hpp", "../state/app_state.hpp", "state"},
        {"src/commands/registry.cpp", "../../../support/include/support/log.hpp", std::nullopt},
        {"src/commands/registry.cpp", "support/log.hpp", std::nullopt},
        {"src/commands/registry.cpp", "brimlatch_lib/no_such.hpp", std::nullopt},
    };
    for (const auto& [file, spelled, folder] : includes)
        EXPECT_EQ(included_folder(app, file, spelled), folder) << file << " includes " << spelled;
}

TEST(AppFolders, EveryIncludePointsToItsOwnFolderOrALowerOne) {
    const auto found = arrows(fs::path(BL_APP_SOURCE_DIR));
    ASSERT_GT(found.size(), 100u) << "the sources were not read";
    std::set<std::string> wrong;
    for (const auto& a : found) {
        ASSERT_TRUE(kRank.contains(a.from)) << a.file << ": a folder without a rank";
        ASSERT_TRUE(kRank.contains(a.to)) << a.file << " includes a folder without a rank: " << a.to;
        if (a.from != a.to && kRank.at(a.to) >= kRank.at(a.from))
            wrong.insert(a.file + ": " + (a.from.empty() ? "brimlatch_lib" : a.from) + " → " + a.to);
    }
    EXPECT_EQ(wrong, std::set<std::string>{});
}

}  // namespace
