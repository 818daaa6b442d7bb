#pragma once
// When the database file is checked page by page (SQLite's quick check), judged from two small files beside it:
// a mark left when damage was met in it, and the time of the last check that passed. A check reads the whole file
// (a fifth of a second for 100,000 notes), so a start pays for it only when the mark is there or no check passed
// within a day; a program that runs for days is checked by a thread of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace bl_core::check {

// How long a check that passed holds.
inline constexpr std::chrono::milliseconds kPeriod = std::chrono::hours(24);

// NAME.needs-check: damage was met in the file NAME, or a check found it.
std::filesystem::path mark_of(const std::filesystem::path& db);
// NAME.checked: the Unix time in ms of the last check of NAME that passed.
std::filesystem::path record_of(const std::filesystem::path& db);

// The Unix ms of the last check that passed; none when unknown (never checked, or a record that does not read).
std::optional<std::int64_t> last_passed(const std::filesystem::path& db);
// The mark is there.
bool marked(const std::filesystem::path& db);
// Whether `db` is to be checked at `now_ms`: the mark is there, or no check passed in the period before it. A
// record dated after `now_ms` (the clock was set back) does not count.
bool due(const std::filesystem::path& db, std::int64_t now_ms, std::chrono::milliseconds period = kPeriod);
// Damage met: the next start checks the file, and offers its recovery. A mark that cannot be written is logged.
void mark_damaged(const std::filesystem::path& db);
// A check passed at `now_ms` (or the file was made then): the mark goes and the time is kept.
void passed(const std::filesystem::path& db, std::int64_t now_ms);

}  // namespace bl_core::check
