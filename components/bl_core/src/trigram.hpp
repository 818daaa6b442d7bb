#pragma once
// Older SQLite builds know the trigram tokenizer but not its remove_diacritics option. On those, each connection
// gets a tokenizer of ours under the same name that reads both options, so the schema text stays the one a newer
// library understands natively.
#include "bl_core/error.hpp"

struct sqlite3;

namespace bl_core {

// Registers the tokenizer when the library is older than 3.45; does nothing otherwise.
Result<void> register_trigram_tokenizer(sqlite3* db);

}  // namespace bl_core
