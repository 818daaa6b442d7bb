/*
 * Checks how the interface language is chosen and which texts it then gives. A locale tag is
 * mapped to a language, the environment and the system's locale list are searched for such a tag,
 * and a stored preference either overrides that search or, as Auto, leaves the choice to it.
 * AppState joins these steps, and the translation table is checked last. The loops cast integers
 * to Lang and LangPref, so they rely on both enumerations being numbered without gaps from zero.
 */
#include "brimlatch_lib/i18n/lang.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "brimlatch_lib/state/app_state.hpp"
#include "brimlatch_lib/i18n/tr.hpp"
#include "support/temp_dir.hpp"

namespace brimlatch_lib::i18n {
namespace {

TEST(LangFromTag, Table) {
    // Region, encoding and modifier are cut off and case is ignored, so pt_BR.UTF-8 gives Pt and
    // EN gives En. The whole language part has to match, and a language the program does not
    // offer, such as de, gives nothing and not a fallback.
    const std::pair<std::string, std::optional<Lang>> cases[] = {
        {"pt_BR.UTF-8", Lang::Pt},  {"zh-Hant", Lang::Zh}, {"EN", Lang::En},       {"vi_VN", Lang::Vi},
        {"sr@latin", std::nullopt}, {"ar@x", Lang::Ar},    {"id.UTF-8", Lang::Id}, {"C", std::nullopt},
        {"POSIX", std::nullopt},    {"fil", std::nullopt}, {"", std::nullopt},     {"de_DE", std::nullopt},
    };
    for (const auto& [tag, expect] : cases) EXPECT_EQ(from_tag(tag), expect) << tag;
}

TEST(SystemLang, ResolutionTable) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::vector<std::string> system;
        std::optional<Lang> expect;
    };
    // The order is LC_ALL, LC_MESSAGES, LANGUAGE, LANG. LANGUAGE is a list: in xx:fr:de the
    // unknown xx is passed over and fr wins. A lone ":" still counts as set, so LANG is skipped
    // and the system's zh_CN decides. Bytes that are not valid UTF-8 count as unset, so the search
    // goes on to LANG. In the system list, too, the first supported entry wins: de_DE is passed
    // over for id_ID.
    const Case cases[] = {
        // Only the first variable that is set and not empty counts; C names no language, so the system decides.
        {{{"LC_ALL", "C"}, {"LANG", "vi_VN.UTF-8"}}, {"ru_RU.UTF-8"}, Lang::Ru},
        {{{"LC_ALL", "C"}, {"LANG", "vi_VN.UTF-8"}}, {}, std::nullopt},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", "xx:fr:de"}}, {"es_ES"}, Lang::Fr},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANGUAGE", "fr"}, {"LANG", "de_DE"}}, {}, Lang::Ja},
        {{{"LC_ALL", "bn_IN"}, {"LC_MESSAGES", "ja_JP"}}, {}, Lang::Bn},
        {{{"LANG", "hi_IN.UTF-8"}}, {"en_US"}, Lang::Hi},
        {{{"LANGUAGE", ":"}, {"LANG", "fr_FR"}}, {"zh_CN"}, Lang::Zh},
        {{{"LC_ALL", "\xff\xfe"}, {"LANG", "pt_PT"}}, {}, Lang::Pt},
        {{}, {"de_DE", "id_ID"}, Lang::Id},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Stands in for the process environment and keeps an unset variable apart from one set to
        // an empty text.
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        EXPECT_EQ(system_lang(env, c.system), c.expect) << ::testing::PrintToString(c.env);
    }
}

TEST(LangPref, StoredTextsRoundTripAndOthersAreRejected) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    ASSERT_TRUE(db) << db.error().message();
    auto conn = (*db)->conn();
    ASSERT_TRUE(conn);
    // The bound is inclusive because LangPref has one value more than Lang, namely Auto.
    for (int i = 0; i <= kLangCount; ++i) {
        auto pref = static_cast<LangPref>(i);
        ASSERT_TRUE(bl_core::settings::set(*conn, "ui.language", pref));
        auto back = bl_core::settings::get<LangPref>(*conn, "ui.language");
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(**back, pref);
    }
    ASSERT_TRUE(bl_core::settings::get_raw(*conn, "ui.language"));
    // The loop above ended on its last value, which is stored as a JSON string, quotes included.
    EXPECT_EQ(**bl_core::settings::get_raw(*conn, "ui.language"), "\"id\"");

    // Case matters here, unlike in from_tag: "ID" is refused. So are a language not on offer, an
    // empty string, and JSON that is not a string.
    for (const char* stored : {"\"ID\"", "\"Auto\"", "\"de\"", "\"\"", "1", "null"}) {
        ASSERT_TRUE(bl_core::settings::set_raw(*conn, "ui.language", stored));
        auto r = bl_core::settings::get<LangPref>(*conn, "ui.language");
        ASSERT_FALSE(r) << stored;
        EXPECT_EQ(r.error().kind, bl_core::Error::Kind::Json) << stored;
    }
    auto upper = parse_pref("ID");
    ASSERT_FALSE(upper);
    EXPECT_NE(upper.error().find("\"ID\""), std::string::npos);
    EXPECT_NE(upper.error().find("\"auto\", \"en\", \"vi\""), std::string::npos);
}

