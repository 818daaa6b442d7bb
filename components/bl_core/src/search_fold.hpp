#pragma once
// What both search indexes fold before they split text into tokens, so that a query typed without the marks,
// ligatures or wide forms of the stored text still finds it: compatibility forms become their plain letters
// (full-width Ａ, the ﬁ ligature), ß becomes ss, Greek letters lose their accents and breathings and the final
// sigma is σ, Cyrillic loses its stress marks and ё becomes е (й stays), and the vowel marks of Arabic and Hebrew
// go. Case and the accents of Latin letters are the tokenizers' own.
#include <string>
#include <string_view>

namespace bl_core {

// Writes the folded text to `out` and returns true; returns false, leaving `out` alone, when the text has nothing
// to fold (ASCII text, most of what is indexed, never has).
bool fold_for_search(std::string_view text, std::string& out);

// Whether the character belongs to a script written without spaces between words (Chinese, Japanese, Thai, Lao,
// Khmer, Myanmar and the like), whose words the indexes cannot find at spaces.
bool is_spaceless_script(char32_t c);

}  // namespace bl_core
