#pragma once
// What the sources of a sync pass share: the log target, the conversion of failures and the settings
// the pass keeps.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "bl_core/db.hpp"
#include "bl_core/clock.hpp"
#include "bl_core/settings.hpp"
#include "bl_notes/error.hpp"
#include "bl_sync/engine.hpp"
#include "bl_sync/error.hpp"

namespace bl_sync::engine::detail {

inline constexpr std::string_view target = "bl_sync::engine";

using bl_core::now_ms;

inline std::unexpected<Error> core(const bl_core::Error& error) { return std::unexpected(Error::from_core(error)); }
inline std::unexpected<Error> notes_error(const bl_notes::Error& error) {
    return std::unexpected(Error::notes(error.message()));
}

template <class T>
Result<std::optional<T>> get_setting(bl_core::Conn& conn, std::string_view key) {
    auto value = bl_core::settings::get<T>(conn, key);
    if (!value) return core(value.error());
    return std::move(*value);
}

template <class T>
Result<void> set_setting(bl_core::Conn& conn, std::string_view key, const T& value) {
    if (auto written = bl_core::settings::set<T>(conn, key, value); !written) return core(written.error());
    return {};
}

struct PicturesMoved {
    std::uint64_t pulled = 0;
    std::uint64_t pushed = 0;
};
// Uploads the pictures the notes here use and the store lacks, and downloads the ones they use and this folder
// lacks; a picture that fails is tried again on a later pass.
Result<PicturesMoved> exchange_pictures(SyncEngine& engine, bl_core::Db& db);

}  // namespace bl_sync::engine::detail
