#pragma once
// The application side of AI usage: the current snapshot, kept fresh by the thread "bl-ai-usage" every minute
// or when woken, a limit on how often the Claude endpoint is asked (with a growing back-off while it answers
// "rate_limited"), the tray ring's pick and the three settings. The desktop pieces (the tray icon and the event
// to the pages) reach it through callbacks the application fills in.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "bl_ai_usage/claude.hpp"
#include "bl_ai_usage/snapshot.hpp"
#include "bl_core/db.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"

namespace bl_ai_usage {

// The settings the service reads at start and writes when they are changed.
namespace setting {
inline constexpr std::string_view tray = "ai.tray";
inline constexpr std::string_view ring = "ai.ring";
inline constexpr std::string_view claude_keychain = "ai.claudeKeychain";
}  // namespace setting

// The percentage the ring shows and the window it belongs to.
struct Pick {
    double percent;
    RingChoice shows;
};

// The chosen window when it has a percentage; else the highest "five_hour" window of any provider (the last
// of equal ones); else nothing.
std::optional<Pick> pick(std::span<const ProviderUsage> providers, const std::optional<RingChoice>& chosen);

// Where a changed snapshot goes. Each is handed a copy and called with no lock of the service held.
struct ServiceOutlets {
    std::function<void(const UsageSnapshot&)> tray;   // redraw the ring icon and its menu
    std::function<void(const UsageSnapshot&)> pages;  // send "ai://usage" to every window
};

struct ServiceOptions {
    claude::Claude claude{};  // the usage endpoint
    // For the poll limits and the back-off.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    std::chrono::milliseconds period = std::chrono::seconds(60);  // between the thread's refreshes
};

class AiUsageService {
public:
    // Reads its three settings; one that is missing or unreadable takes its default
    // (on, automatic, off), so this never fails.
    AiUsageService(bl_core::Conn& conn, ServiceOutlets outlets, ServiceOptions options = {});
    AiUsageService(const AiUsageService&) = delete;
    AiUsageService& operator=(const AiUsageService&) = delete;
    // Stops the thread.
    ~AiUsageService();

    // Starts "bl-ai-usage": a refresh now, then one a period after the end of the last, or at once (forced)
    // when woken. A thread already running is stopped first.
    void start();
    // Ends the thread: a request under way ends at once, and the rest of its refresh is over soon. Idempotent.
    void stop();

    UsageSnapshot snapshot() const;
    // Wakes the thread for a forced refresh; nothing when it is not running.
    void refresh_soon();
    // One refresh: reads every provider, asking Claude only when the poll limits allow, merges the readings,
    // picks the ring's percentage and hands the snapshot to both outlets. The thread calls it, and the refresh
    // command with forced set, possibly at the same time.
    void refresh(bool forced);

    // Each stores its setting first; a failed store is returned and changes nothing else.
    bl_core::Result<void> set_tray_enabled(bl_core::Db& db, bool enabled);
    bl_core::Result<void> set_ring(bl_core::Db& db, std::optional<RingChoice> choice);
    // Switching off drops the Claude entry at once; the forced refresh it asks for sends the event.
    bl_core::Result<void> set_claude_keychain(bl_core::Db& db, bool on);

    // Redraws the tray from the current snapshot, after a change of the interface language.
    void relabel();

private:
    struct PollState {
        std::optional<std::chrono::steady_clock::time_point> last_poll;      // the last refresh that asked Claude
        std::optional<std::chrono::steady_clock::time_point> backoff_until;  // Claude is not asked before
        std::optional<std::chrono::seconds> backoff;
    };
    using Wake = support::Channel<std::monostate>;

    void run(Wake& wake);
    void publish(const UsageSnapshot& copy) const;

    ServiceOutlets outlets_;
    ServiceOptions options_;
    // Never held together, nor across reading files, the request, the outlets or the database.
    mutable std::mutex snapshot_mutex_;
    UsageSnapshot snapshot_;
    std::mutex poll_mutex_;
    PollState poll_;
    support::ServiceSlot<std::monostate> thread_;
};

}  // namespace bl_ai_usage
