/*
 * Supplies notes in many scripts, queries to run over them, and a simple matcher to compare a real
 * search with. plain_fold() brings text to one form without case and, in some scripts, without
 * accents; holds_word_start() then looks for a piece at the start of a word. It compares bytes, so
 * text and piece must be folded alike first. Scripts written without spaces have no visible word
 * starts, so there a piece may begin anywhere.
 */
#include "support/testing/search_corpus.hpp"

#include <glib.h>

namespace support::testing {

namespace {

bool spaceless(gunichar c) {
    // U+30FC, the long vowel mark in コーヒー, belongs to the Common script in Unicode, so the script
    // test below would miss it.
    if (c == 0x30FC) return true;
    const GUnicodeScript s = g_unichar_get_script(c);
    return s == G_UNICODE_SCRIPT_HAN || s == G_UNICODE_SCRIPT_HIRAGANA || s == G_UNICODE_SCRIPT_KATAKANA ||
           s == G_UNICODE_SCRIPT_THAI || s == G_UNICODE_SCRIPT_LAO || s == G_UNICODE_SCRIPT_KHMER;
}

// The text must be valid UTF-8: the step length comes from each lead byte, so a character cut off
// at the end would be read past the view.
std::vector<gunichar> chars(std::string_view text) {
    std::vector<gunichar> out;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
        out.push_back(g_utf8_get_char(p));
    return out;
}

}  // namespace

// Built on the first call and shared by reference afterwards, so the notes stay valid until the
// program ends.
const std::vector<CorpusNote>& search_corpus() {
    static const std::vector<CorpusNote> notes = {
        {"Build notes", "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF"},
        {"Compiler flags", "g++ -O2 -Wall -Wextra main.cpp -o app; clang++ -std=c++23"},
        {"Languages", "I write C++ at work, C# for tools and C for the kernel."},
        {"Python", "os.path.join and max_retry_count in settings.py"},
        {"Kubernetes", "kubectl get pods --namespace=kube-system"},
        {"English", "Meeting moved to Thursday, bring the release checklist."},
        {"Tiếng Việt", "Cuộc họp chuyển sang thứ Năm; nhớ mang ảnh chụp màn hình."},
        {"中文笔记", "数据库连接超时,请检查网络配置。明天下午三点开会。"},
        {"会議", "日本語メモ:東京オフィスの会議は木曜日です。"},
        {"予約", "東京都の会議室を予約する"},
        {"カタカナ", "コーヒーとデータベースのサーバー"},
        {"हिन्दी", "कल सुबह बैठक है, रिपोर्ट तैयार रखें।"},
        {"Español", "La reunión es el jueves; revisa la configuración del servidor."},
        {"Français", "Réunion jeudi : vérifier la configuration et l'œuvre complète."},
        {"العربية", "الاجتماع يوم الخميس، كَتَبَ المُدِيرُ التَّقْرِيرَ."},
        {"বাংলা", "আগামীকাল সভা হবে, প্রতিবেদন প্রস্তুত রাখুন।"},
        {"Русский", "Встреча в четверг. Ёлка и ещё зелёный чай; за́мок у озера. Йод."},
        {"Русский разложенный", "Ёлка разложена: е\u0308лка и и\u0306од."},
        {"Português", "A reunião é na quinta-feira; verifique a configuração."},
        {"Bahasa Indonesia", "Rapat dipindah ke hari Kamis, bawa laporan rilis."},
        {"Deutsch", "Die Straße ist gesperrt, STRASSE neu und Maßnahmen."},
        {"Ελληνικά", "Η συνάντηση είναι την Πέμπτη. Ελληνικά κείμενα, ο λόγος."},
        {"עברית", "שָׁלוֹם עוֹלָם, הפגישה ביום חמישי"},
        {"ไทย", "ประชุมวันพฤหัสบดีที่ห้องใหญ่"},
        {"ລາວ", "ກອງປະຊຸມວັນພະຫັດ"},
        {"ខ្មែរ", "កិច្ចប្រជុំថ្ងៃព្រហស្បតិ៍"},
        {"Wide", "ＦＵＬＬ ｗｉｄｔｈ text and the ﬁle ﬂow ligatures"},
        {"Mixed", "Qt5の設定とVSCodeの拡張機能"},
        {"Quotes", "say \"hi\" to the apples team"},
    };
    return notes;
}

std::vector<std::string> search_corpus_queries() {
    std::vector<std::string> queries = {
        // Developer words.
        "CMAKE_BUILD_TYPE",
        "cmake_build_type",
        "BUILD_TYPE",
        "BUILD",
        "TYPE",
        "-DCMAKE_BUILD_TYPE",
        "DCMAKE",
        "-DBUILD_TESTING",
        "BUILD_TESTING",
        "TESTING",
        "cmake",
        "Release",
        "CMAKE_BUI",
        "C++",
        "c++",
        "C#",
        "c#",
        "clang++",
        "g++",
        "c++23",
        "std",
        "Wall",
        "Wextra",
        "main.cpp",
        "os.path.join",
        "path.join",
        "join",
        "max_retry_count",
        "retry_count",
        "retry",
        "settings.py",
        "kube-system",
        "namespace",
        "kubectl get",
        // Words and phrases of the twelve languages.
        "meeting",
        "MEETING",
        "thursday",
        "release checklist",
        "checklist",
        "cuộc họp",
        "cuoc hop",
        "ảnh chụp",
        "anh chup",
        "nhớ",
        "nho",
        "thứ năm",
        "连接",
        "数据库",
        "超时",
        "网络配置",
        "三点",
        "开会",
        "会議",
        "会",
        "オフィス",
        "東京",
        "木曜日",
        "日本語",
        "会議室",
        "予約",
        "都の",
        "コーヒー",
        "データベース",
        "サーバー",
        "ヒー",
        "बैठक",
        "रिपोर्ट",
        "तैयार",
        "reunión",
        "reunion",
        "REUNIÓN",
        "configuración",
        "configuracion",
        "servidor",
        "réunion",
        "verifier",
        "œuvre",
        "oeuvre",
        "l'œuvre",
        "الخميس",
        "كتب",
        "المدير",
        "التقرير",
        "الاجتماع",
        "সভা",
        "প্রতিবেদন",
        "রাখুন",
        "четверг",
        "ЧЕТВЕРГ",
        "елка",
        "ёлка",
        "ЁЛКА",
        "еще",
        "зеленый",
        "зелёный",
        "замок",
        "за́мок",
        "йод",
        "иод",
        "Йод",
        "reunião",
        "reuniao",
        "quinta-feira",
        "quinta",
        "feira",
        "rapat",
        "kamis",
        "laporan rilis",
        "kubectl pods",
        "straße",
        "strasse",
        "STRASSE",
        "massnahmen",
        "maßnahmen",
        "συνάντηση",
        "συναντηση",
        "ΣΥΝΑΝΤΗΣΗ",
        "πέμπτη",
        "πεμπτη",
        "ελληνικα",
        "ΛΟΓΟΣ",
        "λόγος",
        "שלום",
        "שָׁלוֹם",
        "עולם",
        "הפגישה",
        "ประชุม",
        "ห้องใหญ่",
        "วันพฤหัสบดี",
        "ກອງປະຊຸມ",
        "ប្រជុំ",
        "full",
        "FULL WIDTH",
        "ｆｕｌｌ",
        "width",
        "file",
        "ﬁle",
        "flow",
        "ligatures",
        "Qt5",
        "VSCode",
        "設定",
        "拡張機能",
        "の設定",
        "vscodeの",
        // A quote is matched as itself: neither an unclosed string nor an OR of the words around it.
        "say \"hi",
        "hi\" OR \"apples",
        "\"apples",
        // Found nowhere.
        "Java",
        "会社",
        "иодx",
        "समय",
        "C++17",
        "-DNDEBUG",
    };
    // Every run of up to three characters inside each spaceless run: a reader finds any of them.
    for (const CorpusNote& note : search_corpus()) {
        // Only the bodies are cut into queries; the titles are not.
        const auto cs = chars(note.body);
        // Starts lie three characters apart, with lengths one to three from each. From 数据库连接超时
        // come 数, 数据, 数据库, then 连, 连接, 连接超, then 时 alone, since the comma after it ends the run.
        for (std::size_t i = 0; i < cs.size(); i += 3) {
            for (std::size_t n = 1; n <= 3 && i + n <= cs.size(); ++n) {
                bool all = true;
                // The letter test also drops punctuation and combining marks, so a Thai piece that
                // holds a vowel sign written above its consonant gives no query.
                for (std::size_t k = i; k < i + n; ++k) all = all && spaceless(cs[k]) && g_unichar_isalpha(cs[k]);
                if (!all) continue;
                std::string q;
                // g_unichar_to_utf8 writes up to six bytes and no terminating NUL, so the returned
                // length decides how much is appended.
                char buf[6];
                for (std::size_t k = i; k < i + n; ++k)
                    q.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(cs[k], buf)));
                queries.push_back(q);
            }
        }
    }
    return queries;
}

