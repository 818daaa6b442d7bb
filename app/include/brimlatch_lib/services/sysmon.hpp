#pragma once
// The system monitor at work in the program: the latest load sample, the metrics the user chose for the tray,
// and the thread "bl-sysmon" that samples every 2 seconds while a metric is chosen and shows the chosen ones in a
// tray icon of its own, "sysmon": a bar per metric as the picture, their percentages as the title, and a menu of
// all three metrics that opens the system tab. With no metric chosen the icon goes and the thread sleeps until
// woken.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bl_core/db.hpp"
#include "bl_sysmon/load.hpp"
#include "bl_sysmon/sampler.hpp"
#include "brimlatch_lib/i18n/lang.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/json.hpp"

namespace framework {
class App;
}

namespace brimlatch_lib::services::sysmon {

using bl_sysmon::Load;
using bl_sysmon::Metric;
using bl_sysmon::Shown;

inline constexpr std::string_view kIconId = "sysmon";
// The metrics the tray shows: the Shown object as JSON. Written only by set_shown.
inline constexpr std::string_view kShownKey = "sysmon.tray";
inline constexpr int kIconSize = 64;

// The reply of the commands and the payload of "sysmon://settings".
struct SysmonSnapshot {
    Load load;
    Shown tray;
    // {"load", "tray"}.
    support::json::Json to_json() const;
};

// A bar as drawn: its fill height in pixels (0, or 4 to 52 in steps of 4) and its colour level (0 without a
// value, 1 below 60 %, 2 from 60 %, 3 from 85 %). The picture is drawn again only when a bar changes.
struct Bar {
    int fill = 0;
    int level = 0;
    bool operator==(const Bar&) const = default;
};
Bar bar_of(std::optional<double> value);

// What the thread keeps of the icon it built: the ids of each metric's line and detail items, in metric order,
// and the bars last drawn.
struct TrayParts {
    struct Items {
        Metric metric;
        std::string line;
        std::string detail;
    };
    std::vector<Items> items;
    std::vector<Bar> bars;
    // The menu's language: the open item's text is set only when the menu is built.
    i18n::Lang lang = i18n::Lang::En;
};

// The picture of the shown metrics' values, a bar each, in straight RGBA with rows from the top. Drawn pixel by
// pixel: the colours must be exact.
std::vector<std::uint8_t> icon(std::span<const std::optional<double>> values);
// "{bar}  {v:.0}%  {label}", or "{label}  –" without a value.
std::string line_text(i18n::Lang lang, Metric metric, const Load& load);
// The core count, the used and total memory, or the used and total disk with its mount point.
std::string detail_text(Metric metric, i18n::Lang lang, const Load& load);

struct ServiceOptions {
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;  // sample ages
    bl_sysmon::Sources sources{};  // where the sampler reads
};

class SysmonService {
public:
    using Options = ServiceOptions;

    // Reads "sysmon.tray" on the lent connection; missing, unreadable or a failing database, no metric is
    // chosen. Logs and writes nothing.
    explicit SysmonService(bl_core::Conn& conn, Options options = {});
    SysmonService(const SysmonService&) = delete;
    SysmonService& operator=(const SysmonService&) = delete;
    // Stops the thread.
    ~SysmonService();

    // Sends the thread one wake; nothing when it is not running.
    void wake();
    // A fresh sample, taken one at a time: the sampler may sleep up to 200 ms for its spacing.
    Load sample();
    // The last sample while it is younger than 1.5 s, else a fresh one.
    Load current();
    SysmonSnapshot snapshot();
    Shown shown();

    // The rest serve the thread, the tray and set_shown.
    void take_shown(const Shown& shown);
    // Runs f with the stored tray parts under their lock; f must not wait for the main thread.
    template <class F>
    auto with_tray(F&& f) {
        std::lock_guard lock(tray_mutex_);
        return std::forward<F>(f)(tray_);
    }
    using Wake = support::Channel<std::monostate>;
    // Starts "bl-sysmon" with body on a new wake channel; a thread already running is ended first. Without its
    // thread the monitor still answers the tab; the tray only shows nothing.
    void start(support::ServiceThread<std::monostate>::Body body);
    // Ends the thread once its pass under way is over. Idempotent.
    void stop();

private:
    Options options_;
    // Never two at once; sampler_mutex_ is held while the sampler sleeps for its spacing.
    std::mutex last_mutex_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, Load>> last_;
    std::mutex shown_mutex_;
    Shown shown_;
    std::mutex sampler_mutex_;
    std::optional<bl_sysmon::Sampler> sampler_;
    std::mutex tray_mutex_;
    std::optional<TrayParts> tray_;
    support::ServiceSlot<std::monostate> thread_;
};

// Builds or refreshes the service's icon for these metrics and this load, its texts in `lang`; failures are only
// logged. The tray calls never wait for the main loop, so the main thread's relabel can take the tray lock
// meanwhile.
void update_tray(framework::App& app, SysmonService& service, i18n::Lang lang, const Shown& shown, const Load& load);
// Forgets the parts and takes the icon away when there is one.
void remove_tray(framework::App& app, SysmonService& service);
// Forgets the parts and wakes the thread, which builds the menu again in the current language. Any thread.
void relabel(SysmonService& service);
// Stores the choice, then takes it, has the thread rebuild the icon and tells every window.
bl_core::Result<SysmonSnapshot> set_shown(framework::App& app, SysmonService& service, bl_core::Db& db,
                                          const Shown& shown);
// What picking an item of the icon's menu does; on the main thread.
void on_menu(framework::App& app, std::string_view id);
// Starts the thread "bl-sysmon" once the tray is built; each pass draws in the language `lang` gives then.
void start(framework::App& app, SysmonService& service, std::function<i18n::Lang()> lang);

}  // namespace brimlatch_lib::services::sysmon
