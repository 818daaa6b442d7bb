/*
 * Keeps the state of a database file beside it, so that it outlives the process: `mark_damaged`
 * sets the mark, `passed` clears it and writes the time, and `due` weighs both. Failed writes are
 * logged, not returned.
 */
#include "bl_core/check.hpp"

#include <charconv>
#include <string>

#include "support/fs.hpp"
#include "support/log.hpp"

namespace bl_core::check {

namespace {
constexpr std::string_view kTarget = "bl_core::db";
}  // namespace

std::filesystem::path mark_of(const std::filesystem::path& db) { return db.native() + ".needs-check"; }

std::filesystem::path record_of(const std::filesystem::path& db) { return db.native() + ".checked"; }

std::optional<std::int64_t> last_passed(const std::filesystem::path& db) {
    // The whole text must be one number: "1700" reads as 1700, but an empty record or "1700\n"
    // counts as unknown, which makes `due` true.
    auto text = support::fs::read_file(record_of(db), 64);
    if (!text) return std::nullopt;
    std::int64_t at = 0;
    const auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), at);
    if (err != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return at;
}

bool marked(const std::filesystem::path& db) {
    std::error_code ec;
    // When exists cannot tell, it answers false and sets ec; that counts as marked, so doubt leads
    // to a check.
    return std::filesystem::exists(mark_of(db), ec) || ec;
}

bool due(const std::filesystem::path& db, std::int64_t now_ms, std::chrono::milliseconds period) {
    if (marked(db)) return true;
    const auto last = last_passed(db);
    // With a period of 1000 and a pass at 5000, 5999 is not due and 6000 is.
    return !last || *last > now_ms || now_ms - *last >= period.count();
}

void mark_damaged(const std::filesystem::path& db) {
    if (auto written = support::fs::write_atomically(mark_of(db), std::string_view("damaged\n"), 0600); !written)
        support::log::error(kTarget, "could not mark the database file for a check at the next start",
                            {{"error", written.error().message()}});
}

void passed(const std::filesystem::path& db, std::int64_t now_ms) {
    std::error_code ec;
    // A missing mark is no error here. One that cannot be removed keeps `due` true, whatever time
    // is written below.
    std::filesystem::remove(mark_of(db), ec);
    if (ec) support::log::warn(kTarget, "could not remove the check mark", {{"error", ec.message()}});
    if (auto written = support::fs::write_atomically(record_of(db), std::to_string(now_ms), 0600); !written)
        support::log::warn(kTarget, "could not keep the time of the database check",
                           {{"error", written.error().message()}});
}

}  // namespace bl_core::check
