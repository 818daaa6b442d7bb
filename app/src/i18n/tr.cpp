#include "brimlatch_lib/i18n/tr.hpp"

#include <array>

namespace brimlatch_lib::i18n {

namespace {

struct Row {
    std::string_view key;
    // In Lang order: en, vi, zh, ja, hi, es, fr, ar, bn, ru, pt, id.
    std::array<std::string_view, kLangCount> text;
};

constexpr std::array<Row, 31> kTable{{
    {"quick-note", {"New Quick Note", "Ghi chú nhanh mới", "新建快速笔记", "新しいクイックメモ", "नया त्वरित नोट",
                    "Nueva nota rápida", "Nouvelle note rapide", "ملاحظة سريعة جديدة", "নতুন দ্রুত নোট",
                    "Новая быстрая заметка", "Nova nota rápida", "Catatan Cepat Baru"}},
    {"notes", {"Notes", "Ghi chú", "笔记", "メモ", "नोट्स", "Notas", "Notes", "الملاحظات", "নোট", "Заметки", "Notas",
               "Catatan"}},
    {"clipboard", {"Clipboard History", "Lịch sử bộ nhớ tạm", "剪贴板历史", "クリップボード履歴",
                   "क्लिपबोर्ड इतिहास", "Historial del portapapeles", "Historique du presse-papiers",
                   "سجل الحافظة", "ক্লিপবোর্ড ইতিহাস", "История буфера обмена",
                   "Histórico da área de transferência", "Riwayat Papan Klip"}},
    {"ports", {"Ports", "Cổng", "端口", "ポート", "पोर्ट", "Puertos", "Ports", "المنافذ", "পোর্ট", "Порты", "Portas",
               "Port"}},
    {"main", {"Open Brimlatch", "Mở Brimlatch", "打开 Brimlatch", "Brimlatch を開く", "Brimlatch खोलें",
              "Abrir Brimlatch", "Ouvrir Brimlatch", "فتح Brimlatch", "Brimlatch খুলুন", "Открыть Brimlatch",
              "Abrir Brimlatch", "Buka Brimlatch"}},
    {"quit", {"Quit Brimlatch", "Thoát Brimlatch", "退出 Brimlatch", "Brimlatch を終了", "Brimlatch बंद करें",
              "Salir de Brimlatch", "Quitter Brimlatch", "إنهاء Brimlatch", "Brimlatch বন্ধ করুন",
              "Выйти из Brimlatch", "Sair do Brimlatch", "Keluar dari Brimlatch"}},
    {"save-clipboard", {"Save Clipboard History", "Lưu lịch sử bộ nhớ tạm", "保存剪贴板历史", "クリップボード履歴を保存",
                        "क्लिपबोर्ड इतिहास सहेजें", "Guardar historial del portapapeles",
                        "Enregistrer l’historique du presse-papiers", "حفظ سجل الحافظة", "ক্লিপবোর্ড ইতিহাস সংরক্ষণ করুন",
                        "Сохранять историю буфера обмена", "Salvar histórico da área de transferência",
                        "Simpan Riwayat Papan Klip"}},
    {"update", {"Update to {version}…", "Cập nhật lên {version}…", "更新到 {version}…", "{version} にアップデート…",
                "{version} में अपडेट करें…", "Actualizar a {version}…", "Mettre à jour vers {version}…",
                "التحديث إلى {version}…", "{version}-এ আপডেট করুন…", "Обновить до {version}…",
                "Atualizar para {version}…", "Perbarui ke {version}…"}},
    {"five_hour", {"5-hour", "5 giờ", "5 小时", "5 時間", "5 घंटे", "5 horas", "5 heures", "5 ساعات", "5 ঘণ্টা",
                   "5 часов", "5 horas", "5 jam"}},
    {"weekly", {"Weekly", "Hằng tuần", "每周", "週間", "साप्ताहिक", "Semanal", "Hebdomadaire", "أسبوعي", "সাপ্তাহিক",
                "Неделя", "Semanal", "Mingguan"}},
    {"weekly_opus", {"Weekly (Opus)", "Hằng tuần (Opus)", "每周（Opus）", "週間（Opus）", "साप्ताहिक (Opus)",
                     "Semanal (Opus)", "Hebdomadaire (Opus)", "أسبوعي (Opus)", "সাপ্তাহিক (Opus)", "Неделя (Opus)",
                     "Semanal (Opus)", "Mingguan (Opus)"}},
    {"weekly_sonnet", {"Weekly (Sonnet)", "Hằng tuần (Sonnet)", "每周（Sonnet）", "週間（Sonnet）", "साप्ताहिक (Sonnet)",
                       "Semanal (Sonnet)", "Hebdomadaire (Sonnet)", "أسبوعي (Sonnet)", "সাপ্তাহিক (Sonnet)",
                       "Неделя (Sonnet)", "Semanal (Sonnet)", "Mingguan (Sonnet)"}},
    {"monthly", {"Monthly", "Hằng tháng", "每月", "月間", "मासिक", "Mensual", "Mensuel", "شهري", "মাসিক", "Месяц",
                 "Mensal", "Bulanan"}},
    {"extra", {"Extra usage", "Mức dùng thêm", "额外用量", "追加使用量", "अतिरिक्त उपयोग", "Uso adicional",
               "Utilisation supplémentaire", "استخدام إضافي", "অতিরিক্ত ব্যবহার", "Дополнительное использование",
               "Uso extra", "Penggunaan tambahan"}},
    {"extra_off", {"Extra usage: off", "Mức dùng thêm: tắt", "额外用量：关闭", "追加使用量：オフ",
                   "अतिरिक्त उपयोग: बंद", "Uso adicional: desactivado", "Utilisation supplémentaire : désactivée",
                   "استخدام إضافي: متوقف", "অতিরিক্ত ব্যবহার: বন্ধ", "Дополнительное использование: выкл.",
                   "Uso extra: desativado", "Penggunaan tambahan: mati"}},
    {"quota_hit", {"Last ran out of quota", "Lần hết hạn mức gần nhất", "上次用完配额", "前回クォータを使い切った日時",
                   "पिछली बार कोटा समाप्त हुआ", "Última vez sin cuota", "Dernier épuisement du quota",
                   "آخر نفاد للحصة", "শেষবার কোটা শেষ হয়েছে", "Последнее исчерпание квоты",
                   "Última vez sem cota", "Terakhir kehabisan kuota"}},
    {"tooltip", {"AI usage", "Mức dùng AI", "AI 用量", "AI 使用量", "AI उपयोग", "Uso de IA", "Utilisation de l’IA",
                 "استخدام الذكاء الاصطناعي", "AI ব্যবহার", "Использование ИИ", "Uso de IA", "Penggunaan AI"}},
    {"refresh", {"Refresh", "Làm mới", "刷新", "更新", "रीफ़्रेश करें", "Actualizar", "Actualiser", "تحديث",
                 "রিফ্রেশ করুন", "Обновить", "Atualizar", "Segarkan"}},
    {"open", {"Open AI Usage…", "Mở Mức dùng AI…", "打开 AI 用量…", "AI 使用量を開く…", "AI उपयोग खोलें…",
              "Abrir uso de IA…", "Ouvrir l’utilisation de l’IA…", "فتح استخدام الذكاء الاصطناعي…",
              "AI ব্যবহার খুলুন…", "Открыть использование ИИ…", "Abrir uso de IA…", "Buka Penggunaan AI…"}},
    {"no_percent", {"Does not report a quota percentage", "Không báo cáo phần trăm hạn mức", "不提供配额百分比",
                    "クォータの割合は報告されません", "कोटा प्रतिशत नहीं बताता", "No informa un porcentaje de cuota",
                    "Ne fournit pas de pourcentage de quota", "لا يبلّغ عن نسبة الحصة",
                    "কোটার শতাংশ জানায় না", "Не сообщает процент квоты", "Não informa uma porcentagem de cota",
                    "Tidak melaporkan persentase kuota"}},
    {"resets_in", {"resets in {left}", "đặt lại sau {left}", "{left} 后重置", "{left} 後にリセット",
                   "{left} में रीसेट होगा", "se restablece en {left}", "réinitialisation dans {left}",
                   "يُعاد التعيين خلال {left}", "{left} পরে রিসেট হবে", "сброс через {left}",
                   "redefine em {left}", "diatur ulang dalam {left}"}},
    {"ring", {"Track", "Theo dõi", "跟踪", "表示対象", "ट्रैक करें", "Seguir", "Suivre", "تتبّع", "ট্র্যাক করুন",
              "Отслеживать", "Acompanhar", "Pantau"}},
    {"ring_auto", {"Automatic (highest 5-hour limit)", "Tự động (giới hạn 5 giờ cao nhất)", "自动（最高的 5 小时限额）",
                   "自動（最も高い 5 時間制限）", "अपने आप (सबसे ऊँची 5-घंटे की सीमा)",
                   "Automático (límite de 5 horas más alto)", "Automatique (limite de 5 heures la plus haute)",
                   "تلقائي (أعلى حد لمدة 5 ساعات)", "স্বয়ংক্রিয় (সর্বোচ্চ 5-ঘণ্টার সীমা)",
                   "Автоматически (наибольший 5-часовой лимит)", "Automático (maior limite de 5 horas)",
                   "Otomatis (batas 5 jam tertinggi)"}},
    {"sys_cpu", {"CPU", "CPU", "CPU", "CPU", "सीपीयू", "CPU", "Processeur", "المعالج", "সিপিইউ", "ЦП", "CPU", "CPU"}},
    {"sys_ram", {"RAM", "RAM", "内存", "メモリ", "रैम", "RAM", "Mémoire", "الذاكرة", "র‍্যাম", "ОЗУ", "RAM", "RAM"}},
    {"sys_disk", {"Disk", "Ổ đĩa", "磁盘", "ディスク", "डिस्क", "Disco", "Disque", "القرص", "ডিস্ক", "Диск", "Disco",
                  "Disk"}},
    {"sys_cores", {"{n} cores", "{n} nhân", "{n} 核", "{n} コア", "{n} कोर", "{n} núcleos", "{n} cœurs", "{n} أنوية",
                   "{n}টি কোর", "Ядер: {n}", "{n} núcleos", "{n} inti"}},
    {"sys_open", {"Open System…", "Mở Hệ thống…", "打开系统…", "システムを開く…", "सिस्टम खोलें…", "Abrir sistema…",
                  "Ouvrir Système…", "فتح النظام…", "সিস্টেম খুলুন…", "Открыть систему…", "Abrir sistema…",
                  "Buka Sistem…"}},
    {"dur_m", {"{m}m", "{m} ph", "{m}分", "{m}分", "{m} मि", "{m} min", "{m} min", "{m} د", "{m} মি", "{m} мин",
               "{m} min", "{m} mnt"}},
    {"dur_hm", {"{h}h {m}m", "{h} giờ {m} ph", "{h}小时{m}分", "{h}時間{m}分", "{h} घं {m} मि", "{h} h {m} min",
                "{h} h {m} min", "{h} س {m} د", "{h} ঘ {m} মি", "{h} ч {m} мин", "{h} h {m} min", "{h} j {m} mnt"}},
    {"dur_dh", {"{d}d {h}h", "{d} ngày {h} giờ", "{d}天{h}小时", "{d}日{h}時間", "{d} दिन {h} घं", "{d} d {h} h",
                "{d} j {h} h", "{d} ي {h} س", "{d} দি {h} ঘ", "{d} д {h} ч", "{d} d {h} h", "{d} h {h} j"}},
}};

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
