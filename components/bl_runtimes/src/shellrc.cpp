#include "bl_runtimes/shellrc.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "adapter.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace bl_runtimes::shellrc {

namespace {

constexpr std::string_view comment =
    "# Added by Brimlatch (Runtimes) so new terminals run your default versions. Remove this block to undo.";
constexpr std::string_view comment_prefix = "# Added by Brimlatch";

// A start-up file is a small text; anything near this size is not one, and is not read whole into memory.
constexpr std::size_t max_rc_bytes = 16u << 20;

// The newest backups kept of a start-up file; older ones of ours are removed.
constexpr std::size_t kept_backups = 5;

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

// A marker is a marker only as a whole line, so that a user's line that quotes one (a comment about the block,
// say) stays the user's. Trailing blanks and the CR of a line edited on another system do not count.
enum class Marker { None, Start, End };

Marker marker_of(std::string_view line) {
    line = support::text::trim_ascii_end(line);
    if (line == start_marker) return Marker::Start;
    if (line == end_marker) return Marker::End;
    return Marker::None;
}

// One block: from the start of its start marker's line to past its end marker's line, and the lines between.
struct Block {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t inner_begin = 0;
    std::size_t inner_end = 0;
};

// The blocks of a text in order, and what keeps its markers from pairing up. A start marker without an end
// marker runs to the end of the text.
struct Layout {
    std::vector<Block> blocks;
    Marker unpaired = Marker::None;  // Start: a block left open; End: an end marker outside any block
};

Layout layout_of(std::string_view text) {
    Layout out;
    std::optional<Block> open;
    for (std::size_t at = 0; at < text.size();) {
        const auto newline = text.find('\n', at);
        const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline;
        const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        const Marker marker = marker_of(text.substr(at, line_end - at));
        if (marker == Marker::Start && !open) {
            open = Block{at, 0, next, 0};
        } else if (marker == Marker::Start) {
            if (out.unpaired == Marker::None) out.unpaired = Marker::Start;
        } else if (marker == Marker::End && open) {
            open->end = next;
            open->inner_end = at;
            out.blocks.push_back(*open);
            open.reset();
        } else if (marker == Marker::End && out.unpaired == Marker::None) {
            out.unpaired = Marker::End;
        }
        at = next;
    }
    if (open) {
        open->end = open->inner_end = text.size();
        out.blocks.push_back(*open);
        if (out.unpaired == Marker::None) out.unpaired = Marker::Start;
    }
    return out;
}

// Markers that do not pair up as whole lines: where the block ends, or begins, would be a guess, and a wrong one
// would rewrite (or remove) the user's own lines.
Result<void> refuse_unpaired(const fs::path& file, const Layout& layout) {
    switch (layout.unpaired) {
        case Marker::None: return {};
        case Marker::Start:
            return std::unexpected(Error::invalid("the Brimlatch block in " + file.string() + " has no end marker"));
        case Marker::End:
            return std::unexpected(
                Error::invalid("the Brimlatch block in " + file.string() + " has an end marker without its start"));
    }
    return {};
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
}

std::string backup_prefix(const fs::path& file) {
    const std::string name = file.filename().native();
    return (support::utf8::valid_text(name) ? name : std::string("rc")) + ".brimlatch-bak-";
}

// The backups this program made of the file, newest first: "{name}.brimlatch-bak-{stamp}" beside it, a regular
// file with a stamp of digits (the commands stamp whole seconds).
std::vector<fs::path> our_backups(const fs::path& file) {
    const std::string prefix = backup_prefix(file);
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix)) continue;
        std::string stamp = name.substr(prefix.size());
        if (stamp.empty() || !std::ranges::all_of(stamp, [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        stamp.erase(0, std::min(stamp.find_first_not_of('0'), stamp.size()));
        found.emplace_back(std::move(stamp), it->path());
    }
    // Digits compared as numbers: the longer stamp is the later one.
    std::ranges::sort(found, [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
        return a.first > b.first;
    });
    std::vector<fs::path> out;
    for (auto& [stamp, path] : found) out.push_back(std::move(path));
    return out;
}

// One of our backups that holds exactly this text already.
std::optional<fs::path> backup_holding(const std::vector<fs::path>& backups, std::string_view text) {
    for (const auto& path : backups) {
        std::error_code ec;
        if (fs::file_size(path, ec) != text.size() || ec) continue;
        auto held = support::fs::read_file(path, max_rc_bytes);
        if (held && *held == text) return path;
    }
    return std::nullopt;
}

// How the start-up file is replaced: through a link kept in a dotfiles checkout, a fixed temporary name, and a
// new file readable by all but written only by the user, whatever the umask.
const support::fs::Replace rc_replace{std::nullopt, true, "brimlatch-tmp", 0644};

// Backs the file up and writes the new text; the backup's path. A write that would be refused is refused before
// the backup, which is then never made.
Result<std::optional<fs::path>> replace(const fs::path& file, std::string_view text, std::string_view stamp) {
    if (auto writable = support::fs::can_replace(file, rc_replace); !writable)
        return std::unexpected(internal(writable.error()));
    auto saved = backup(file, stamp);
    if (!saved) return std::unexpected(saved.error());
    if (auto written = write_atomically(file, text); !written) return std::unexpected(written.error());
    return saved;
}

}  // namespace

