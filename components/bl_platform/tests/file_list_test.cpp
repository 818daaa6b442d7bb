/*
 * Checks how a clipboard text that lists copied files turns into paths, and how a single file URI
 * turns into one. Both refuse by giving no value, shown as "none" in the tables, and one unusable
 * line voids a whole list.
 */
#include "bl_platform/clipboard.hpp"

#include <gtest/gtest.h>

using bl_platform::clipboard::file_uri_to_path;
using bl_platform::clipboard::parse_file_list;

namespace {
std::string render(const std::optional<std::vector<std::filesystem::path>>& paths) {
    if (!paths) return "none";
    std::string out;
    for (const auto& p : *paths) out += (out.empty() ? "" : "|") + p.string();
    return out;
}
}  // namespace

TEST(FileList, Table) {
    struct Case {
        std::string text;
        std::string expect;
    };
    // A first line of copy or cut is skipped and leaves no trace in the result, as are empty lines
    // and comments. With nothing but that word there is no list.
    const Case cases[] = {
        {"copy\nfile:///home/a/My%20File.txt\nfile:///tmp/b", "/home/a/My File.txt|/tmp/b"},
        {"cut\nfile:///home/a/My%20File.txt\nfile:///tmp/b", "/home/a/My File.txt|/tmp/b"},
        {"copy\r\nfile:///x\r\n\r\n# a comment\r\nfile:///y\r\n", "/x|/y"},
        {"file:///only", "/only"},
        {"  file:///padded  \n", "/padded"},
        {"copy", "none"},
        {"", "none"},
        {"file:///a\nhttp://example.org/b", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(parse_file_list(c.text)), c.expect) << c.text;
}

TEST(FileUri, Table) {
    struct Case {
        std::string uri;
        std::string expect;
    };
    // Only an empty host or localhost is accepted, and the scheme must be in small letters. A
    // percent sign without a readable number after it stays as it is, while %+5 is read as 5. The
    // decoded bytes must be valid UTF-8, so %C3%A9 passes and %FF alone does not.
    const Case cases[] = {
        {"file:///home/u/x", "/home/u/x"},
        {"file://localhost/home/u/x", "/home/u/x"},
        {"file://otherhost/home/u/x", "none"},
        {"file://localhost", "none"},
        {"FILE:///home/u/x", "none"},
        {"file:/home/u/x", "none"},
        {"file://", "none"},
        {"file:///a%", "/a%"},
        {"file:///a%2", "/a%2"},
        {"file:///a%zz", "/a%zz"},
        {"file:///a%+5", "/a\x05"},
        {"file:///caf%C3%A9", "/caf\xC3\xA9"},
        {"file:///a%FF", "none"},
        {"file:///a%\xC3\xA9", "/a%\xC3\xA9"},  // a literal letter after the percent sign stays as it is
        {"file:///a%\xC3/", "none"},            // half a letter is not text
        {"file:///bad\xFF", "none"},
        {" \tfile:///spaced\n", "/spaced"},
    };
    for (const auto& c : cases) {
        auto p = file_uri_to_path(c.uri);
        EXPECT_EQ(p ? p->string() : "none", c.expect) << c.uri;
    }
}
