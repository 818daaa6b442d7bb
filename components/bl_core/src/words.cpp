#include "words.hpp"

#include <string>
#include <vector>

#include <glib.h>
#include <sqlite3.h>

#include "fts5_api.hpp"
#include "search_fold.hpp"

namespace bl_core {

namespace {

struct Words {
    fts5_tokenizer unicode61;
    Fts5Tokenizer* inner;
};

int create(void* context, const char** args, int n_args, Fts5Tokenizer** out) {
    auto* api = static_cast<fts5_api*>(context);
    void* user = nullptr;
    fts5_tokenizer unicode61;
    if (int rc = api->xFindTokenizer(api, "unicode61", &user, &unicode61); rc != SQLITE_OK) return rc;
    Fts5Tokenizer* inner = nullptr;
    if (int rc = unicode61.xCreate(user, args, n_args, &inner); rc != SQLITE_OK) return rc;
    *out = reinterpret_cast<Fts5Tokenizer*>(new Words{unicode61, inner});
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) {
    auto* w = reinterpret_cast<Words*>(t);
    w->unicode61.xDelete(w->inner);
    delete w;
}

using Emit = int (*)(void*, int, const char*, int, int, int);

// What one tokenize call hands the words unicode61 finds.
struct Pass {
    void* ctx;
    Emit emit;
    bool document;
    std::string_view text;  // the folded text the offsets point into
    std::string buf;
};

bool is_letter(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    const gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
    return c < 0x110000 && g_unichar_isalpha(c);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The + or # run after the word ending at `end`, when the word ends in a letter and no letter follows the run.
std::size_t sign_run(std::string_view text, std::size_t end) {
    std::size_t n = 0;
    while (end + n < text.size() && (text[end + n] == '+' || text[end + n] == '#')) ++n;
    if (n == 0 || is_letter(text, end + n)) return 0;
    const char* last = g_utf8_find_prev_char(text.data(), text.data() + end);
    if (last == nullptr || !is_letter(text, static_cast<std::size_t>(last - text.data()))) return 0;
    return n;
}

// A word right after a lone - that starts with a letter and a capital: the D of -DNAME is the flag, NAME the word.
bool is_flag(std::string_view text, std::size_t start, std::size_t end) {
    if (start == 0 || text[start - 1] != '-' || end - start < 2) return false;
    if (start >= 2) {
        const char* before = g_utf8_find_prev_char(text.data(), text.data() + start - 1);
        const gunichar b = g_utf8_get_char(before);
        if (g_unichar_isalnum(b) || b == '-') return false;
    }
    return is_ascii_letter(text[start]) && text[start + 1] >= 'A' && text[start + 1] <= 'Z';
}

bool has_spaceless(const char* token, int n) {
    // Every such script lies beyond U+0800, so a token of one- and two-byte characters holds none.
    for (int i = 0; i < n; ++i)
        if (static_cast<unsigned char>(token[i]) >= 0xE0) return true;
    return false;
}

// Splits a token at the edges of spaceless runs; each run goes as its pairs and its last character.
int emit_runs(Pass& p, const char* token, int n, int start, int end) {
    std::vector<const char*> run;  // the starts of the run's characters
    auto flush_run = [&](const char* stop) -> int {
        for (std::size_t i = 0; i < run.size(); ++i) {
            const char* to = i + 2 < run.size() ? run[i + 2] : stop;
            if (int rc = p.emit(p.ctx, 0, run[i], static_cast<int>(to - run[i]), start, end); rc != SQLITE_OK)
                return rc;
        }
        run.clear();
        return SQLITE_OK;
    };
    const char* other = nullptr;  // the start of a run of other characters
    const char* stop = token + n;
    for (const char* c = token; c < stop; c = g_utf8_next_char(c)) {
        if (is_spaceless_script(g_utf8_get_char(c))) {
            if (other != nullptr) {
                if (int rc = p.emit(p.ctx, 0, other, static_cast<int>(c - other), start, end); rc != SQLITE_OK)
                    return rc;
                other = nullptr;
            }
            run.push_back(c);
        } else {
            if (int rc = flush_run(c); rc != SQLITE_OK) return rc;
            if (other == nullptr) other = c;
        }
    }
    if (int rc = flush_run(stop); rc != SQLITE_OK) return rc;
    if (other != nullptr) return p.emit(p.ctx, 0, other, static_cast<int>(stop - other), start, end);
    return SQLITE_OK;
}

int on_token(void* context, int flags, const char* token, int n, int start, int end) {
    auto& p = *static_cast<Pass*>(context);
    if (has_spaceless(token, n)) return emit_runs(p, token, n, start, end);
    const auto from = static_cast<std::size_t>(start), to = static_cast<std::size_t>(end);
    if (const std::size_t signs = sign_run(p.text, to); signs > 0) {
        p.buf.assign(token, static_cast<std::size_t>(n));
        p.buf.append(p.text.substr(to, signs));
        return p.emit(p.ctx, flags, p.buf.data(), static_cast<int>(p.buf.size()), start, end + static_cast<int>(signs));
    }
    if (int rc = p.emit(p.ctx, flags, token, n, start, end); rc != SQLITE_OK) return rc;
    if (p.document && is_flag(p.text, from, to))
        return p.emit(p.ctx, FTS5_TOKEN_COLOCATED, token + 1, n - 1, start + 1, end);
    return SQLITE_OK;
}

int tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n_text, Emit emit) {
    auto* w = reinterpret_cast<Words*>(t);
    std::string folded;
    std::string_view input(text, static_cast<std::size_t>(n_text));
    if (fold_for_search(input, folded)) input = folded;
    Pass pass{ctx, emit, (flags & FTS5_TOKENIZE_DOCUMENT) != 0, input, {}};
    return w->unicode61.xTokenize(w->inner, &pass, flags, input.data(), static_cast<int>(input.size()), on_token);
}

}  // namespace

Result<void> register_words_tokenizer(sqlite3* db) {
    auto api = fts5_api_of(db);
    if (!api) return std::unexpected(api.error());
    fts5_tokenizer tokenizer{create, destroy, tokenize};
    if ((*api)->xCreateTokenizer(*api, "bl_words", *api, &tokenizer, nullptr) != SQLITE_OK)
        return std::unexpected(Error::db(sqlite3_errmsg(db)));
    return {};
}

}  // namespace bl_core
