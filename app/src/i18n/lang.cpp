/*
 * Settles which language the interface uses, from a preference or from the system. resolve()
 * returns an explicit preference directly; for Auto it asks system_lang(), which tries the
 * environment, then the locale files under /etc, and English is the last resort. Tags from either
 * source go through from_tag(), which maps them to the supported codes.
 */
#include "brimlatch_lib/i18n/lang.hpp"

#include <array>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <glib.h>

#include "bl_core/error.hpp"
#include "support/utf8.hpp"

namespace brimlatch_lib::i18n {

namespace {

// The position in this table is the Lang value, and LangPref is that position plus one: "vi" is at
// 1, so its Lang is 1 and its LangPref 2. Reordering the codes would change what both mean.
constexpr std::array<std::string_view, kLangCount> kCodes{"en", "vi", "zh", "ja", "hi", "es",
                                                          "fr", "ar", "bn", "ru", "pt", "id"};

// Empty pieces are kept: "vi::en" gives three parts, and empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    while (true) {
        auto at = text.find(sep);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Reads the locale lines of a shell-style file (KEY=value or KEY="value"); LANGUAGE's list before the others.
std::vector<std::string> locales_in(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::optional<std::string> language, lc_messages, lang;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // Quotes come off only as a matching pair; the size test keeps a lone quote from counting
        // as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // An empty value is skipped, so it does not replace an earlier one; otherwise the last
        // line for a key wins.
        if (value.empty()) continue;
        if (key == "LANGUAGE") language = value;
        else if (key == "LC_MESSAGES") lc_messages = value;
        else if (key == "LANG") lang = value;
    }
    std::vector<std::string> out;
    if (language) out = split(*language, ':');
    if (lc_messages) out.push_back(*lc_messages);
    if (lang) out.push_back(*lang);
    return out;
}

}  // namespace

std::string_view code(Lang lang) { return kCodes[static_cast<std::size_t>(lang)]; }

// "pt_BR.UTF-8" is cut at the underscore to "pt" and matches, while "C" has one letter and gives
// nothing. The ASCII lowering does not depend on the current locale.
std::optional<Lang> from_tag(std::string_view tag) {
    auto end = tag.find_first_of("-_.@");
    std::string base(tag.substr(0, end));
    for (char& c : base) c = g_ascii_tolower(c);
    if (base.size() != 2) return std::nullopt;
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        if (kCodes[i] == base) return static_cast<Lang>(i);
    }
    return std::nullopt;
}

LangPref pref_of(Lang lang) { return static_cast<LangPref>(static_cast<std::uint8_t>(lang) + 1); }

std::string_view pref_text(LangPref pref) {
    if (pref == LangPref::Auto) return "auto";
    return kCodes[static_cast<std::size_t>(pref) - 1];
}

support::Outcome<LangPref> parse_pref(std::string_view text) {
    if (text == "auto") return LangPref::Auto;
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        if (kCodes[i] == text) return pref_of(static_cast<Lang>(i));
    }
    // The codes are spelled out in this message, so it has to change together with kCodes.
    return std::unexpected(fmt::format(
        "unknown variant {}, expected one of \"auto\", \"en\", \"vi\", \"zh\", \"ja\", \"hi\", \"es\", \"fr\", "
        "\"ar\", \"bn\", \"ru\", \"pt\", \"id\"",
        bl_core::quoted(text)));
}

// The first variable with usable text decides alone. If LANGUAGE is chosen with "de:vi", "de" is
// unsupported and "vi" is taken; if no piece matches, the search goes on to the system locales,
// not to the next variable.
std::optional<Lang> system_lang(const EnvLookup& env, const std::vector<std::string>& system_locales) {
    std::string chosen;
    for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
        auto value = env(name);
        if (value && !value->empty() && support::utf8::valid_text(*value)) {
            chosen = *value;
            break;
        }
    }
    for (const auto& piece : split(chosen, ':')) {
        if (auto lang = from_tag(piece)) return lang;
    }
    for (const auto& locale : system_locales) {
        if (auto lang = from_tag(locale)) return lang;
    }
    return std::nullopt;
}

std::vector<std::string> system_locales() {
    auto found = locales_in("/etc/locale.conf");
    return found.empty() ? locales_in("/etc/default/locale") : found;
}

std::optional<Lang> system_lang() {
    auto env = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* v = std::getenv(std::string(name).c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    return system_lang(env, system_locales());
}

Lang resolve(LangPref pref) {
    if (pref != LangPref::Auto) return static_cast<Lang>(static_cast<std::uint8_t>(pref) - 1);
    return system_lang().value_or(Lang::En);
}

}  // namespace brimlatch_lib::i18n

support::Outcome<brimlatch_lib::i18n::LangPref> support::json::Codec<brimlatch_lib::i18n::LangPref>::decode(
    const Json& j) {
    auto text = support::json::read_string(j);
    if (!text) return std::unexpected(text.error());
    return brimlatch_lib::i18n::parse_pref(*text);
}
