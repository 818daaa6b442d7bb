// app/'s folders rank one way, as the pages' areas do: a file includes a header of its own folder or of a lower
// one, so no chain of includes leads from a folder back to itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The headers directly in brimlatch_lib/ (the event names) sit below every folder.
const std::map<std::string, int> kRank = {
    {"", 0},        {"windows", 1}, {"i18n", 1},    {"services", 2},
    {"state", 3},   {"tray", 4},    {"commands", 5}, {"shell", 6},
};

struct Arrow {
    std::string file, from, to;
};

// "app/src/services/sync.cpp" and "app/include/brimlatch_lib/services/sync.hpp" lie in "services".
std::string folder_of(const fs::path& relative) {
    auto it = relative.begin();
    if (*it == "include") ++it;  // include/brimlatch_lib/...
    ++it;                        // src/ or brimlatch_lib/
    const fs::path first = *it;
    return std::next(it) == relative.end() ? std::string() : first.string();
}

std::vector<Arrow> arrows(const fs::path& app) {
    static const std::regex include(R"re(^\s*#\s*include\s*"brimlatch_lib/([^"]+)")re");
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
                const fs::path target = m[1].str();
                const std::string to = std::next(target.begin()) == target.end() ? std::string() : target.begin()->string();
                out.push_back({relative.string(), from, to});
            }
        }
    }
    return out;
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
