#include "bl_notes/fts.hpp"

#include <glib.h>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace bl_notes::fts {
namespace {

bool is_alphanumeric(gunichar c) {
    if (g_unichar_isalpha(c)) return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER: return true;
        default: return false;
    }
}

// Marks and the joiners are part of words in scripts such as Devanagari and Bengali (a virama, a nukta, a
// conjunct held apart by ZWNJ); the index keeps them, so dropping them here would make those words unfindable.
bool is_word_part(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK: return true;
        default: return c == 0x200C || c == 0x200D;
    }
}

bool is_kept_punctuation(gunichar c) { return c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; }

bool is_sign(char c) { return c == '+' || c == '#'; }

// The end of the + or # run at `at` when it belongs to the word before it, as the index keeps it: after a letter
// and before no letter (C++, C#, but a+b is two words). `at` itself otherwise.
std::size_t sign_run_end(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && is_sign(text[end])) ++end;
    std::size_t next = end;
    if (end < text.size() && g_unichar_isalpha(support::utf8::next(text, next))) return at;
    return end;
}

}  // namespace

std::optional<std::string> prefix_query(std::string_view text) {
    std::string query, piece;
    bool has_alphanumeric = false;
    // A dropped character still ends a word, as it does in the indexed text: VERSION=1.2 is the words VERSION, 1
    // and 2 there, and gluing them into VERSION1.2 here would find nothing. The break is written as a space
    // inside the phrase, so the words stay one phrase in the order typed.
    bool pending_break = false;
    bool after_letter = false;
    auto finish_piece = [&] {
        if (has_alphanumeric) {
            if (!query.empty()) query += ' ';
            query += '"';
            query += piece;
            query += "\"*";
        }
        piece.clear();
        has_alphanumeric = false;
        pending_break = false;
        after_letter = false;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const gunichar c = support::utf8::next(text, at);
        if (support::text::is_white_space(c)) {
            finish_piece();
            continue;
        }
        const bool alphanumeric = is_alphanumeric(c);
        if (alphanumeric || is_word_part(c) || is_kept_punctuation(c)) {
            if (pending_break && !piece.empty()) piece += ' ';
            pending_break = false;
            piece.append(text.substr(start, at - start));
            has_alphanumeric = has_alphanumeric || alphanumeric;
            after_letter = g_unichar_isalpha(c);
        } else if (const std::size_t end = c < 0x80 && is_sign(static_cast<char>(c)) && after_letter && !pending_break
                                               ? sign_run_end(text, start)
                                               : start;
                   end > start) {
            piece.append(text.substr(start, end - start));
            at = end;
            after_letter = false;
        } else {
            pending_break = true;
        }
    }
    finish_piece();
    if (query.empty()) return std::nullopt;
    return query;
}

}  // namespace bl_notes::fts
