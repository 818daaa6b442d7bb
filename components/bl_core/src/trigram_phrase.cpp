/*
 * Tests whether a text contains a phrase by the rules of the trigram tokenizer, without an index.
 * make() runs the phrase through the tokenizer once and keeps its three-character windows, from
 * which the constructor derives a fallback table and, for ASCII phrases, the folded spelling.
 * matches() then compares ASCII text directly and streams other text through the same tokenizer,
 * looking for the windows in a row.
 */
#include "bl_core/trigram_phrase.hpp"

#include <algorithm>
#include <memory>

#include <sqlite3.h>

#include "trigram.hpp"

namespace bl_core {

struct TrigramPhrase::Tokenizer {
    // The handle has to be deleted through the same set of calls that created it, so the two are
    // kept together.
    fts5_tokenizer calls{};
    Fts5Tokenizer* handle = nullptr;

    ~Tokenizer() {
        if (handle != nullptr) calls.xDelete(handle);
    }
};

namespace {

// Tells the tokenizer to stop: the phrase is found, the rest of the text does not matter.
constexpr int found_code = SQLITE_DONE;

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<TrigramPhrase> TrigramPhrase::make(Conn& conn, std::span<const char* const> options, std::string_view phrase) {
    auto api = fts5(conn.raw());
    if (!api) return std::unexpected(api.error());
    void* context = nullptr;
    fts5_tokenizer calls{};
    if ((*api)->xFindTokenizer(*api, "trigram", &context, &calls) != SQLITE_OK)
        return std::unexpected(Error::db("the library has no trigram tokenizer"));
    auto tokenizer = std::make_unique<Tokenizer>();
    tokenizer->calls = calls;
    if (calls.xCreate(context, const_cast<const char**>(options.data()), static_cast<int>(options.size()),
                      &tokenizer->handle) != SQLITE_OK) {
        // Nothing was created, so the destructor must not pass whatever is left here to xDelete.
        tokenizer->handle = nullptr;
        return std::unexpected(Error::db("the trigram tokenizer refused its options"));
    }
    // The callback copies each token, because the tokenizer may reuse its buffer for the next one.
    std::vector<std::string> tokens;
    auto keep = [](void* out, int, const char* token, int n, int, int) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<std::size_t>(n));
        return SQLITE_OK;
    };
    if (calls.xTokenize(tokenizer->handle, &tokens, FTS5_TOKENIZE_QUERY, phrase.data(), static_cast<int>(phrase.size()),
                        keep) != SQLITE_OK)
        return std::unexpected(Error::db("the trigram tokenizer failed on the phrase"));
    // Ownership passes to the phrase, whose destructor deletes the tokenizer; until here an early
    // return frees it.
    return TrigramPhrase(tokenizer.release(), std::move(tokens));
}

TrigramPhrase::TrigramPhrase(Tokenizer* tokenizer, std::vector<std::string> tokens)
    : tokenizer_(tokenizer), tokens_(std::move(tokens)), fallback_(tokens_.size(), 0) {
    // For each window, the table holds the length of the longest proper prefix of the phrase's
    // windows that also ends there. The phrase "ababab" has the windows aba, bab, aba, bab and
    // gets 0, 0, 1, 2.
    for (std::size_t i = 1, k = 0; i < tokens_.size(); ++i) {
        while (k > 0 && tokens_[i] != tokens_[k]) k = fallback_[k - 1];
        if (tokens_[i] == tokens_[k]) ++k;
        fallback_[i] = k;
    }
    // Each window overlaps the next by two characters, so the windows spell the folded phrase.
    if (!tokens_.empty() && std::all_of(tokens_.begin(), tokens_.end(), [](const std::string& t) {
            return t.size() == 3 && is_ascii(t);
        })) {
        // The first window gives three characters and each later one its last: hel, ell, llo
        // become "hel", "hell", "hello". If a window is not ASCII, folded_ stays empty.
        folded_ = tokens_.front();
        for (std::size_t i = 1; i < tokens_.size(); ++i) folded_ += tokens_[i][2];
    }
}

TrigramPhrase::TrigramPhrase(TrigramPhrase&& other) noexcept
    : tokenizer_(other.tokenizer_),
      tokens_(std::move(other.tokens_)),
      fallback_(std::move(other.fallback_)),
      folded_(std::move(other.folded_)) {
    other.tokenizer_ = nullptr;
}

TrigramPhrase::~TrigramPhrase() { delete tokenizer_; }

bool TrigramPhrase::matches(std::string_view text) const {
    // A phrase shorter than three characters has no windows and matches nothing.
    if (tokens_.empty()) return false;
    // ASCII text folds to its lower case and nothing else, so its windows can only equal ASCII ones: the phrase
    // is then a plain substring of the lowered text, or absent.
    if (is_ascii(text)) {
        // An empty folded_ here means the phrase has a window that ASCII text cannot produce.
        if (folded_.empty() || text.size() < folded_.size()) return false;
        // Only the text's side is lowered, as folded_ has been through the tokenizer already.
        auto same = [](char a, char b) { return ascii_lower(a) == b; };
        return std::search(text.begin(), text.end(), folded_.begin(), folded_.end(), same) != text.end();
    }
    return matches_tokens(text);
}

// The text's windows streamed through a search for the phrase's windows in a row.
bool TrigramPhrase::matches_tokens(std::string_view text) const {
    struct Walk {
        const TrigramPhrase* phrase;
        // How many of the phrase's windows the latest windows of the text match in a row.
        std::size_t matched = 0;
    } walk{this};
    auto step = [](void* state, int, const char* token, int n, int, int) {
        auto& w = *static_cast<Walk*>(state);
        const auto& tokens = w.phrase->tokens_;
        const std::string_view seen(token, static_cast<std::size_t>(n));
        while (w.matched > 0 && seen != tokens[w.matched]) w.matched = w.phrase->fallback_[w.matched - 1];
        // After a mismatch the table has shortened the match without rereading text. With aba,
        // bab, aba, bab, three matched and then "bac" seen, it falls to 1 and then to 0.
        if (seen == tokens[w.matched]) ++w.matched;
        // The walk has to stop at a full match, since another call would read past the last
        // window.
        return w.matched == tokens.size() ? found_code : SQLITE_OK;
    };
    // The tokenizer hands back the callback's code, so found_code means a match; an ordinary end
    // or a tokenizer error counts as none.
    return tokenizer_->calls.xTokenize(tokenizer_->handle, &walk, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                       static_cast<int>(text.size()), step) == found_code;
}

}  // namespace bl_core
