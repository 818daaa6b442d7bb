#pragma once
// The notes index's tokenizer, "bl_words": the library's unicode61 words (its options pass through), over text
// folded as both indexes fold it, and with what unicode61 alone gets wrong for the notes' readers. A run of a
// script written without spaces is indexed as its overlapping pairs of characters and its last character, so any
// run of its characters is found, one character too. A + or # run after a letter and before no letter stays in
// the word (C++, C#). A compiler flag such as -DNAME is also indexed as NAME, in the text alone, so a search for
// the name finds the flag but a search for the flag does not find the bare name.
#include "bl_core/error.hpp"

struct sqlite3;

namespace bl_core {

Result<void> register_words_tokenizer(sqlite3* db);

}  // namespace bl_core
