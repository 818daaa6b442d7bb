#pragma once
// Whether a text holds a phrase as a trigram FTS5 table sees it: the answer of the table's MATCH on the phrase
// written as one string, found from the text alone with the connection's own tokenizer. For walking rows in
// another index's order, where building the match set of a common phrase costs more than testing the rows seen.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bl_core/db.hpp"

namespace bl_core {

class TrigramPhrase {
public:
    // `options`: the table's tokenizer arguments after "trigram" (pairs such as "remove_diacritics", "1"); the
    // tokenizer must fold case, as it does unless told otherwise.
    static Result<TrigramPhrase> make(Conn& conn, std::span<const char* const> options, std::string_view phrase);
    TrigramPhrase(TrigramPhrase&& other) noexcept;
    TrigramPhrase& operator=(TrigramPhrase&&) = delete;
    ~TrigramPhrase();

    // false when the phrase is shorter than a trigram: MATCH has its own answer then, so ask the index.
    bool has_tokens() const { return !tokens_.empty(); }
    bool matches(std::string_view text) const;

private:
    struct Tokenizer;
    TrigramPhrase(Tokenizer* tokenizer, std::vector<std::string> tokens);
    bool matches_tokens(std::string_view text) const;

    Tokenizer* tokenizer_;
    std::vector<std::string> tokens_;
    std::vector<std::size_t> fallback_;  // for each token, the longest proper prefix of tokens that also ends there
    std::string folded_;                 // the folded characters the tokens spell, when they are all ASCII
};

}  // namespace bl_core
