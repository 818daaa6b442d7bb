#include "brimlatch_lib/shell/recovery.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "support/log.hpp"

namespace brimlatch_lib::shell {

std::string damaged_name(const std::filesystem::path& db_path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return fmt::format("{}.damaged-{}", db_path.filename().native(), stamp);
}

Result<bl_core::Recovered> recover_database(const std::filesystem::path& db_path, const std::string& kept) {
    const std::filesystem::path folder = db_path.parent_path();
    const std::filesystem::path fresh = folder / (db_path.filename().native() + ".recovered");
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);  // left by a recovery that ended half-way
    auto copied = bl_core::recover(db_path, fresh);
    if (!copied) return std::unexpected(Error::core(copied.error().message(), copied.error().code));
    // The log and the shared memory first: a database file without them reads as it was last checkpointed, where
    // a log beside the wrong file would be read into it.
    for (std::string_view part : {"-wal", "-shm", ""}) {
        const std::string from = db_path.native() + std::string(part);
        if (!std::filesystem::exists(from, ignored)) continue;
        if (std::rename(from.c_str(), (folder / (kept + std::string(part))).c_str()) != 0) {
            const int error = errno;
            std::filesystem::remove(fresh, ignored);
            return std::unexpected(Error::io(fmt::format("rename {}", from), error));
        }
    }
    if (std::rename(fresh.c_str(), db_path.c_str()) != 0)
        return std::unexpected(Error::io(fmt::format("rename {}", fresh.native()), errno));
    support::log::warn("brimlatch_lib", "recovered the damaged database",
                       {{"rows", copied->rows}, {"skipped", copied->skipped}, {"kept", (folder / kept).native()}});
    return *copied;
}

}  // namespace brimlatch_lib::shell
