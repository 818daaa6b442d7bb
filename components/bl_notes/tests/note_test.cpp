#include "bl_notes/note.hpp"

#include <gtest/gtest.h>

#include "support/fs.hpp"
#include "support/json.hpp"

namespace {

using support::json::Json;

// A text of the shared table: strings joined, a number repeating the string before it that many times in all.
std::string text_of(const Json& spec) {
    if (spec.is_string()) return spec.get<std::string>();
    std::string out;
    std::string last;
    for (const Json& piece : spec) {
        if (piece.is_string()) {
            last = piece.get<std::string>();
            out += last;
        } else {
            for (int i = 1; i < piece.get<int>(); ++i) out += last;
        }
    }
    return out;
}

// The table the page's tests read too: they show that a row headed from each start reads as from its whole body.
TEST(NoteRow, TheBodysStartKeepsWhatARowShows) {
    auto file = support::fs::read_file(BL_ROW_START_CASES, 1 << 20);
    ASSERT_TRUE(file) << BL_ROW_START_CASES;
    const Json cases = Json::parse(*file);
    ASSERT_GE(cases.size(), 10u);
    for (const Json& c : cases)
        EXPECT_EQ(bl_notes::body_start(text_of(c["body"])), text_of(c["start"])) << c["name"].get<std::string>();
}

}  // namespace
