#include "bl_notes/note.hpp"

#include "support/utf8.hpp"

namespace bl_notes {

namespace {

using support::json::Json;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// What a page's trim takes for blank, and the private-use block the page holds escaped characters in.
bool blank_char(char32_t c) {
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF || (c >= 0xF0000 && c <= 0xF007F);
}

// A reference such as "&nbsp;" or "&#32;" may read as a blank; `pos` is at its '&'. Its length, 0 if none.
std::size_t reference_at(std::string_view line, std::size_t pos) {
    std::size_t end = pos + 1;
    while (end < line.size() && end - pos <= 32 &&
           (line[end] == '#' || (line[end] >= '0' && line[end] <= '9') || (line[end] >= 'a' && line[end] <= 'z') ||
            (line[end] >= 'A' && line[end] <= 'Z')))
        ++end;
    return end > pos + 1 && end < line.size() && line[end] == ';' ? end + 1 - pos : 0;
}

// Whether the line reads as text whatever the page's reduction takes out: it is no fence, and it holds a
// character that is neither blank, nor a mark, nor inside a reference or a line break.
bool surely_text(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && ascii_space(line[pos])) ++pos;
    if (line.substr(pos).starts_with("```")) return false;
    constexpr std::string_view marks = "#>*_~`+-[]";
    while (pos < line.size()) {
        const char c = line[pos];
        if (ascii_space(c) || marks.find(c) != std::string_view::npos) {
            ++pos;
        } else if (c == '&' && reference_at(line, pos) != 0) {
            pos += reference_at(line, pos);
        } else if (line.substr(pos).starts_with("<br>")) {
            pos += 4;
        } else if (!blank_char(support::utf8::next(line, pos))) {
            return true;
        }
    }
    return false;
}

// The line's start of at most `units` UTF-16 units, never cutting a character in two.
std::string_view cut_units(std::string_view line, std::size_t units) {
    std::size_t pos = 0;
    std::size_t used = 0;
    while (pos < line.size()) {
        std::size_t after = pos;
        const std::size_t width = support::utf8::next(line, after) > 0xFFFF ? 2 : 1;
        if (used + width > units) break;
        used += width;
        pos = after;
    }
    return line.substr(0, pos);
}

}  // namespace

std::string body_start(std::string_view body) {
    std::string out;
    std::size_t counted = 0;
    for (std::size_t start = 0; start < body.size() && counted < kRowLines;) {
        std::size_t stop = body.find('\n', start);
        if (stop == std::string_view::npos) stop = body.size();
        const std::string_view line = cut_units(body.substr(start, stop - start), kRowLineUnits);
        start = stop + 1;
        if (line.find_first_not_of(" \t\r\v\f") == std::string_view::npos) continue;
        if (!out.empty()) out += '\n';
        out += line;
        if (surely_text(line)) ++counted;
    }
    return out;
}

namespace {

// Both shapes in one order, the text under its own key.
template <class Shape>
Json shape_json(const Shape& note, std::string_view text_key, const std::string& text) {
    Json out = Json::object();
    out["id"] = note.id;
    out["title"] = note.title;
    out[std::string(text_key)] = text;
    out["pinned"] = note.pinned;
    out["createdAt"] = note.created_at;
    out["updatedAt"] = note.updated_at;
    out["conflictOf"] = note.conflict_of ? Json(*note.conflict_of) : Json(nullptr);
    return out;
}

}  // namespace

Json to_json(const Note& note) { return shape_json(note, "body", note.body); }

Json to_json(const NoteRow& row) { return shape_json(row, "bodyStart", row.body_start); }

}  // namespace bl_notes
