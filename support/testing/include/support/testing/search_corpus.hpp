#pragma once
// Texts in the twelve interface languages and the scripts written without spaces, with the developer's words
// (flags, identifiers, C++ and C#), for the searches to be held against what a plain scan of the same texts finds.
#include <string>
#include <string_view>
#include <vector>

namespace support::testing {

struct CorpusNote {
    const char* title;
    const char* body;
};

const std::vector<CorpusNote>& search_corpus();

// The queries tried against it: typed words and phrases, and every run of one to three characters of each
// spaceless run in the corpus.
std::vector<std::string> search_corpus_queries();

// The text as a reader compares it: lower case, compatibility forms as their letters, ß as ss, no accents on
// Latin or Greek letters and
// one sigma for the final one, no stress marks and ё as е in Cyrillic (й stays), no vowel marks in Arabic and Hebrew.
std::string plain_fold(std::string_view text);

// Whether the folded text holds the folded piece where a word or a part of one starts: at the start, after a
// character that is neither letter nor digit or is of a spaceless script, after the flag letter of -DNAME, or anywhere in a spaceless script.
bool holds_word_start(std::string_view folded_text, std::string_view folded_piece);

}  // namespace support::testing
