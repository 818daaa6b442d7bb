#include "brimlatch_lib/i18n/tr.hpp"

#include <array>

namespace brimlatch_lib::i18n {

namespace {

struct Row {
    std::string_view key;
    // In Lang order: en, vi, zh, ja, hi, es, fr, ar, bn, ru, pt, id.
    std::array<std::string_view, kLangCount> text;
};

#include "tray_texts.inc"

}  // namespace

std::string_view tr(Lang lang, std::string_view key) {
    for (const auto& row : kTable) {
        if (row.key == key) return row.text[static_cast<std::size_t>(lang)];
    }
    return {};
}

std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace brimlatch_lib::i18n
