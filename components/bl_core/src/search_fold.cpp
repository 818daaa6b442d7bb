#include "search_fold.hpp"

#include <glib.h>

#include "support/glib.hpp"

namespace bl_core {

namespace {

bool is_greek(gunichar c) { return (c >= 0x0370 && c <= 0x03FF) || (c >= 0x1F00 && c <= 0x1FFF); }

bool is_combining_diacritic(gunichar c) { return c >= 0x0300 && c <= 0x036F; }

// The harakat, shadda, sukun and Quranic marks of Arabic, and the points and cantillation of Hebrew: readers add
// them to guide the reading, and a word is searched for without them.
bool is_vowel_mark(gunichar c) {
    if (c >= 0x0591 && c <= 0x05C7) return g_unichar_type(c) == G_UNICODE_NON_SPACING_MARK;
    return (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || c == 0x0670 ||
           (c >= 0x06D6 && c <= 0x06DC) || (c >= 0x06DF && c <= 0x06E4) || c == 0x06E7 || c == 0x06E8 ||
           (c >= 0x06EA && c <= 0x06ED);
}

void append(std::string& out, gunichar c) {
    char buf[6];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
}

}  // namespace

bool is_spaceless_script(char32_t c) {
    // The iteration and prolonged-sound marks of Japanese are of no script of their own but run inside its words.
    if (c == 0x3005 || c == 0x3006 || c == 0x303B || c == 0x30FC || c == 0xFF70) return true;
    switch (g_unichar_get_script(static_cast<gunichar>(c))) {
        case G_UNICODE_SCRIPT_HAN:
        case G_UNICODE_SCRIPT_HIRAGANA:
        case G_UNICODE_SCRIPT_KATAKANA:
        case G_UNICODE_SCRIPT_BOPOMOFO:
        case G_UNICODE_SCRIPT_YI:
        case G_UNICODE_SCRIPT_THAI:
        case G_UNICODE_SCRIPT_LAO:
        case G_UNICODE_SCRIPT_KHMER:
        case G_UNICODE_SCRIPT_MYANMAR:
        case G_UNICODE_SCRIPT_TIBETAN:
        case G_UNICODE_SCRIPT_TAI_THAM:
        case G_UNICODE_SCRIPT_NEW_TAI_LUE:
        case G_UNICODE_SCRIPT_TAI_LE:
        case G_UNICODE_SCRIPT_BALINESE:
        case G_UNICODE_SCRIPT_JAVANESE: return true;
        default: return false;
    }
}

bool fold_for_search(std::string_view text, std::string& out) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return false;
    // NFKC composes a letter typed with its accent as a character of its own (и and a breve is й) and turns the
    // compatibility forms into the letters they stand for. Text that is not UTF-8 is left as it is.
    support::GCharPtr nfkc{g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFKC)};
    if (!nfkc) return false;
    out.clear();
    out.reserve(text.size());
    bool after_greek = false, after_cyrillic = false;
    for (const char* p = nfkc.get(); *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c < 0x80) {
            out += static_cast<char>(c);
            after_greek = after_cyrillic = false;
            continue;
        }
        if (is_vowel_mark(c)) continue;
        // A mark NFKC left standing after a Greek letter is one of its accents.
        if (after_greek && is_combining_diacritic(c)) continue;
        // The stress marks of Russian teaching texts (за́мок); the breve of й is composed with its letter by now.
        if (after_cyrillic && (c == 0x0300 || c == 0x0301)) continue;
        after_greek = is_greek(c);
        after_cyrillic = c >= 0x0400 && c <= 0x04FF;
        if (c == 0x00DF || c == 0x1E9E) {
            out += "ss";
            continue;
        }
        if (c == 0x03C2) c = 0x03C3;       // ς, which a capital Σ lowers to σ
        else if (c == 0x0451) c = 0x0435;  // ё
        else if (c == 0x0401) c = 0x0415;  // Ё
        else if (after_greek) {
            gunichar parts[G_UNICHAR_MAX_DECOMPOSITION_LENGTH];
            const gsize n = g_unichar_fully_decompose(c, FALSE, parts, G_UNICHAR_MAX_DECOMPOSITION_LENGTH);
            bool rest_are_marks = n > 1;
            for (gsize i = 1; i < n; ++i) rest_are_marks = rest_are_marks && is_combining_diacritic(parts[i]);
            if (rest_are_marks) c = parts[0];
        }
        append(out, c);
    }
    return true;
}

}  // namespace bl_core
