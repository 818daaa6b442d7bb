#pragma once
// The program's block in the user's shell start-up file: lines that load a version manager and the prompt hook,
// between two marker lines at the end of the file. A marker counts only as a whole line (trailing blanks and a CR
// aside); the same text inside another line is the user's. Every change keeps a backup copy and replaces the file
// in one rename; a file kept as a symbolic link (a dotfiles checkout) stays a link.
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

// The lines between each start marker and the end marker after it (the end of the text when there is none),
// trailing white space removed, without empty lines and the block's own comment; a second block adds the lines
// the first does not hold.
std::vector<std::string> block_lines(std::string_view text);

// Refuses a text whose markers do not pair up as whole lines, with the words the edits below refuse it with:
// where such a block ends would be a guess, and a preview of it would show the user's own lines as ours.
Result<void> refuse_unfinished(const std::filesystem::path& file, std::string_view text);

// The text without its blocks, each through the end of its end marker's line; the empty lines before a block
// collapse to one.
std::string without_block(std::string_view text);

// The text with one block at its end, after one empty line: the lines of its blocks followed by each given line
// they do not hold yet.
std::string with_lines(std::string_view text, const std::vector<std::string>& lines);

// The next four edit the file, one at a time in this process, so that two changes at once never lose one.
// Each refuses, leaving the file alone, markers that do not pair up as whole lines (a start without its end, an
// end without its start): the user's lines around them would otherwise be taken for the block and rewritten (or
// removed by undo). A change that would not be written makes no backup.

// Adds the lines to the block. The backup's path, none when nothing was written or the file did not exist.
Result<std::optional<std::filesystem::path>> apply(const std::filesystem::path& file,
                                                   const std::vector<std::string>& lines, std::string_view stamp);

// Drops the lines from the block, and the whole block when no line remains. Whether the file changed; a file
// that cannot be read has nothing to drop.
Result<bool> remove_lines(const std::filesystem::path& file, const std::vector<std::string>& lines,
                          std::string_view stamp);

// Removes every block. Whether the file changed.
Result<bool> undo(const std::filesystem::path& file, std::string_view stamp);

// Copies the file, content and permission bits, to "{name}.brimlatch-bak-{stamp}" beside it, unless one of the
// backups there holds the same content already, whose path is then the result; of the backups with a stamp of
// digits the newest five stay. None when the file does not exist.
Result<std::optional<std::filesystem::path>> backup(const std::filesystem::path& file, std::string_view stamp);

// Replaces the file in one rename through "{file}.brimlatch-tmp", beside the file a link leads to, keeping the
// file's permission bits (a new file gets 0644 less the umask); a file this user may not write is refused.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace bl_runtimes::shellrc
