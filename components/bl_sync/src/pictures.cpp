// The pass's exchange of note pictures with the store, and the clean-up of pictures no note uses.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bl_notes/images.hpp"
#include "bl_sync/engine.hpp"
#include "bl_sync/state.hpp"
#include "pass_support.hpp"
#include "support/log.hpp"

namespace bl_sync::engine {

namespace detail {

namespace {

namespace log = support::log;
namespace images = bl_notes::images;

// Carries one exchange from start to end. It collects the hashes the notes use, splits them by
// whether the folder has the file, then uploads and downloads against one listing of the store.
// The connection is held only in short blocks, not during transfers.
class Exchange {
public:
    Exchange(SyncEngine& engine, bl_core::Db& db) : e_(engine), db_(db) {}

    // pictures_dir must be set beforehand, as it is dereferenced at once.
    Result<PicturesMoved> run() {
        const std::filesystem::path& folder = *e_.pictures_dir;
        std::set<std::string> used;
        {
            auto conn = e_.hold(db_);
            if (!conn) return std::unexpected(conn.error());
            auto found = images::in_use(*conn);
            if (!found) return notes_error(found.error());
            used = std::move(*found);
        }
        // The folder is looked at without the connection, which note commands may be waiting for.
        std::vector<std::string> present, missing;
        for (const std::string& hash : used) (images::exists(folder, hash) ? present : missing).push_back(hash);
        {
            auto conn = e_.hold(db_);
            if (!conn) return std::unexpected(conn.error());
            // Written before any transfer, so it records that the check was made, not that the
            // pictures arrived.
            if (auto r = set_setting(*conn, setting::pictures_checked, true); !r) return std::unexpected(r.error());
            // With no picture in use there is nothing to transfer, so an earlier retry mark is
            // cleared and the store is not listed.
            if (present.empty() && missing.empty()) {
                if (auto r = set_setting(*conn, setting::pictures_retry, false); !r) return std::unexpected(r.error());
                return moved_;
            }
        }
        auto remote = e_.remote_pictures();
        if (!remote) return std::unexpected(remote.error());
        retry_ = false;
        for (const std::string& hash : present) {
            if (remote->contains(hash)) continue;
            auto file = images::read(folder, hash);
            if (!file) return notes_error(file.error());
            // The file may have gone since the folder was looked at; it is then skipped without
            // asking for a retry.
            if (!*file) continue;
            const std::string key = e_.layout.blob_key(hash);
            // The object key goes in with the bytes, and the download below passes the same key to
            // open, so both must build it alike.
            auto sealed = e_.dek.seal(key, (*file)->first);
            if (!sealed) {
                if (auto r = picture_failed(sealed.error(), "uploaded", hash); !r) return std::unexpected(r.error());
                continue;
            }
            // The listing may be out of date by now, as another device can upload the same picture
            // in the meantime.
            auto stored = e_.transport.put_if_absent(key, *sealed);
            if (!stored) {
                if (auto r = picture_failed(stored.error(), "uploaded", hash); !r) return std::unexpected(r.error());
                continue;
            }
            ++moved_.pushed;
        }
        for (const std::string& hash : missing) {
            // Neither side has this picture, so there is nothing to fetch yet and no retry is
            // asked for.
            if (!remote->contains(hash)) continue;
            const std::string key = e_.layout.blob_key(hash);
            auto sealed = e_.transport.get(key);
            if (!sealed) {
                if (auto r = picture_failed(sealed.error(), "downloaded", hash); !r) return std::unexpected(r.error());
                continue;
            }
            if (!*sealed) continue;
            auto bytes = e_.dek.open(key, **sealed);
            if (!bytes) {
                if (auto r = picture_failed(bytes.error(), "downloaded", hash); !r) return std::unexpected(r.error());
                continue;
            }
            auto written = images::store_received(folder, hash, std::move(*bytes));
            // A refusal here is logged but leaves retry_ alone, unlike the failures that go
            // through picture_failed.
            if (!written) {
                log::warn(target, "received picture refused", {{"error", written.error().message()}, {"hash", hash}});
                continue;
            }
            ++moved_.pulled;
        }
        // An early error return above skips this write and leaves the stored retry mark as it was.
        auto conn = e_.hold(db_);
        if (!conn) return std::unexpected(conn.error());
        if (auto r = set_setting(*conn, setting::pictures_retry, retry_); !r) return std::unexpected(r.error());
        return moved_;
    }

private:
    // A failed picture: the network and the credentials end the pass; anything else waits for another pass.
    Result<void> picture_failed(const Error& error, std::string_view word, const std::string& hash) {
        // Returning the error makes run() stop at once; returning success lets the loop go on to
        // the next picture.
        if (error.kind == Error::Kind::Network || error.kind == Error::Kind::Auth) return std::unexpected(error);
        log::warn(target, fmt::format("picture not {}", word), {{"error", error.message()}, {"hash", hash}});
        retry_ = true;
        return {};
    }

    SyncEngine& e_;
    bl_core::Db& db_;
    PicturesMoved moved_;
    // Set by the first failure that does not end the pass, and stored as pictures_retry at the end
    // of run().
    bool retry_ = false;
};

}  // namespace

Result<PicturesMoved> exchange_pictures(SyncEngine& engine, bl_core::Db& db) { return Exchange(engine, db).run(); }

}  // namespace detail

using namespace detail;

// Maps each picture hash in the store to its upload time; objects whose key does not parse as a
// picture are left out.
Result<std::map<std::string, std::int64_t>> SyncEngine::remote_pictures() {
    auto listing = transport.list(layout.blobs(), std::nullopt);
    if (!listing) return std::unexpected(listing.error());
    std::map<std::string, std::int64_t> out;
    for (const auto& object : *listing)
        if (auto hash = layout.parse_blob_key(object.key)) out[*hash] = object.uploaded;
    return out;
}

// Removes stored pictures that no note here uses, at most once per interval_ms. The connection is
// released before the store is listed.
Result<void> SyncEngine::collect_pictures(bl_core::Db& db) {
    const std::int64_t now = now_ms();
    std::set<std::string> used;
    {
        auto conn = hold(db);
        if (!conn) return std::unexpected(conn.error());
        auto last = get_setting<std::int64_t>(*conn, setting::last_picture_gc);
        if (!last) return std::unexpected(last.error());
        // With no earlier run recorded the last time counts as 0, so the first call goes ahead.
        if (now - last->value_or(0) < interval_ms) return {};
        // The time is saved before the work, so a run that fails later is not repeated until the
        // interval has passed.
        if (auto r = set_setting(*conn, setting::last_picture_gc, now); !r) return r;
        auto found = images::in_use(*conn);
        if (!found) return notes_error(found.error());
        used = std::move(*found);
    }
    auto remote = remote_pictures();
    if (!remote) return std::unexpected(remote.error());
    for (const auto& [hash, uploaded] : *remote) {
        // An upload time of zero or less gives no usable age, so the picture stays. Recent ones
        // stay too: with now at 5000 and a retention of 1000, an upload at 4000 is kept and one at
        // 3999 is removed.
        if (used.contains(hash) || uploaded <= 0 || uploaded >= now - retention_ms) continue;
        // The first failed removal ends the run; earlier removals stand and the rest wait for a
        // later one.
        if (auto r = transport.remove(layout.blob_key(hash)); !r) return r;
    }
    return {};
}

}  // namespace bl_sync::engine
