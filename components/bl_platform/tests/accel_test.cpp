/*
 * Checks with tables how shortcut texts are read and written in two notations, one with plus signs
 * and GTK's with angle brackets. What the two parsers accept is written back with to_string, so
 * those rows show the canonical form as well as the acceptance. from_str explains a refusal in
 * words that are compared exactly, while from_gtk gives no reason. validate_global is a further
 * rule on top: an accelerator can be read without trouble and still be unfit for the whole
 * desktop.
 */
#include "bl_platform/accel.hpp"

#include <gtest/gtest.h>

using namespace bl_platform::accel;

namespace {
// The canonical text, or the parse error's message.
std::string read(std::string_view s) {
    auto a = from_str(s);
    return a ? to_string(*a) : a.error().message();
}
// The result is written in the notation with plus signs, so a row shows the translation:
// <Mod4><Mod1>n becomes Super+Alt+N.
std::string gtk(std::string_view s) {
    auto a = from_gtk(s);
    return a ? to_string(*a) : "none";
}
}  // namespace

TEST(ValidKey, Table) {
    struct Case {
        std::string_view key;
        bool valid;
    };
    // Named keys must be in capitals here, so f5 and Space fail although from_str takes both,
    // while a single letter passes in either case. What follows F is read as a number from 1 to
    // 24, which is why F01 and F+5 pass and F00 and F100 do not.
    const Case cases[] = {
        {"A", true},         {"z", true},    {"0", true},     {"9", true},     {"F1", true},     {"F24", true},
        {"F01", true},       {"F09", true},  {"F+5", true},   {"SPACE", true}, {"", false},      {"+", false},
        {" ", false},        {"F0", false},  {"F00", false},  {"F25", false},  {"F99", false},   {"F+", false},
        {"F-", false},       {"F-1", false}, {"F100", false}, {"f5", false},   {"Space", false}, {"ESC", false},
        {"\xC3\xA9", false}, {"TAB", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_key(c.key), c.valid) << '"' << c.key << '"';
}

TEST(FromStr, Table) {
    const std::string expected = ": expected e.g. \"Super+Shift+N\"";
    struct Case {
        std::string_view input;
        std::string expect;
    };
    // Modifiers may come in any order and case, with blanks around them, and come out as Super,
    // Ctrl, Alt, Shift. Other names and repeats fold together: in Cmd+Win+Ctrl+Ctrl+x the first
    // two both mean Super, which leaves Super+Ctrl+X. F01 keeps its zero. A refusal quotes the
    // input with its blanks and escapes quotes, backslashes and line breaks.
    const Case cases[] = {
        {"Super+Alt+N", "Super+Alt+N"},
        {"super+alt+n", "Super+Alt+N"},
        {"alt+SUPER+N", "Super+Alt+N"},
        {"shift+ctrl+super+a", "Super+Ctrl+Shift+A"},
        {"alt + f5", "Alt+F5"},
        {"Ctrl+space", "Ctrl+SPACE"},
        {"n", "N"},
        {"control+meta+1", "Super+Ctrl+1"},
        {"Cmd+Win+Ctrl+Ctrl+x", "Super+Ctrl+X"},
        {"Ctrl+F24", "Ctrl+F24"},
        {"Ctrl+F01", "Ctrl+F01"},
        {"Ctrl+", "invalid accelerator \"Ctrl+\"" + expected},
        {"Ctrl++", "invalid accelerator \"Ctrl++\"" + expected},
        {"+", "invalid accelerator \"+\"" + expected},
        {"", "invalid accelerator \"\"" + expected},
        {" Ctrl + ", "invalid accelerator \" Ctrl + \"" + expected},
        {"Hyper+N", "invalid accelerator \"Hyper+N\"" + expected},
        {"Primary+N", "invalid accelerator \"Primary+N\"" + expected},
        {"Ctrl+F25", "invalid accelerator \"Ctrl+F25\"" + expected},
        {"Ctrl+F0", "invalid accelerator \"Ctrl+F0\"" + expected},
        {"Ctrl+Esc", "invalid accelerator \"Ctrl+Esc\"" + expected},
        {"Ctrl+Tab", "invalid accelerator \"Ctrl+Tab\"" + expected},
        {"Ctrl+\xC3\xA9", "invalid accelerator \"Ctrl+\xC3\xA9\"" + expected},
        {"Ctrl+\"\\", "invalid accelerator \"Ctrl+\\\"\\\\\"" + expected},
        {"Ctrl+\n", "invalid accelerator \"Ctrl+\\n\"" + expected},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expect) << '"' << c.input << '"';
}

TEST(FromStr, CanonicalTextReadsBackToTheSameAccelerator) {
    for (std::string_view s : {"Super+Ctrl+Alt+Shift+SPACE", "Alt+F01", "Ctrl+Shift+0", "Super+Z"}) {
        auto a = from_str(s);
        ASSERT_TRUE(a) << s;
        EXPECT_EQ(to_string(*a), s);
        // The default accelerator stands in for a failed second reading, so a failure shows as a
        // mismatch and no error is dereferenced.
        EXPECT_EQ(from_str(to_string(*a)).value_or(Accelerator{}), *a) << s;
    }
}

TEST(ValidateGlobal, Table) {
    struct Case {
        std::string_view input;
        std::string expect;
    };
    // Shift alone is not enough, because Shift+A is just a typed capital, and function keys get no
    // exception. One of Ctrl, Alt or Super is enough, with or without Shift.
    const Case cases[] = {
        {"Shift+A", "Shift+A: add Ctrl, Alt or Super so it does not steal normal typing"},
        {"F5", "F5: add Ctrl, Alt or Super so it does not steal normal typing"},
        {"Super+A", "ok"},
        {"Ctrl+F5", "ok"},
        {"Alt+Shift+SPACE", "ok"},
    };
    for (const auto& c : cases) {
        auto a = from_str(c.input);
        ASSERT_TRUE(a) << c.input;
        auto v = validate_global(*a);
        EXPECT_EQ(v ? "ok" : v.error().message(), c.expect) << c.input;
    }
}

TEST(ToGtk, Table) {
    struct Case {
        std::string_view input;
        std::string expect;
    };
    // The order here is Control, Alt, Shift, Super, which differs from that of to_string. Letters
    // and the space key turn to lower case, while function keys keep their capital F.
    const Case cases[] = {
        {"Super+Alt+N", "<Alt><Super>n"},
        {"Ctrl+Shift+SPACE", "<Control><Shift>space"},
        {"Super+Ctrl+Alt+Shift+7", "<Control><Alt><Shift><Super>7"},
        {"Ctrl+F5", "<Control>F5"},
        {"Ctrl+F01", "<Control>F1"},  // GNOME knows no key named F01
        {"Alt+F24", "<Alt>F24"},
    };
    // The parse result is dereferenced unchecked, so each input must be one that from_str accepts.
    for (const auto& c : cases) EXPECT_EQ(to_gtk(*from_str(c.input)), c.expect) << c.input;
}

// Each row as gtk_accelerator_parse of GTK 3.24 reads it: a key or nothing.
TEST(FromGtk, Table) {
    // Modifier names match in any case, but named keys only in their exact spelling. Mod1 counts
    // as Alt, while Mod4, Meta and Hyper count as Super. Mod2, Mod3, Mod5 and Release are accepted
    // and dropped, so <Mod3>a is a plain A, whereas an unknown name such as Mod6 refuses the whole
    // text. Cmd and Win, which from_str knows, are unknown here.
    struct Case {
        std::string_view input;
        std::string expect;
    };
    // L1 to L10 are other names of F11 to F20, and R1 to R4 of F21 to F24: L10 is 10 + 10, so F20,
    // and R5 would be F25 and is refused. One XF86 prefix is dropped, a second is not.
    const Case cases[] = {
        {"<Primary><Shift>space", "Ctrl+Shift+SPACE"},
        {"<Hyper>n", "Super+N"},
        {"<Mod4><Mod1>n", "Super+Alt+N"},
        {"<CONTROL><meta>F12", "Super+Ctrl+F12"},
        {"<Alt>F4", "Alt+F4"},
        {"a", "A"},
        {"<Super>A", "Super+A"},
        {"<sUpEr>a", "Super+A"},
        {"<Super><Super>a", "Super+A"},
        {"<Ctl>a", "Ctrl+A"},
        {"<Shft>a", "Shift+A"},
        {"<Mod2><Super>a", "Super+A"},
        {"<Mod3>a", "A"},
        {"<Mod5>a", "A"},
        {"<Release><Super>a", "Super+A"},
        {"<Super>1", "Super+1"},
        {"<Super>F24", "Super+F24"},
        {"<Super>L1", "Super+F11"},
        {"<Super>L10", "Super+F20"},
        {"<Super>R4", "Super+F24"},
        {"<Super>XF86F5", "Super+F5"},
        {"<Super>XF86a", "Super+A"},
        {"XF86space", "SPACE"},
        {"<Mod6>a", "none"},
        {"<Foo>a", "none"},
        {"<Super><Foo>a", "none"},
        {"<Super>f5", "none"},
        {"<Super>F05", "none"},
        {"<Super>F+5", "none"},
        {"<Super>F0", "none"},
        {"<Super>F25", "none"},
        {"<Super>R5", "none"},
        {"<Super>L11", "none"},
        {"<Super>l1", "none"},
        {"<Super>Space", "none"},
        {"<Super>SPACE", "none"},
        {"<Super>XF86XF86F5", "none"},
        {"<Super>XF86", "none"},
        {"<Super>ab", "none"},
        {"<Super>a<Alt>", "none"},
        {" <Super>a", "none"},
        {"<Super>a ", "none"},
        {"<Super> a", "none"},
        {"  <Alt><Super>n  ", "none"},
        {"<Control >a", "none"},
        {"< Control>a", "none"},
        {"<Ctrl>\ta", "none"},
        {"<Super>\xC3\xA9", "none"},
        {"<Mod2>", "none"},
        {"<Super>", "none"},
        {"<Super", "none"},
        {"<>a", "none"},
        {"<Cmd>a", "none"},
        {"<Win>a", "none"},
        {"<Alt> a", "none"},
        {"<Alt>Tab", "none"},
        {"disabled", "none"},
        {"", "none"},
    };
    // The quotes around the input make leading and trailing blanks visible in a failure.
    for (const auto& c : cases) EXPECT_EQ(gtk(c.input), c.expect) << '"' << c.input << '"';
}