Result<void> refuse_unfinished(const fs::path& file, std::string_view text) {
    return refuse_unpaired(file, layout_of(text));
}

fs::path rc_file(const fs::path& home, std::string_view shell) {
    return home / (shell == "zsh" ? ".zshrc" : ".bashrc");
}

std::vector<std::string> block_lines(std::string_view text) {
    std::vector<std::string> lines;
    const auto blocks = layout_of(text).blocks;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::string_view rest = text.substr(blocks[i].inner_begin, blocks[i].inner_end - blocks[i].inner_begin);
        while (!rest.empty()) {
            auto newline = rest.find('\n');
            std::string line(support::text::trim_ascii_end(rest.substr(0, newline)));
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            if (line.empty() || line.starts_with(comment_prefix) || marker_of(line) != Marker::None) continue;
            // A later block is read into the first, each of its lines once.
            if (i > 0 && holds(lines, line)) continue;
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::string without_block(std::string_view text) {
    const auto blocks = layout_of(text).blocks;
    if (blocks.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (const auto& block : blocks) {
        out += text.substr(from, block.begin - from);
        while (out.ends_with("\n\n")) out.pop_back();
        from = block.end;
    }
    out += text.substr(from);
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
    if (auto paired = refuse_unpaired(file, layout_of(text)); !paired) return std::unexpected(paired.error());
    auto next = with_lines(text, lines);
    if (next == text) return std::nullopt;
    return replace(file, next, stamp);
}

Result<bool> remove_lines(const fs::path& file, const std::vector<std::string>& lines, std::string_view stamp) {
    std::lock_guard lock(edits);
    auto read = read_rc(file);
    if (!read || !*read) return false;
    const std::string& text = **read;
    if (auto paired = refuse_unpaired(file, layout_of(text)); !paired) return std::unexpected(paired.error());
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
    const Layout layout = layout_of(text);
    if (auto paired = refuse_unpaired(file, layout); !paired) return std::unexpected(paired.error());
    if (layout.blocks.empty()) return false;
    if (auto done = replace(file, without_block(text), stamp); !done) return std::unexpected(done.error());
    return true;
}

Result<std::optional<fs::path>> backup(const fs::path& file, std::string_view stamp) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    auto text = support::fs::read_outside(file, max_rc_bytes, support::fs::Links::Follow);
    if (!text) return std::unexpected(internal(text.error()));
    // Turning the hook on and off again and again brings back the same few texts: each is kept once.
    if (auto held = backup_holding(our_backups(file), *text)) return held;
    fs::path saved = file.parent_path() / (backup_prefix(file) + std::string(stamp));
    auto bits = static_cast<mode_t>(status.permissions() & fs::perms::mask);
    if (auto written = support::fs::write_atomically(saved, *text, support::fs::Replace{bits, false, {}}); !written)
        return std::unexpected(internal(written.error()));
    // A start-up file can be large, and its backups are for going back a step or two. The one just made stays
    // even when a clock set back gave it an older stamp.
    const auto backups = our_backups(file);
    for (std::size_t i = kept_backups; i < backups.size(); ++i)
        if (backups[i] != saved) fs::remove(backups[i], ec);
    return saved;
}

Result<void> write_atomically(const fs::path& path, std::string_view text) {
    auto written = support::fs::write_atomically(path, text, rc_replace);
    if (!written) return std::unexpected(internal(written.error()));
    return {};
}

}  // namespace bl_runtimes::shellrc
