#pragma once
// The history index's tokenizer, "bl_trigram": three-character tokens over text folded as both indexes fold it,
// with the options case_sensitive and remove_diacritics of the library's trigram. It has a name of its own so
// that every SQLite gives the same answers: the library's trigram, from 3.45 on, folds differently.
#include "bl_core/error.hpp"

struct sqlite3;

namespace bl_core {

Result<void> register_trigram_tokenizer(sqlite3* db);

}  // namespace bl_core
