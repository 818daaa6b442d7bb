#include "trigram.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <sqlite3.h>

#include "fts5_api.hpp"
#include "search_fold.hpp"
#include "support/glib.hpp"

namespace bl_core {

namespace {

struct Options {
    bool case_sensitive = false;
    bool remove_diacritics = false;
};

// One character of the input after folding, with the bytes of the input it came from.
struct Char {
    gunichar folded;
    int start;
    int end;
};

bool is_combining_diacritic(gunichar c) { return c >= 0x0300 && c <= 0x036F; }

gunichar fold(gunichar c, const Options& o) {
    // ASCII has no accents to lose: most text is ASCII, and the tables below cost far more than this.
    if (c < 0x80) return !o.case_sensitive && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    if (!o.case_sensitive) c = g_unichar_tolower(c);
    // Like the library's own option, only Latin letters lose their accents: marks of other scripts (the Devanagari
    // virama, say) carry meaning.
    if (o.remove_diacritics && g_unichar_get_script(c) == G_UNICODE_SCRIPT_LATIN) {
        gunichar parts[G_UNICHAR_MAX_DECOMPOSITION_LENGTH];
        gsize n = g_unichar_fully_decompose(c, FALSE, parts, G_UNICHAR_MAX_DECOMPOSITION_LENGTH);
        if (n > 1) {
            bool rest_are_marks = true;
            for (gsize i = 1; i < n; ++i) rest_are_marks = rest_are_marks && is_combining_diacritic(parts[i]);
            if (rest_are_marks) c = parts[0];
        }
    }
    return c;
}

int create(void*, const char** args, int n_args, Fts5Tokenizer** out) {
    auto* o = new Options;
    for (int i = 0; i + 1 < n_args; i += 2) {
        const char* key = args[i];
        const char* value = args[i + 1];
        bool on = std::strcmp(value, "1") == 0;
        if (!on && std::strcmp(value, "0") != 0) {
            delete o;
            return SQLITE_ERROR;
        }
        if (std::strcmp(key, "case_sensitive") == 0) o->case_sensitive = on;
        else if (std::strcmp(key, "remove_diacritics") == 0) o->remove_diacritics = on;
        else {
            delete o;
            return SQLITE_ERROR;
        }
    }
    if (n_args % 2 != 0) {
        delete o;
        return SQLITE_ERROR;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(o);
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) { delete reinterpret_cast<Options*>(t); }

// The next character at `pos` and its length in bytes; a stray byte becomes one replacement character.
gunichar next_char(const char* text, int n_text, int pos, int& len) {
    gunichar c = g_utf8_get_char_validated(text + pos, n_text - pos);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
        len = 1;
        return 0xFFFD;
    }
    len = static_cast<int>(g_utf8_next_char(text + pos) - (text + pos));
    return c;
}

bool continues_cluster(gunichar c) { return g_unichar_combining_class(c) != 0 || is_combining_diacritic(c); }

// Appends one letter with the marks that follow it (the bytes from `start` to `end`), composed first: a letter
// typed with its accent as a character of its own then indexes like the same letter typed whole.
void add_cluster(const char* text, int start, int end, std::vector<gunichar>& cluster, const Options& o,
                 std::vector<Char>& chars) {
    gunichar a = 0, b = 0;
    const bool composed = cluster.size() == 1 && (cluster[0] < 0x80 || !g_unichar_decompose(cluster[0], &a, &b));
    if (!composed && cluster[0] != 0xFFFD) {
        if (support::GCharPtr nfc{g_utf8_normalize(text + start, end - start, G_NORMALIZE_NFC)}) {
            cluster.clear();
            for (const char* p = nfc.get(); *p != '\0'; p = g_utf8_next_char(p)) cluster.push_back(g_utf8_get_char(p));
        }
    }
    const bool latin = g_unichar_get_script(cluster[0]) == G_UNICODE_SCRIPT_LATIN;
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        // A mark left over that no composed letter holds is an accent of its letter, lost with it in Latin script.
        if (i > 0 && o.remove_diacritics && latin && is_combining_diacritic(cluster[i])) continue;
        chars.push_back({fold(cluster[i], o), start, end});
    }
}

int tokenize(Fts5Tokenizer* t, void* ctx, int, const char* text, int n_text,
             int (*emit)(void*, int, const char*, int, int, int)) {
    const auto& o = *reinterpret_cast<Options*>(t);
    std::string folded;
    if (fold_for_search(std::string_view(text, static_cast<std::size_t>(n_text)), folded)) {
        text = folded.data();
        n_text = static_cast<int>(folded.size());
    }
    std::vector<Char> chars;
    chars.reserve(static_cast<std::size_t>(n_text));
    std::vector<gunichar> cluster;
    int pos = 0;
    while (pos < n_text) {
        const int start = pos;
        int len;
        cluster.assign(1, next_char(text, n_text, pos, len));
        pos += len;
        while (pos < n_text && cluster[0] != 0xFFFD) {
            gunichar c = next_char(text, n_text, pos, len);
            if (c == 0xFFFD || !continues_cluster(c)) break;
            cluster.push_back(c);
            pos += len;
        }
        add_cluster(text, start, pos, cluster, o, chars);
    }
    char buf[3 * 6];
    for (std::size_t i = 0; i + 2 < chars.size(); ++i) {
        int n = 0;
        for (std::size_t k = i; k < i + 3; ++k) n += g_unichar_to_utf8(chars[k].folded, buf + n);
        int rc = emit(ctx, 0, buf, n, chars[i].start, chars[i + 2].end);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

}  // namespace

Result<void> register_trigram_tokenizer(sqlite3* db) {
    auto api = fts5_api_of(db);
    if (!api) return std::unexpected(api.error());
    fts5_tokenizer tokenizer{create, destroy, tokenize};
    if ((*api)->xCreateTokenizer(*api, "bl_trigram", nullptr, &tokenizer, nullptr) != SQLITE_OK)
        return std::unexpected(Error::db(sqlite3_errmsg(db)));
    // A history index made before it had a name of its own names the library's trigram, which knows no
    // remove_diacritics before 3.45; the migration to our name has to open that index to drop it.
    if (sqlite3_libversion_number() < 3045000 &&
        (*api)->xCreateTokenizer(*api, "trigram", nullptr, &tokenizer, nullptr) != SQLITE_OK)
        return std::unexpected(Error::db(sqlite3_errmsg(db)));
    return {};
}

}  // namespace bl_core
