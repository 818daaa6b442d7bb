/*
 * Keeps the current AI usage snapshot and brings it up to date, from a background thread or by
 * direct calls to refresh. A refresh decides whether Claude may be asked, collects readings,
 * merges them with the last ones, picks the headline and publishes a copy. The setters write to
 * the database first and change the snapshot only if that worked. poll_mutex_ guards the polling
 * times and snapshot_mutex_ the snapshot; neither is held while readings are collected or outlets
 * are called.
 */
#include "bl_ai_usage/service.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "bl_core/clock.hpp"
#include "bl_ai_usage/collect.hpp"
#include "bl_core/settings.hpp"
#include "support/log.hpp"

namespace bl_ai_usage {

namespace {

constexpr std::string_view log_target = "brimlatch_lib::ai_usage";
constexpr std::chrono::seconds kPollEvery{300};
constexpr std::chrono::seconds kPollEveryForced{60};
constexpr std::chrono::seconds kFirstBackoff{600};
constexpr std::chrono::seconds kMaxBackoff{1800};

// IEEE 754 total order as a signed integer: negative numbers have their magnitude bits flipped.
std::int64_t total_order_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    // For a negative number bits >> 63 is all ones, and the unsigned shift leaves every bit but
    // the sign to flip. So -0.0 becomes -1 and sorts just below 0.0, which stays 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// A stored choice is read from its text so that an object naming a key twice is refused; anything unreadable,
// null included, is the automatic choice.
std::optional<RingChoice> read_ring(bl_core::Conn& conn) {
    auto raw = bl_core::settings::get_raw(conn, setting::ring);
    if (!raw || !*raw) return std::nullopt;
    auto choice = RingChoice::parse(**raw);
    if (!choice) return std::nullopt;
    return *choice;
}

template <class T>
bl_core::Result<void> store(bl_core::Db& db, std::string_view key, const T& value) {
    auto conn = db.conn();
    if (!conn) return std::unexpected(conn.error());
    return bl_core::settings::set(*conn, key, value);
}

}  // namespace

// A chosen window wins only while it has a percentage; otherwise the highest five_hour window is
// shown. On a tie the later one wins: with 40, 70 and 70 the third is picked.
std::optional<Pick> pick(std::span<const ProviderUsage> providers, const std::optional<RingChoice>& chosen) {
    if (chosen) {
        auto p = std::ranges::find(providers, chosen->provider, &ProviderUsage::provider);
        if (p != providers.end()) {
            auto w = std::ranges::find(p->windows, chosen->window, &UsageWindow::id);
            if (w != p->windows.end() && w->used_percent) return Pick{*w->used_percent, *chosen};
        }
    }
    std::optional<Pick> best;
    for (const auto& p : providers)
        for (const auto& w : p.windows)
            if (w.id == "five_hour" && w.used_percent &&
                (!best || total_order_key(*w.used_percent) >= total_order_key(best->percent)))
                best = Pick{*w.used_percent, {p.provider, "five_hour"}};
    return best;
}

AiUsageService::AiUsageService(bl_core::Conn& conn, ServiceOutlets outlets, ServiceOptions options)
    : outlets_(std::move(outlets)), options_(std::move(options)) {
    snapshot_.ring = read_ring(conn);
    snapshot_.tray_enabled = bl_core::settings::get_or(conn, setting::tray, true);
    if (bl_core::settings::get_or(conn, setting::claude_keychain, false)) snapshot_.claude_keychain = true;
}

// The thread's function uses this object, so it has to end before the members are destroyed.
AiUsageService::~AiUsageService() { stop(); }

void AiUsageService::start() {
    // Without the thread the readings still come from the refresh command.
    if (auto started = thread_.start("bl-ai-usage", [this](Wake& wake) { run(wake); }); !started)
        support::log::error(log_target, "failed to start the AI usage thread", {{"error", started.error()}});
}

void AiUsageService::stop() {
    // A request to the usage endpoint under way ends at once.
    thread_.stop();
}

void AiUsageService::run(Wake& wake) {
    bool forced = false;
    for (;;) {
        refresh(forced);
        auto next = wake.recv_until(std::chrono::steady_clock::now() + options_.period);
        if (std::holds_alternative<support::Closed>(next)) return;
        // Anything but a timeout is a request, so the next pass uses the shorter Claude interval.
        forced = !std::holds_alternative<support::TimedOut>(next);
        // Wake-ups that came during the refresh are all served by the next one.
        while (wake.try_recv()) {
        }
    }
}

UsageSnapshot AiUsageService::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

void AiUsageService::refresh_soon() { (void)thread_.send({}); }

void AiUsageService::refresh(bool forced) {
    const auto now = options_.clock();
    bool ask_claude;
    {
        std::lock_guard lock(poll_mutex_);
        // A backoff holds off forced refreshes too. Without one, a poll 100 seconds ago blocks a
        // timed refresh (300) but not a forced one (60).
        if (poll_.backoff_until && now < *poll_.backoff_until) ask_claude = false;
        else ask_claude = !poll_.last_poll || now - *poll_.last_poll >= (forced ? kPollEveryForced : kPollEvery);
    }
    const bool keychain = snapshot().claude_keychain == true;

    auto fresh = collect(ask_claude, keychain, options_.claude);

    std::vector<std::string> keep;
    if (ask_claude) {
        bool rate_limited = std::ranges::any_of(fresh, [](const auto& p) { return p.error == "rate_limited"; });
        {
            std::lock_guard lock(poll_mutex_);
            // Counts from the start of the refresh, and also when no Claude login was found.
            poll_.last_poll = now;
            if (rate_limited) {
                // The waits grow from 600 to 1200 and then 1800 seconds, where the doubled 2400 is
                // capped. One poll without a rate limit starts over at 600.
                poll_.backoff = poll_.backoff ? std::min(*poll_.backoff * 2, kMaxBackoff) : kFirstBackoff;
                poll_.backoff_until = now + *poll_.backoff;
            } else {
                poll_.backoff.reset();
                poll_.backoff_until.reset();
            }
        }
        if (rate_limited) support::log::warn(log_target, "usage endpoint rate limited; backing off");
    } else {
        // The last Claude reading stays on screen between the polls.
        keep = live_providers(keychain);
    }

    UsageSnapshot copy;
    {
        std::lock_guard lock(snapshot_mutex_);
        // merge only reads the old providers and returns a separate vector, so its result can be
        // assigned over its own input.
        snapshot_.providers = merge(snapshot_.providers, keep, std::move(fresh));
        auto picked = pick(snapshot_.providers, snapshot_.ring);
        snapshot_.headline = picked ? std::optional(picked->percent) : std::nullopt;
        snapshot_.ring_shows = picked ? std::optional(picked->shows) : std::nullopt;
        snapshot_.updated_at = bl_core::now_ms();
        snapshot_.claude_keychain = keychain ? std::optional(true) : std::nullopt;
        // Copied under the lock, so that the log line and the outlets see one consistent state.
        copy = snapshot_;
    }
    support::log::debug(
        log_target, "ai usage refreshed",
        {{"headline", copy.headline ? fmt::format("{}", *copy.headline) : "none"}, {"tools", copy.providers.size()}});
    // Called without the lock: an outlet that calls snapshot() would otherwise wait for a mutex
    // its own thread holds.
    publish(copy);
}

bl_core::Result<void> AiUsageService::set_tray_enabled(bl_core::Db& db, bool enabled) {
    if (auto stored = store(db, setting::tray, enabled); !stored) return stored;
    UsageSnapshot copy;
    {
        std::lock_guard lock(snapshot_mutex_);
        snapshot_.tray_enabled = enabled;
        copy = snapshot_;
    }
    publish(copy);
    return {};
}

bl_core::Result<void> AiUsageService::set_ring(bl_core::Db& db, std::optional<RingChoice> choice) {
    if (auto stored = store(db, setting::ring, choice); !stored) return stored;
    UsageSnapshot copy;
    {
        std::lock_guard lock(snapshot_mutex_);
        // Has to come before choice is moved from. It works on the readings at hand, so the ring
        // changes without a new poll.
        auto picked = pick(snapshot_.providers, choice);
        snapshot_.headline = picked ? std::optional(picked->percent) : std::nullopt;
        snapshot_.ring_shows = picked ? std::optional(picked->shows) : std::nullopt;
        snapshot_.ring = std::move(choice);
        copy = snapshot_;
    }
    publish(copy);
    return {};
}

bl_core::Result<void> AiUsageService::set_claude_keychain(bl_core::Db& db, bool on) {
    if (auto stored = store(db, setting::claude_keychain, on); !stored) return stored;
    {
        std::lock_guard lock(snapshot_mutex_);
        snapshot_.claude_keychain = on;
        // Claude readings go at once; headline and ring_shows are left for the requested refresh
        // to work out again.
        if (!on) std::erase_if(snapshot_.providers, [](const auto& p) { return p.provider == "claude"; });
    }
    support::log::info(log_target, "Claude login from the Keychain", {{"on", on}});
    refresh_soon();
    return {};
}

// Hands the tray the readings at hand without a refresh; the pages are not told.
void AiUsageService::relabel() {
    if (outlets_.tray) outlets_.tray(snapshot());
}

void AiUsageService::publish(const UsageSnapshot& copy) const {
    if (outlets_.tray) outlets_.tray(copy);
    if (outlets_.pages) outlets_.pages(copy);
}

}  // namespace bl_ai_usage
