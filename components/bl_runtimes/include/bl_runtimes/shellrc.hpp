#pragma once
// The program's block in the user's shell start-up file: lines that load a version manager and the prompt hook,
// between two marker lines at the end of the file. Every change keeps a backup copy and replaces the file in one
// rename; a file kept as a symbolic link (a dotfiles checkout) stays a link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bl_runtimes/error.hpp"

namespace bl_runtimes::shellrc {

inline constexpr std::string_view start_marker = "# >>> brimlatch >>>";
inline constexpr std::string_view end_marker = "# <<< brimlatch <<<";

// ".zshrc" under home for the shell "zsh", ".bashrc" for any other.
std::filesystem::path rc_file(const std::filesystem::path& home, std::string_view shell);

// The lines between the first start marker and the first end marker after it (the end of the text when there
// is none), trailing white space removed, without empty lines and the block's own comment.
std::vector<std::string> block_lines(std::string_view text);

// The text without the block and the newline after its end marker; the empty lines before it collapse to one.
std::string without_block(std::string_view text);

// The text with the block at its end, after one empty line: the block's lines followed by each given line it
// does not hold yet.
std::string with_lines(std::string_view text, const std::vector<std::string>& lines);

// The next four edit the file, one at a time in this process, so that two changes at once never lose one.
// Each refuses, leaving the file alone, a block whose end marker is missing: everything after the start marker
// would otherwise be taken for the block and rewritten (or removed by undo).

// Adds the lines to the block. The backup's path, none when nothing was written or the file did not exist.
Result<std::optional<std::filesystem::path>> apply(const std::filesystem::path& file,
                                                   const std::vector<std::string>& lines, std::string_view stamp);

// Drops the lines from the block, and the whole block when no line remains. Whether the file changed; a file
// that cannot be read has nothing to drop.
Result<bool> remove_lines(const std::filesystem::path& file, const std::vector<std::string>& lines,
                          std::string_view stamp);

// Removes the whole block. Whether the file changed.
Result<bool> undo(const std::filesystem::path& file, std::string_view stamp);

// Copies the file, content and permission bits, to "{name}.brimlatch-bak-{stamp}" beside it. None when the file
// does not exist.
Result<std::optional<std::filesystem::path>> backup(const std::filesystem::path& file, std::string_view stamp);

// Replaces the file in one rename through "{file}.brimlatch-tmp", beside the file a link leads to, keeping the
// file's permission bits; a file this user may not write is refused.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace bl_runtimes::shellrc
