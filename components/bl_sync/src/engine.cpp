#include "bl_sync/engine.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bl_core/sql.hpp"
#include "bl_notes/sync.hpp"
#include "bl_sync/state.hpp"
#include "pass_support.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "support/thread.hpp"

namespace bl_sync::engine {

namespace {

using namespace detail;
namespace log = support::log;
namespace notes = bl_notes::sync;
using bl_core::Conn;
using bl_core::hlc::Clock;
using transport::ObjectInfo;

// Two installations with one device id (a copied data folder) race for the same numbers; each lost race moves on
// past the other's batch, so a few tries settle it, and a store that keeps answering "taken" is not believed.
constexpr int max_taken_retries = 8;

// Failures of one stored object itself: it does not open, does not decode or does not merge. Such an object is
// left for a later pass while the rest of the pass goes on; any other failure (the network, the credentials, the
// service, this database) ends the pass at once.
bool about_the_object(const Error& error) {
    return error.kind == Error::Kind::Crypto || error.kind == Error::Kind::Json || error.kind == Error::Kind::Notes;
}

// The log keys of one device's listing that come after its cursor, in key order. The store's own order is not
// trusted: a batch listed out of order would move the cursor back, or past a batch never applied.
std::vector<std::string> batches_after(const Layout& layout, const std::string& device,
                                       const std::vector<ObjectInfo>& listing,
                                       const std::optional<std::string>& cursor) {
    std::vector<std::string> keys;
    for (const auto& object : listing) {
        auto parsed = layout.parse_log_key(object.key);
        if (!parsed || parsed->first != device || (cursor && object.key <= *cursor)) continue;
        keys.push_back(object.key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// A commit that a later one of the same pass follows need not wait for the disk. In WAL mode it stays whole, the
// next commit that waits takes it to the disk with its own, and power lost before that takes only the newest
// commits, each with the cursor or the dirty marks it moved: the next pass fetches those batches again (they are
// still in the store) and pushes those rows again (their key is found taken). The connection's own setting is
// back before anyone else borrows it, so no edit of a note ever commits this way.
// The result of work handed to a thread of its own, or, when the system refused the thread, that refusal as the
// pass's error: a pass whose helper cannot start ends as a failed pass, never by an exception.
template <class Value>
class Background {
public:
    explicit Background(support::Task<Value> task) : task_(std::move(task)) {}
    explicit Background(std::string refused) : refused_(std::move(refused)) {}

    Value get() {
        if (!task_) return std::unexpected(Error::thread(std::move(refused_)));
        auto value = task_->get();
        if (!value) return std::unexpected(Error::thread(std::move(value.error())));
        return std::move(*value);
    }

private:
    std::optional<support::Task<Value>> task_;
    std::string refused_;
};

class UnhurriedCommit {
public:
    // Nothing changes unless `followed`.
    static Result<UnhurriedCommit> begin(Conn& conn, bool followed) {
        if (!followed) return UnhurriedCommit(conn, std::nullopt);
        auto current = bl_core::Stmt::prepare(conn, "PRAGMA synchronous");
        if (!current) return core(current.error());
        auto row = current->step();
        if (!row) return core(row.error());
        const std::int64_t was = *row ? current->int64(0) : 2;
        current->reset();
        constexpr std::int64_t normal = 1;
        if (was <= normal) return UnhurriedCommit(conn, std::nullopt);
        if (auto r = bl_core::exec(conn, "PRAGMA synchronous = NORMAL"); !r) return core(r.error());
        return UnhurriedCommit(conn, was);
    }
    UnhurriedCommit(UnhurriedCommit&& other) noexcept
        : conn_(other.conn_), was_(std::exchange(other.was_, std::nullopt)) {}
    UnhurriedCommit& operator=(UnhurriedCommit&&) = delete;
    ~UnhurriedCommit() {
        if (was_) (void)bl_core::exec(*conn_, fmt::format("PRAGMA synchronous = {}", *was_));
    }

private:
    UnhurriedCommit(Conn& conn, std::optional<std::int64_t> was) : conn_(&conn), was_(was) {}
    Conn* conn_;
    std::optional<std::int64_t> was_;
};

class Pass {
public:
    Pass(SyncEngine& engine, bl_core::Db& db, Clock& clock) : e_(engine), db_(db), clock_(clock) {}

    Result<SyncReport> run() {
        auto revision = e_.transport.revision();
        if (!revision) return std::unexpected(revision.error());
        if (*revision) {
            auto idle = nothing_to_do(**revision);
            if (!idle) return std::unexpected(idle.error());
            if (*idle) return report_;
        }
        if (auto r = pull(); !r) return std::unexpected(r.error());
        if (e_.pictures_dir)
            if (auto r = sync_pictures(); !r) return std::unexpected(r.error());
        if (auto r = push(); !r) return std::unexpected(r.error());
        // An object left for later ends the pass here: no compaction over a store this device could not read
        // whole, and no revision, so the next pass tries again in full.
        if (deferred_) return std::unexpected(std::move(*deferred_));
        auto compacted = e_.maybe_compact(db_, clock_);
        if (!compacted) return std::unexpected(compacted.error());
        report_.compacted = *compacted;
        if (e_.pictures_dir)
            if (auto r = e_.collect_pictures(db_); !r) return std::unexpected(r.error());
        if (*revision && !incomplete_) {
            auto conn = e_.hold(db_);
            if (!conn) return std::unexpected(conn.error());
            if (auto r = set_setting<std::string>(*conn, setting::revision, **revision); !r)
                return std::unexpected(r.error());
        }
        return report_;
    }

private:
    // The revision short-cut: the store is as the last pass left it and nothing here waits.
    Result<bool> nothing_to_do(const std::string& revision) {
        auto conn = e_.hold(db_);
        if (!conn) return std::unexpected(conn.error());
        auto stored = get_setting<std::string>(*conn, setting::revision);
        if (!stored) return std::unexpected(stored.error());
        auto stmt = bl_core::Stmt::cached(*conn, "SELECT EXISTS(SELECT 1 FROM notes WHERE dirty = 1)");
        if (!stmt) return std::unexpected(Error::db(stmt.error().detail));
        auto row = stmt->step();
        if (!row) return std::unexpected(Error::db(row.error().detail));
        const bool waiting = *row && stmt->int64(0) != 0;
        auto retry = get_setting<bool>(*conn, setting::pictures_retry);
        if (!retry) return std::unexpected(retry.error());
        bool unchecked = false;
        if (e_.pictures_dir) {
            auto checked = get_setting<bool>(*conn, setting::pictures_checked);
            if (!checked) return std::unexpected(checked.error());
            unchecked = !checked->value_or(false);
        }
        const bool work = waiting || retry->value_or(false) || unchecked;
        return *stored == revision && !work;
    }

    // Keeps the first failure of an object for the end of the pass; passes any other failure on.
    Result<void> leave_for_later(Error error) {
        if (!about_the_object(error)) return std::unexpected(std::move(error));
        if (!deferred_) deferred_ = std::move(error);
        return {};
    }

    // Applies ops and records the new cursor state in one transaction; on any failure nothing of it stays. `feed`
    // hands the ops in pieces to the function it is given, and answers the snapshot's cursors when the ops are a
    // snapshot's, none when they are the batch of `device`. `followed` when another batch of the pass is applied
    // after it.
    template <class Feed>
    Result<void> apply(const std::string& key, const std::string& device, bool followed, Feed feed) {
        auto conn = e_.hold(db_);
        if (!conn) return std::unexpected(conn.error());
        auto unhurried = UnhurriedCommit::begin(*conn, followed);
        if (!unhurried) return std::unexpected(unhurried.error());
        auto tx = bl_core::Tx::begin(*conn, "");
        if (!tx) return std::unexpected(Error::db(tx.error().detail));
        std::uint64_t pulled = 0, conflicts = 0;
        auto take = [&](std::span<const NoteOp> ops) -> Result<void> {
            auto outcomes = notes::apply_remote_all(*conn, clock_, ops);
            if (!outcomes) return std::unexpected(Error::notes(fmt::format("{}: {}", key, outcomes.error().message())));
            pulled += ops.size();
            conflicts += static_cast<std::uint64_t>(
                std::count_if(outcomes->begin(), outcomes->end(),
                              [](const auto& o) { return o.kind == notes::ApplyOutcome::Kind::Conflict; }));
            return {};
        };
        Result<std::optional<Cursors>> snapshot_cursors = feed(take);
        if (!snapshot_cursors) return std::unexpected(std::move(snapshot_cursors.error()));
        auto cursors = SyncEngine::cursors(*conn);
        if (!cursors) return std::unexpected(cursors.error());
        if (*snapshot_cursors) {
            for (const auto& [id, their] : **snapshot_cursors) {
                auto [at, fresh] = cursors->try_emplace(id, their);
                if (!fresh && their > at->second) at->second = their;
            }
            if (auto r = set_setting<std::string>(*conn, setting::snapshot, key); !r) return r;
        } else {
            (*cursors)[device] = key;
        }
        if (auto r = set_setting(*conn, setting::cursors, *cursors); !r) return r;
        if (auto done = tx->commit(); !done) return std::unexpected(Error::db(done.error().detail));
        report_.pulled += pulled;
        report_.conflicts += conflicts;
        return {};
    }

    Result<Cursors> read_cursors() {
        auto conn = e_.hold(db_);
        if (!conn) return std::unexpected(conn.error());
        return SyncEngine::cursors(*conn);
    }

    Result<void> pull() {
        std::optional<std::string> last_snapshot;
        Cursors cursors;
        {
            auto conn = e_.hold(db_);
            if (!conn) return std::unexpected(conn.error());
            auto snapshot = get_setting<std::string>(*conn, setting::snapshot);
            if (!snapshot) return std::unexpected(snapshot.error());
            last_snapshot = std::move(*snapshot);
            auto read = SyncEngine::cursors(*conn);
            if (!read) return std::unexpected(read.error());
            cursors = std::move(*read);
        }
        if (auto r = pull_snapshot(last_snapshot); !r) return r;
        auto reread = read_cursors();
        if (!reread) return std::unexpected(reread.error());
        cursors = std::move(*reread);

        auto listed = e_.transport.list(e_.layout.devices(), std::nullopt);
        if (!listed) return std::unexpected(listed.error());
        std::vector<std::string> devices = e_.layout.device_ids(*listed);
        own_listed_ = std::find(devices.begin(), devices.end(), e_.device_id) != devices.end();
        if (!own_listed_) devices.push_back(e_.device_id);
        for (const std::string& device : devices) {
            std::optional<std::string> cursor;
            if (auto at = cursors.find(device); at != cursors.end()) cursor = at->second;
            auto listing = e_.transport.list(e_.layout.log_folder(device), cursor);
            if (!listing) return std::unexpected(listing.error());
            if (auto r = pull_log(device, *listing, cursor); !r) return r;
        }
        return {};
    }

    // Only the newest snapshot counts: it contains every older one.
    Result<void> pull_snapshot(const std::optional<std::string>& last) {
        const std::string folder = e_.layout.snapshots();
        auto listing = e_.transport.list(folder, last);
        if (!listing) return std::unexpected(listing.error());
        std::optional<std::string> newest;
        for (const auto& object : *listing)
            if (object.key.starts_with(folder) && (!last || object.key > *last) && (!newest || object.key > *newest))
                newest = object.key;
        if (!newest) return {};
        auto plain = e_.open(*newest);
        if (!plain) return leave_for_later(std::move(plain.error()));
        if (!*plain) return {};
        std::uint64_t ops = 0;
        if (auto r = apply(*newest, {}, false, [&](auto& take) { return read_snapshot(*newest, **plain, take, ops); });
            !r)
            return leave_for_later(std::move(r.error()));
        log::info(target, "applied snapshot", {{"snapshot", *newest}, {"ops", ops}});
        return {};
    }

    // Reads the snapshot's ops on a thread of their own and hands them to `take` here as they come, each time all
    // that was read meanwhile, so that reading the text hides behind applying it. The snapshot's cursors once it
    // is read whole, or the first failure: taking a piece, or the text, read as Snapshot::parse reads it.
    template <class Take>
    Result<std::optional<Cursors>> read_snapshot(const std::string& key, const transport::Bytes& plain, Take& take,
                                                 std::uint64_t& count) {
        // A piece goes over once this many ops are read, so the channel is not asked for each one.
        constexpr std::size_t piece_ops = 64;
        auto pieces = std::make_shared<support::Channel<std::vector<NoteOp>>>();
        const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
        auto reading = support::start_task("bl-sync-part", [text, pieces] {
            std::vector<NoteOp> piece;
            auto snapshot = Snapshot::read(text, [&](NoteOp&& op) {
                piece.push_back(std::move(op));
                return piece.size() < piece_ops || pieces->send(std::exchange(piece, {}));
            });
            if (snapshot && !piece.empty()) pieces->send(std::move(piece));
            pieces->close();
            return snapshot;
        });
        if (!reading) return std::unexpected(Error::thread(std::move(reading.error())));
        // After a piece fails the text is still read to its end: a fault of the text is what it says, as when the
        // text was read before anything was applied.
        std::optional<Error> failed;
        while (true) {
            auto next = pieces->recv();
            auto* piece = std::get_if<std::vector<NoteOp>>(&next);
            if (piece == nullptr) break;
            if (failed) continue;
            while (auto more = pieces->try_recv())
                piece->insert(piece->end(), std::make_move_iterator(more->begin()),
                              std::make_move_iterator(more->end()));
            count += piece->size();
            if (auto r = take(std::span<const NoteOp>(*piece)); !r) failed = std::move(r.error());
        }
        auto snapshot = reading->get();
        if (!snapshot) return std::unexpected(Error::thread(std::move(snapshot.error())));
        if (!*snapshot) return std::unexpected(Error::json(key + ": " + snapshot->error()));
        if (failed) return std::unexpected(std::move(*failed));
        return std::optional<Cursors>(std::move((*snapshot)->cursors));
    }

    // Runs the work on a thread of its own that stops with the pass's thread, or says that the system refused the
    // thread. The transport is left to it until its result is taken.
    template <class Work>
    static auto in_background(Work work) {
        using Value = std::invoke_result_t<Work&>;
        auto task = support::start_task("bl-sync-part", std::move(work));
        return task ? Background<Value>(std::move(*task)) : Background<Value>(task.error());
    }

    // Applies the device's batches after its cursor in order, stopping at the first that cannot be applied now, so
    // the cursor never passes a batch that was not applied. The next batch downloads while one is applied.
    Result<void> pull_log(const std::string& device, const std::vector<ObjectInfo>& listing,
                          const std::optional<std::string>& cursor) {
        const std::vector<std::string> keys = batches_after(e_.layout, device, listing, cursor);
        auto fetch = [this](const std::string& key) {
            return in_background([this, key] { return e_.read<Batch>(key); });
        };
        std::optional<decltype(fetch(std::string()))> coming;
        if (!keys.empty()) coming = fetch(keys.front());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto batch = coming->get();
            coming.reset();
            if (!batch) return leave_for_later(std::move(batch.error()));
            // Listed but not there: the store is catching up, or the object went away. Either way a later pass,
            // which must not be cut short by a revision that already counts the batch.
            if (!*batch) {
                incomplete_ = true;
                return {};
            }
            if (i + 1 < keys.size()) coming = fetch(keys[i + 1]);
            auto whole = [&](auto& take) -> Result<std::optional<Cursors>> {
                if (auto r = take(std::span<const NoteOp>((*batch)->ops)); !r) return std::unexpected(r.error());
                return std::nullopt;
            };
            if (auto r = apply(keys[i], device, i + 1 < keys.size(), whole); !r)
                return leave_for_later(std::move(r.error()));
        }
        return {};
    }

    Result<void> sync_pictures() {
        auto exchanged = exchange_pictures(e_, db_);
        if (!exchanged) return std::unexpected(exchanged.error());
        report_.pictures_pulled += exchanged->pulled;
        report_.pictures_pushed += exchanged->pushed;
        return {};
    }

    Result<std::vector<NoteOp>> waiting_rows() {
        auto conn = e_.hold(db_);
        if (!conn) return std::unexpected(conn.error());
        auto ops = notes::dirty_ops(*conn);
        if (!ops) return notes_error(ops.error());
        return std::move(*ops);
    }

    // How many of `count` ops from `from` on go into one batch: at least one, at most `limit`, and within the byte
    // budget. `op_text` gives an op's JSON.
    template <class OpText>
    static std::size_t batch_size(std::size_t count, const OpText& op_text, std::size_t from, std::size_t limit,
                                  std::size_t budget) {
        std::size_t n = 0, bytes = 0;
        while (from + n < count && n < limit) {
            const std::size_t more = op_text(from + n).size() + 1;  // the op and its comma
            if (n > 0 && bytes + more > budget) break;
            bytes += more;
            ++n;
        }
        return n;
    }

    Result<void> push() {
        auto waiting = waiting_rows();
        if (!waiting) return std::unexpected(waiting.error());
        std::vector<NoteOp> ops = std::move(*waiting);
        std::optional<std::uint64_t> seq;
        {
            auto conn = e_.hold(db_);
            if (!conn) return std::unexpected(conn.error());
            auto stored = get_setting<std::uint64_t>(*conn, setting::seq);
            if (!stored) return std::unexpected(stored.error());
            seq = *stored;
        }
        if (ops.empty()) return repair_device_record(seq);
        std::optional<std::uint64_t> last_used;
        auto pushed = push_batches(std::move(ops), seq, last_used);
        // Other devices find the stored batches only through the record, so it is written even when a later batch
        // was refused; with the service out of reach there is no point in trying.
        const bool reachable = pushed || (pushed.error().kind != Error::Kind::Network &&
                                          pushed.error().kind != Error::Kind::Auth);
        if (last_used && reachable)
            if (auto r = put_device_record(*last_used); !r && pushed) return r;
        return pushed;
    }

    // A batch on its way to the store: it is sealed and uploaded in the background, so that this thread can record
    // the batch before it meanwhile.
    struct Sent {
        Batch batch;
        std::string key;
        Background<Result<bool>> reply;
    };

    // `text` is the batch's JSON.
    Sent send(Batch batch, std::string text) {
        std::string key = e_.layout.log_key(e_.device_id, batch.seq);
        auto reply = in_background([this, key, text = std::move(text)]() -> Result<bool> {
            auto sealed = e_.dek.seal(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (!sealed) return std::unexpected(sealed.error());
            return e_.transport.put_if_absent(key, *sealed);
        });
        return Sent{std::move(batch), std::move(key), std::move(reply)};
    }

    // Stores the ops as batches under the numbers after `seq`; `last_used` is the number of the last one stored.
    // The next batch is sealed and goes up while the one before is recorded; should the record fail, that next one
    // may be stored without being counted, which the next pass meets as a taken key.
    Result<void> push_batches(std::vector<NoteOp> ops, std::optional<std::uint64_t> seq,
                              std::optional<std::uint64_t>& last_used) {
        if (seq == UINT64_MAX) return std::unexpected(log_full());
        std::uint64_t next = seq ? *seq + 1 : 1;

        // Each op's JSON is written once, when a batch first needs it: its size decides which batch takes it, and the
        // batch's text is made of it. So the next batch's ops are written while the one before goes up and is
        // recorded, rather than all of them before the first.
        std::vector<std::string> texts;
        auto op_text = [&](std::size_t i) -> const std::string& {
            while (texts.size() <= i) texts.push_back(support::json::dump(notes::to_json(ops[texts.size()])));
            return texts[i];
        };
        std::size_t limit = max_batch_ops;
        std::size_t from = 0;
        int taken_count = 0;
        // The batch of the ops from `from` on under `next`, sent. Its text is the one of the batch without ops, whose
        // last key is "ops", with the ops' texts put into its empty list.
        auto send_next = [&] {
            std::string text = support::json::dump(Batch{e_.device_id, next, {}}.to_json());
            const std::size_t budget = max_batch_bytes - 44 - std::min(text.size(), max_batch_bytes - 44);
            const std::size_t n = batch_size(ops.size(), op_text, from, limit, budget);
            const std::size_t list_end = text.size() - 2;  // before the closing "]}"
            std::string list;
            for (std::size_t i = from; i < from + n; ++i) {
                if (i > from) list += ',';
                list += op_text(i);
            }
            text.insert(list_end, list);
            return send(Batch{e_.device_id, next, {ops.begin() + from, ops.begin() + from + n}}, std::move(text));
        };
        if (ops.empty()) return {};
        std::optional<Sent> sent = send_next();
        while (true) {
            auto taken = sent->reply.get();
            const std::size_t n = sent->batch.ops.size();
            if (!taken) {
                if (taken.error().status != 413) return std::unexpected(taken.error());
                if (n == 1)
                    return std::unexpected(Error::storage(fmt::format("note {} is too large for the sync service: {}",
                                                                      sent->batch.ops[0].id, taken.error().detail),
                                                          413));
                limit = n / 2;
                sent = send_next();
                continue;
            }
            if (*taken) {
                auto moved = after_taken_key(sent->key, next, ++taken_count);
                if (!moved) return std::unexpected(moved.error());
                next = *moved;
                // The other installation's batches may have changed what waits here.
                auto again = waiting_rows();
                if (!again) return std::unexpected(again.error());
                ops = std::move(*again);
                texts.clear();
                from = 0;
                if (ops.empty()) return {};
                sent = send_next();
                continue;
            }
            from += n;
            // The batch is recorded while the next one is written and sent: one needs the connection, the other only
            // the ops.
            const bool more = from < ops.size();
            auto recorded = in_background([this, &sent, more] { return record_pushed(sent->batch, sent->key, more); });
            std::optional<Sent> following;
            if (more) {
                if (next == UINT64_MAX) return std::unexpected(log_full());
                ++next;
                following = send_next();
            }
            if (auto r = recorded.get(); !r) return r;
            report_.pushed += n;
            last_used = sent->batch.seq;
            if (!following) return {};
            sent = std::move(following);
        }
    }

    Error log_full() const {
        return Error::storage(fmt::format("the log of device {} has no sequence number left", e_.device_id));
    }

    // The own log key was taken: by an earlier pass that stored its batch and then failed, or by another
    // installation with this device id. That one's batches are applied first, so they are never passed over,
    // then the batch is built again under the number after the greatest stored.
    Result<std::uint64_t> after_taken_key(const std::string& key, std::uint64_t tried, int attempt) {
        if (attempt > max_taken_retries)
            return std::unexpected(
                Error::storage(fmt::format("{} exists, and so did each of the next {} tried", key, max_taken_retries)));
        auto listing = e_.transport.list(e_.layout.log_folder(e_.device_id), std::nullopt);
        if (!listing) return std::unexpected(listing.error());
        std::uint64_t greatest = 0;
        for (const auto& object : *listing)
            if (auto parsed = e_.layout.parse_log_key(object.key); parsed && parsed->first == e_.device_id)
                greatest = std::max(greatest, parsed->second);
        if (greatest < tried) return std::unexpected(Error::storage(fmt::format("{} exists but is not listed", key)));
        if (greatest == UINT64_MAX) return std::unexpected(log_full());
        log::warn(target, "log sequence was behind the bucket", {{"seq", tried}, {"next", greatest + 1}});
        auto cursors = read_cursors();
        if (!cursors) return std::unexpected(cursors.error());
        std::optional<std::string> cursor;
        if (auto at = cursors->find(e_.device_id); at != cursors->end()) cursor = at->second;
        if (auto r = pull_log(e_.device_id, *listing, cursor); !r) return std::unexpected(r.error());
        return greatest + 1;
    }

    // One transaction, so one write to the disk for the whole batch. Should it fail, the batch is stored but
    // nothing here says so: its rows are pushed once more, under the number after it, which the taken key finds.
    // `followed` when the next batch is recorded after it.
    Result<void> record_pushed(const Batch& batch, const std::string& key, bool followed) {
        auto conn = e_.hold(db_);
        if (!conn) return std::unexpected(conn.error());
        auto unhurried = UnhurriedCommit::begin(*conn, followed);
        if (!unhurried) return std::unexpected(unhurried.error());
        auto tx = bl_core::Tx::begin(*conn);
        if (!tx) return std::unexpected(Error::db(tx.error().detail));
        if (auto r = notes::mark_pushed(*conn, batch.ops); !r) return notes_error(r.error());
        if (auto r = set_setting(*conn, setting::seq, batch.seq); !r) return r;
        auto cursors = SyncEngine::cursors(*conn);
        if (!cursors) return std::unexpected(cursors.error());
        (*cursors)[e_.device_id] = key;
        if (auto r = set_setting(*conn, setting::cursors, *cursors); !r) return r;
        if (auto done = tx->commit(); !done) return std::unexpected(Error::db(done.error().detail));
        return {};
    }

    Result<void> put_device_record(std::uint64_t last_seq) {
        const std::string key = e_.layout.device_key(e_.device_id);
        auto sealed = e_.write(key, DeviceInfo{e_.device_id, e_.device_name, last_seq, now_ms()});
        if (!sealed) return std::unexpected(sealed.error());
        return e_.transport.put(key, *sealed);
    }

    // Other devices find this one's log only through its record. When the record failed to be stored after the
    // last batch, nothing is left waiting to push it again, so a pass that finds it missing from the listing
    // stores it.
    Result<void> repair_device_record(const std::optional<std::uint64_t>& seq) {
        if (own_listed_ || !seq) return {};
        return put_device_record(*seq);
    }

    SyncEngine& e_;
    bl_core::Db& db_;
    Clock& clock_;
    SyncReport report_;
    std::optional<Error> deferred_;
    bool own_listed_ = false;
    bool incomplete_ = false;  // a listed batch was not there; the revision is not stored
};

}  // namespace

support::json::Json SyncReport::to_json() const {
    support::json::Json out = support::json::Json::object();
    out["pulled"] = pulled;
    out["pushed"] = pushed;
    out["conflicts"] = conflicts;
    out["compacted"] = compacted;
    out["picturesPulled"] = pictures_pulled;
    out["picturesPushed"] = pictures_pushed;
    return out;
}

std::string SyncReport::debug() const {
    return fmt::format(
        "SyncReport {{ pulled: {}, pushed: {}, conflicts: {}, compacted: {}, pictures_pulled: {}, pictures_pushed: {} }}",
        pulled, pushed, conflicts, compacted, pictures_pulled, pictures_pushed);
}

Result<Conn> SyncEngine::hold(bl_core::Db& db) const {
    auto conn = db.conn();
    if (!conn) return core(conn.error());
    if (still_current && !still_current()) return std::unexpected(Error::superseded());
    return std::move(*conn);
}

Result<SyncReport> SyncEngine::sync_once(bl_core::Db& db, Clock& clock) {
    auto report = Pass(*this, db, clock).run();
    // A pass over long listings and large objects leaves their pages with the allocator, which keeps them for
    // ever unless asked; passes are minutes apart, so they go back to the system after each.
    support::memory::give_back();
    return report;
}

Result<Cursors> SyncEngine::cursors(Conn& conn) {
    auto stored = get_setting<Cursors>(conn, setting::cursors);
    if (!stored) return std::unexpected(stored.error());
    return stored->value_or(Cursors{});
}

}  // namespace bl_sync::engine
