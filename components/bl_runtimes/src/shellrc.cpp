#include "bl_runtimes/shellrc.hpp"

#include <algorithm>
#include <mutex>

#include "adapter.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes::shellrc {

namespace {

constexpr std::string_view comment =
    "# Added by Brimlatch (Runtimes) so new terminals run your default versions. Remove this block to undo.";
constexpr std::string_view comment_prefix = "# Added by Brimlatch";

// A start-up file is a small text; anything near this size is not one, and is not read whole into memory.
constexpr std::size_t max_rc_bytes = 16u << 20;

// Every edit of a start-up file reads it, changes the text and writes it back; two at once from the blocking
// pool would each write their own change over the other's.
std::mutex edits;

Error internal(const support::OsError& e) { return Error::internal(e.message()); }

// The file's text, none when it does not exist.
Result<std::optional<std::string>> read_rc(const fs::path& file) {
    auto text = support::fs::read_outside(file, max_rc_bytes, support::fs::Links::Follow);
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error().not_found()) return std::optional<std::string>();
    return std::unexpected(internal(text.error()));
}

// A start marker with no end marker after it.
Result<void> refuse_open_block(const fs::path& file, std::string_view text) {
    auto start = text.find(start_marker);
    if (start == std::string_view::npos || text.find(end_marker, start + start_marker.size()) != std::string_view::npos)
        return {};
    return std::unexpected(Error::invalid("the Brimlatch block in " + file.string() + " has no end marker"));
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
}

// Backs the file up and writes the new text; the backup's path.
Result<std::optional<fs::path>> replace(const fs::path& file, std::string_view text, std::string_view stamp) {
    auto saved = backup(file, stamp);
    if (!saved) return std::unexpected(saved.error());
    if (auto written = write_atomically(file, text); !written) return std::unexpected(written.error());
    return saved;
}

}  // namespace

fs::path rc_file(const fs::path& home, std::string_view shell) {
    return home / (shell == "zsh" ? ".zshrc" : ".bashrc");
}

std::vector<std::string> block_lines(std::string_view text) {
    auto start = text.find(start_marker);
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start + start_marker.size());
    if (auto end = text.find(end_marker); end != std::string_view::npos) text = text.substr(0, end);
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto newline = text.find('\n');
        auto line = support::text::trim_ascii_end(text.substr(0, newline));
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (!line.empty() && !line.starts_with(comment_prefix)) lines.emplace_back(line);
    }
    return lines;
}

std::string without_block(std::string_view text) {
    auto start = text.find(start_marker);
    if (start == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, start));
    while (out.ends_with("\n\n")) out.pop_back();
    auto rest = text.size();
    if (auto end = text.find(end_marker, start + start_marker.size()); end != std::string_view::npos) {
        rest = end + end_marker.size();
        if (rest < text.size() && text[rest] == '\n') ++rest;
    }
    out += text.substr(rest);
    return out;
}

std::string with_lines(std::string_view text, const std::vector<std::string>& lines) {
    auto merged = block_lines(text);
    for (const auto& line : lines)
        if (!holds(merged, line)) merged.push_back(line);
    std::string out = without_block(text);
    if (!out.empty()) {
        if (!out.ends_with('\n')) out += '\n';
        out += '\n';
    }
    out.append(start_marker).append("\n").append(comment).append("\n");
    for (const auto& line : merged) out.append(line).append("\n");
    out.append(end_marker).append("\n");
    return out;
}

Result<std::optional<fs::path>> apply(const fs::path& file, const std::vector<std::string>& lines,
                                      std::string_view stamp) {
    for (const auto& line : lines)
        if (line.contains('\n') || line.contains(start_marker) || line.contains(end_marker))
            return std::unexpected(Error::invalid("bad shell line"));
    std::lock_guard lock(edits);
    auto read = read_rc(file);
    if (!read) return std::unexpected(read.error());
    const std::string text = read->value_or("");
    if (auto open = refuse_open_block(file, text); !open) return std::unexpected(open.error());
    auto next = with_lines(text, lines);
    if (next == text) return std::nullopt;
    return replace(file, next, stamp);
}

Result<bool> remove_lines(const fs::path& file, const std::vector<std::string>& lines, std::string_view stamp) {
    std::lock_guard lock(edits);
    auto read = read_rc(file);
    if (!read || !*read) return false;
    const std::string& text = **read;
    if (auto open = refuse_open_block(file, text); !open) return std::unexpected(open.error());
    auto current = block_lines(text);
    std::vector<std::string> remaining;
    for (auto& line : current)
        if (!holds(lines, line)) remaining.push_back(std::move(line));
    if (remaining.size() == current.size()) return false;
    auto bare = without_block(text);
    auto next = remaining.empty() ? bare : with_lines(bare, remaining);
    if (auto done = replace(file, next, stamp); !done) return std::unexpected(done.error());
    return true;
}

Result<bool> undo(const fs::path& file, std::string_view stamp) {
    std::lock_guard lock(edits);
    auto read = read_rc(file);
    if (!read || !*read) return false;
    const std::string& text = **read;
    if (!text.contains(start_marker)) return false;
    if (auto open = refuse_open_block(file, text); !open) return std::unexpected(open.error());
    if (auto done = replace(file, without_block(text), stamp); !done) return std::unexpected(done.error());
    return true;
}

Result<std::optional<fs::path>> backup(const fs::path& file, std::string_view stamp) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    auto text = support::fs::read_outside(file, max_rc_bytes, support::fs::Links::Follow);
    if (!text) return std::unexpected(internal(text.error()));
    const std::string name = file.filename().native();
    fs::path saved = file.parent_path() /
                     ((detail::valid_utf8(name) ? name : std::string("rc")) + ".brimlatch-bak-" + std::string(stamp));
    auto bits = static_cast<mode_t>(status.permissions() & fs::perms::mask);
    if (auto written = support::fs::write_atomically(saved, *text, support::fs::Replace{bits, false, {}}); !written)
        return std::unexpected(internal(written.error()));
    return saved;
}

Result<void> write_atomically(const fs::path& path, std::string_view text) {
    auto written = support::fs::write_atomically(path, text, support::fs::Replace{std::nullopt, true, "brimlatch-tmp"});
    if (!written) return std::unexpected(internal(written.error()));
    return {};
}

}  // namespace bl_runtimes::shellrc
