#pragma once
// Reading JSON as a stream of parse events, for documents too large to build whole, with the limits of the strict
// reader (support/json.hpp): nesting, NUL bytes, the library's own syntax errors.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/outcome.hpp"

namespace support::json {

// A reader of parse events for sax_parse. A syntax error, or the first error the reader gives with fail(), ends
// the parse with that text.
class Sax : public nlohmann::json_sax<Json> {
public:
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }
    const std::optional<std::string>& error() const { return error_; }

protected:
    bool fail(std::string text) {
        if (!error_) error_ = std::move(text);
        return false;
    }

private:
    std::optional<std::string> error_;
};

// Builds the document as parse_unique does, through the library's own builder, while it watches the keys of every
// open object: the first repeated key stops the parse. A reader that takes values out of a large document while it
// is read derives from it.
class UniqueKeysDom : public Sax {
public:
    explicit UniqueKeysDom(Json& out);

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool start_object(std::size_t n) override;
    bool key(string_t& k) override;
    bool end_object() override;
    bool start_array(std::size_t n) override;
    bool end_array() override;

protected:
    // Arrays and objects open.
    int depth() const { return depth_; }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::vector<std::set<std::string>> keys_;
    int depth_ = 0;
};

// Runs the reader over the text with the limits of parse; the error is parse's own or the reader's.
Outcome<void> sax_parse(std::string_view text, Sax& sax);

// Hands the parse of sax_parse_pieces the next piece once it has taken the one before. False once the parse has
// ended by an error: the rest of the text changes nothing.
using Feed = std::function<bool(std::string_view piece)>;

// Runs the reader over a text that arrives in pieces, while it arrives, with the limits and errors of sax_parse:
// `produce` runs on a thread of its own and hands the pieces to the feed it is given, a piece ahead of the parse,
// which runs on the calling thread (so what the reader keeps is the caller's memory); the text ends when `produce`
// returns. The outcome is the parse's, or the system's refusal of the thread, in which case `produce` never ran.
Outcome<void> sax_parse_pieces(Sax& sax, const std::function<void(const Feed& feed)>& produce);

}  // namespace support::json
