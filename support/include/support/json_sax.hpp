#pragma once
// Reading JSON as a stream of parse events, for documents too large to build whole, with the limits of the strict
// reader (support/json.hpp): nesting, NUL bytes, the library's own syntax errors.
#include <optional>
#include <string>
#include <string_view>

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

// Runs the reader over the text with the limits of parse; the error is parse's own or the reader's.
Outcome<void> sax_parse(std::string_view text, Sax& sax);

}  // namespace support::json