// AppState::lang reads the process environment each time it runs.
TEST(AppStateLang, AutoFollowsTheEnvironmentExplicitIgnoresIt) {
    support::TempDir dir;
    auto db = bl_core::Db::open(dir / "t.db", {});
    ASSERT_TRUE(db);
    std::unique_ptr<bl_clipboard::ClipboardService> clipboard;
    {
        // The connection is confined to this block, so it is given back before the database is
        // moved into AppState.
        auto conn = (*db)->conn();
        clipboard = std::make_unique<bl_clipboard::ClipboardService>(*conn, dir / "clips", nullptr);
    }
    state::AppState st(std::move(*db), dir.path(), "dev", std::move(clipboard), LangPref::Auto);
    ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
    EXPECT_EQ(st.lang(), Lang::Fr);
    ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
    // The same object answers differently after the variable changes, so the result must not be
    // cached.
    EXPECT_EQ(st.lang(), Lang::Ja);
    st.lang_pref = LangPref::Vi;
    // LC_ALL still names Japanese, so this shows that an explicit choice wins over the
    // environment.
    EXPECT_EQ(st.lang(), Lang::Vi);
    ::unsetenv("LC_ALL");
}

TEST(Tr, EveryRowHasEveryLanguageWithItsPlaceholders) {
    const std::pair<std::string, std::vector<std::string>> keys[] = {
        {"quick-note", {}},
        {"notes", {}},
        {"clipboard", {}},
        {"ports", {}},
        {"main", {}},
        {"quit", {}},
        {"save-clipboard", {}},
        {"update", {"{version}"}},
        {"five_hour", {}},
        {"weekly", {}},
        {"weekly_opus", {}},
        {"weekly_sonnet", {}},
        {"monthly", {}},
        {"extra", {}},
        {"extra_off", {}},
        {"quota_hit", {}},
        {"tooltip", {}},
        {"refresh", {}},
        {"open", {}},
        {"no_percent", {}},
        {"resets_in", {"{left}"}},
        {"ring", {}},
        {"ring_auto", {}},
        {"sys_cpu", {}},
        {"sys_ram", {}},
        {"sys_disk", {}},
        {"sys_cores", {"{n}"}},
        {"sys_open", {}},
        {"dur_m", {"{m}"}},
        {"dur_hm", {"{h}", "{m}"}},
        {"dur_dh", {"{d}", "{h}"}},
    };
    for (const auto& [key, placeholders] : keys) {
        std::set<std::string_view> distinct;
        for (int i = 0; i < kLangCount; ++i) {
            auto text = tr(static_cast<Lang>(i), key);
            EXPECT_FALSE(text.empty()) << key << " " << i;
            // A placeholder lost in one translation would leave the caller's value out of the text
            // in that language alone.
            for (const auto& p : placeholders) EXPECT_NE(text.find(p), std::string_view::npos) << key << " " << i;
            if (key == "main" || key == "quit") {
                EXPECT_NE(text.find("Brimlatch"), std::string_view::npos) << i;
            }
            distinct.insert(text);
        }
        // Each language column is its own: a slip of one column into the next would repeat texts everywhere.
        if (key == "quick-note" || key == "clipboard") {
            // Limited to two keys, whose texts differ in all twelve languages; other rows may
            // rightly share a word between languages.
            EXPECT_EQ(distinct.size(), 12u) << key;
        }
    }
    EXPECT_EQ(tr(Lang::En, "update"), "Update to {version}…");
    EXPECT_EQ(tr(Lang::En, "dur_hm"), "{h}h {m}m");
    EXPECT_EQ(tr(Lang::Fr, "quit"), "Quitter Brimlatch");
    EXPECT_EQ(tr(Lang::Id, "notes"), "Catatan");
    // An unknown key gives an empty text, and keys match exactly: an underscore for the hyphen or
    // a capital letter is enough to miss. That is why the loop above treats an empty text as a
    // missing row.
    EXPECT_EQ(tr(Lang::En, "quick_note"), "");
    EXPECT_EQ(tr(Lang::Ja, "Notes"), "");
}

}  // namespace
}  // namespace brimlatch_lib::i18n
