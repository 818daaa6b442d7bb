/*
 * Checks the shape of a TOML text in one forward pass and records the byte offsets of its tables
 * and values. Reader holds a view of the text and a position that every helper moves forward;
 * read() handles one line at a time and value() calls itself for nested arrays and inline tables.
 * The first malformed line ends the pass with no layout at all. Names in the result are copies,
 * but the offsets mean something only for the exact text that was read.
 */
#include "toml_lines.hpp"

#include "support/text.hpp"

namespace bl_runtimes::detail {

namespace {

// A reader of the TOML that a small settings file holds: it checks the shape of every line and notes where each
// table begins and where each value stands, and changes nothing.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<TomlLayout> read() {
        TomlLayout layout;
        std::string table;
        while (pos_ < text_.size()) {
            skip_blanks();
            if (at_line_end()) {
                end_line();
                continue;
            }
            if (peek() == '[') {
                // Both kinds of header are checked for shape, but only a plain one is listed among
                // the tables.
                const bool array_table = peek(1) == '[';
                pos_ += array_table ? 2 : 1;
                auto name = until(array_table ? "]]" : "]");
                if (!name) return std::nullopt;
                table = array_table ? "" : std::string(support::text::trim_ascii(*name));
                if (!rest_of_line()) return std::nullopt;
                // The position is already past the line end: for "[tools]" and a newline at the
                // start of the text, body is 8. With no newline after the header it is the size of
                // the text.
                if (!array_table) layout.tables.push_back({table, pos_});
                continue;
            }
            auto key = until("=");
            // The search for the equals sign does not stop at a line end, so a newline or # in the
            // piece shows that this line has none of its own.
            if (!key || key->find_first_of("\n#") != std::string_view::npos) return std::nullopt;
            auto name = support::text::trim_ascii(*key);
            if (name.empty()) return std::nullopt;
            skip_blanks();
            // The range covers quotes but no blanks around the value: in node = "20" at the start
            // of the text it runs from 7 to 11.
            const auto value_at = pos_;
            if (!value()) return std::nullopt;
            layout.values.push_back({table, std::string(name), value_at, pos_});
            if (!rest_of_line()) return std::nullopt;
        }
        return layout;
    }

private:
    // Past the end this gives a zero character, which matches none of the characters tested for,
    // so callers can look ahead without checking bounds.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool at_line_end() const { return pos_ >= text_.size() || peek() == '\n' || peek() == '\r' || peek() == '#'; }
    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }
    // Past a comment and the line's end.
    void end_line() {
        while (pos_ < text_.size() && peek() != '\n') ++pos_;
        if (pos_ < text_.size()) ++pos_;
    }
    // After a header or value only blanks and a comment may follow; anything else makes the line
    // malformed.
    bool rest_of_line() {
        skip_blanks();
        if (!at_line_end()) return false;
        end_line();
        return true;
    }
    // The text up to `end`, leaving the position after it.
    std::optional<std::string_view> until(std::string_view end) {
        // May cross line ends, which triple-quoted strings need. The position stays put when the
        // end is not found.
        auto at = text_.find(end, pos_);
        if (at == std::string_view::npos) return std::nullopt;
        auto piece = text_.substr(pos_, at - pos_);
        pos_ = at + end.size();
        return piece;
    }
    // Blanks, line ends and comments between the items of an array.
    void skip_space_in_array() {
        for (;;) {
            skip_blanks();
            if (peek() == '#' || peek() == '\n' || peek() == '\r') end_line();
            else return;
            if (pos_ >= text_.size()) return;
        }
    }
    bool string(char quote) {
        const std::string triple(3, quote);
        // Tested first, since the opening of a triple-quoted string would otherwise read as an
        // empty string followed by a stray quote.
        if (text_.substr(pos_, 3) == triple) {
            pos_ += 3;
            return until(triple).has_value();
        }
        ++pos_;
        while (pos_ < text_.size() && peek() != quote && peek() != '\n') {
            // In double quotes a backslash also skips the next character, so \" does not close the
            // string. In single quotes it is an ordinary character.
            if (quote == '"' && peek() == '\\') ++pos_;
            ++pos_;
        }
        if (peek() != quote) return false;
        ++pos_;
        return true;
    }
    // Leaves the position just after the value. On failure the position is of no use, and read()
    // gives up.
    bool value() {
        const char c = peek();
        if (c == '"' || c == '\'') return string(c);
        if (c == '[') {
            ++pos_;
            for (;;) {
                skip_space_in_array();
                // Tested at the top of each round, so [] and a trailing comma as in [1, 2,] are
                // accepted. At the end of the text value() fails, which ends the loop.
                if (peek() == ']') break;
                if (!value()) return false;
                skip_space_in_array();
                if (peek() == ',') ++pos_;
                else if (peek() != ']') return false;
            }
            ++pos_;
            return true;
        }
        if (c == '{') {
            ++pos_;
            for (;;) {
                // Unlike in an array, line ends are not skipped between items. Inner keys are
                // checked but do not appear in the layout.
                skip_blanks();
                if (peek() == '}') break;
                auto key = until("=");
                if (!key || key->find('\n') != std::string_view::npos || support::text::trim_ascii(*key).empty())
                    return false;
                skip_blanks();
                if (!value()) return false;
                skip_blanks();
                if (peek() == ',') ++pos_;
                else if (peek() != '}') return false;
            }
            ++pos_;
            return true;
        }
        // Numbers, booleans and dates.
        const auto start = pos_;
        auto bare = [](char ch) {
            return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                   std::string_view("+-_.:").find(ch) != std::string_view::npos;
        };
        while (pos_ < text_.size() && bare(peek())) ++pos_;
        // Only the characters are checked, not whether they form a real number or date; a missing
        // value fails because nothing was consumed.
        return pos_ > start;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<TomlLayout> toml_layout(std::string_view text) { return Reader(text).read(); }

}  // namespace bl_runtimes::detail