// Decomposes, drops chosen accents, lowers and composes again. "Ёлка" becomes "елка" because its
// two dots are dropped, while "Йод" becomes "йод" because the breve is kept.
std::string plain_fold(std::string_view text) {
    // NFKD also turns full-width letters and ligatures into plain ones: "ＦＵＬＬ" gives "FULL" and
    // "ﬁle" gives "file". The text must be valid UTF-8, since the result is null otherwise and the
    // loop reads it at once.
    char* nfkd = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFKD);
    std::string out;
    // Script of the last character that was not a non-spacing mark. A combining mark often has no
    // script of its own, so the letter before it decides whether it goes.
    GUnicodeScript base = G_UNICODE_SCRIPT_COMMON;
    for (const char* p = nfkd; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const GUnicodeType type = g_unichar_type(c);
        if (type == G_UNICODE_NON_SPACING_MARK) {
            // Marks in other scripts stay, as they are part of the spelling: a Devanagari vowel
            // sign, or the voiced mark that tells デ from テ. In Cyrillic only the breve U+0306
            // stays, which keeps й apart from и.
            const bool drop = base == G_UNICODE_SCRIPT_LATIN || base == G_UNICODE_SCRIPT_GREEK ||
                              base == G_UNICODE_SCRIPT_ARABIC || base == G_UNICODE_SCRIPT_HEBREW ||
                              (base == G_UNICODE_SCRIPT_CYRILLIC && c != 0x0306);
            if (drop) continue;
        } else {
            base = g_unichar_get_script(c);
        }
        // ß has no decomposition and lowering leaves it alone, so it is spelled out here: "Straße"
        // and "STRASSE" both end as "strasse".
        if (c == 0x00DF) {
            out += "ss";
            continue;
        }
        out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    g_free(nfkd);
    // Lowered whole: a capital sigma lowers by its place in the word.
    char* lower = g_utf8_strdown(out.c_str(), -1);
    // Composing again joins the marks that were kept, so a typed й and an и followed by U+0306 end
    // as the same bytes.
    char* nfc = g_utf8_normalize(lower, -1, G_NORMALIZE_NFC);
    g_free(lower);
    std::string composed;
    for (const char* p = nfc; *p != '\0'; p = g_utf8_next_char(p)) {
        // Final sigma becomes the ordinary one. "ΛΟΓΟΣ" and "λόγος" both give "λογοσ", and a piece
        // that ends in sigma can also match in the middle of a word.
        if (g_utf8_get_char(p) == 0x03C2) composed += "\u03c3";
        else composed.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    g_free(nfc);
    return composed;
}

// Tells whether the piece occurs in the text at a place where a word starts. Where the piece ends
// does not matter, so "check" is found in "checklist".
bool holds_word_start(std::string_view text, std::string_view piece) {
    if (piece.empty()) return true;
    // The first character of the piece decides: 議室 is found inside 会議室, though no word start can
    // be seen there.
    const bool from_anywhere = spaceless(g_utf8_get_char(piece.data()));
    // Moving on by one byte tries each later occurrence, overlapping ones too. A valid piece
    // starts with a lead byte, so no match falls inside a character.
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
        if (at == 0 || from_anywhere) return true;
        const char* prev = g_utf8_find_prev_char(text.data(), text.data() + at);
        const gunichar before = g_utf8_get_char(prev);
        // A word of another script ends a spaceless run (VSCodeの).
        if (spaceless(before)) return true;
        // A mark before the match means that the word is still going on, as after a vowel sign in
        // Hindi. An underscore is neither letter nor mark, so "count" starts a word in
        // "max_retry_count".
        if (!g_unichar_isalnum(before) && g_unichar_type(before) != G_UNICODE_SPACING_MARK &&
            g_unichar_type(before) != G_UNICODE_NON_SPACING_MARK)
            return true;
        // A value glued to a one-letter option counts as a word start: in " -dcmake_build_type",
        // "cmake" follows "d", a hyphen and a space. In "kube-system", "ystem" does not, since "e"
        // stands before the hyphen.
        if (prev - text.data() >= 1 && prev[-1] == '-' && g_ascii_isalpha(*prev) &&
            (prev - text.data() < 2 || prev[-2] == ' '))
            return true;
    }
    return false;
}

}  // namespace support::testing
