/*
 * Puts values on the X11 primary and clipboard selections and reads what other programs put there.
 * Clipboard::set hands its offers to Owner, which queues a Claim and touches a property of its own
 * window; that event wakes the serving thread, which takes the selection and reports back through
 * a future. From then on the serving thread answers requests out of owned_, at once, in chunks, or
 * after a maker thread has built the value. Clipboard::fetch goes through Requestor instead, on
 * the caller's thread. mutex_ guards what passes between threads (claims_, failed_, made_); owned_
 * and transfers_ belong to the serving thread alone.
 */
#include "bl_platform/selection.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "bl_platform/selection_request.hpp"
#include "bl_platform/xcb.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"

namespace bl_platform::selection {

namespace {

using Clock = std::chrono::steady_clock;

// Windows of the live Owners of this process, so that is_own_window can tell from any thread
// whether a selection owner is this process itself.
std::mutex own_windows_mutex;
std::set<xcb_window_t> own_windows;  // guarded by own_windows_mutex

struct CommonAtoms {
    xcb_atom_t clipboard, targets, timestamp, incr, property;

    // The reply is read by position, so the order of the names has to match the order of the
    // members.
    static Result<CommonAtoms> intern(const xcb::Connection& c) {
        static constexpr std::string_view names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR",
                                                     "BRIMLATCH_SELECTION"};
        auto a = xcb::intern(c, names);
        if (!a) return std::unexpected(a.error());
        return CommonAtoms{(*a)[0], (*a)[1], (*a)[2], (*a)[3], (*a)[4]};
    }

    xcb_atom_t of(Which which) const { return which == Which::Primary ? xcb_atom_t{XCB_ATOM_PRIMARY} : clipboard; }
};

// What a request that brought no value means to a reader of the clipboard: a refusal is no content, the rest fail.
Result<std::optional<Offer>> missed(Miss miss, std::size_t max_bytes) {
    switch (miss) {
        case Miss::Refused: return std::nullopt;
        case Miss::Late: return std::unexpected(Error{Error::Kind::X11, "the clipboard owner did not answer in time"});
        // Both cases share the error below, which names the limit and not the size of the content.
        case Miss::TooLarge:
        case Miss::TooLargeInChunks: break;
    }
    return std::unexpected(
        Error{Error::Kind::X11, "the clipboard content is larger than " + std::to_string(max_bytes) + " bytes"});
}

}  // namespace

// Only set is called from outside while the object lives; the private methods after the
// constructor run on the serving thread, apart from the body handed to a maker thread.
class Clipboard::Owner {
public:
    // A request for a value that is still being made, answered when it is.
    struct Waiting {
        xcb_selection_request_event_t request;
        // Already resolved by answer, so a late reply goes to the same property as an immediate
        // one would.
        xcb_atom_t property;
        xcb_atom_t type;
    };
    // Touched by the serving thread only, but for `make`, which the maker thread runs.
    struct Made {
        explicit Made(std::function<Result<Bytes>()> make) : make(std::move(make)) {}
        std::function<Result<Bytes>()> make;
        // Empty until the making has ended. The outcome is then kept, so `make` runs at most once:
        // later requests share the bytes, or are refused if it failed.
        std::optional<std::shared_ptr<const Bytes>> value;  // null once making failed
        std::vector<Waiting> waiting;
    };
    // Target and type can differ: text that fits Latin-1 is offered as target TEXT with type
    // STRING.
    struct Served {
        xcb_atom_t target;
        xcb_atom_t type;
        std::shared_ptr<const Bytes> bytes;
        std::shared_ptr<Made> made;  // set for a value made on first request; `bytes` is null then
    };

    static Result<std::unique_ptr<Owner>> open() {
        auto conn = xcb::Connection::open();
        if (!conn) return std::unexpected(conn.error());
        // Property changes on this window are how other threads wake the serving thread, so it
        // must listen for them.
        auto window = xcb::create_window(*conn, XCB_EVENT_MASK_PROPERTY_CHANGE);
        if (!window) return std::unexpected(window.error());
        auto atoms = CommonAtoms::intern(*conn);
        if (!atoms) return std::unexpected(atoms.error());
        auto owner = std::unique_ptr<Owner>(new Owner(std::move(*conn), *window, *atoms));
        {
            std::lock_guard lock(own_windows_mutex);
            own_windows.insert(*window);
        }
        // The thread holds a plain pointer, which stays valid because the destructor joins it
        // before any member goes away.
        auto thread = support::start_named("bl-selections", [o = owner.get()] { o->serve(); });
        if (!thread) return std::unexpected(Error{Error::Kind::X11, std::move(thread.error())});
        owner->thread_ = std::move(*thread);
        return owner;
    }

    ~Owner() {
        {
            std::lock_guard lock(own_windows_mutex);
            own_windows.erase(window_);
        }
        // The flag is set before the touch: the loop tests it only between events, and with the
        // order reversed it could consume the event, see no stop and wait again.
        stop_ = true;
        xcb::touch(conn_, window_, atoms_.property);
        (void)conn_.flush();
        // Joined before makers_ is cleared, because the serving thread changes that map without a
        // lock.
        thread_.join();
        // Whatever is still being made is made to the end; nobody hears of it any more.
        makers_.clear();
    }

    Result<void> set(Which which, std::vector<Offer> offers) {
        // Targets fill the first half of the list and types the second. Offers UTF8_STRING (no
        // type) and TEXT (type STRING) give UTF8_STRING, TEXT, UTF8_STRING, STRING, so offer 1
        // finds its target at index 1 and its type at 2 + 1 = 3.
        std::vector<std::string_view> names;
        for (const auto& o : offers) names.push_back(o.target);
        for (const auto& o : offers) names.push_back(o.type.empty() ? o.target : o.type);
        auto atoms = xcb::intern(conn_, names);
        if (!atoms) return std::unexpected(atoms.error());
        Claim claim{atoms_.of(which), {}, {}};
        for (std::size_t i = 0; i < offers.size(); ++i) {
            Served served{(*atoms)[i], (*atoms)[offers.size() + i], nullptr, nullptr};
            if (offers[i].make) served.made = std::make_shared<Made>(std::move(offers[i].make));
            else served.bytes = std::make_shared<const Bytes>(std::move(offers[i].bytes));
            claim.served.push_back(std::move(served));
        }
        // The future is taken before the claim moves into the queue, where the serving thread may
        // fulfil it at once.
        auto done = claim.done.get_future();
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock as the push. fail() sets failed_ and empties the queue
            // under it too, so after a lost connection a claim is either refused here or answered
            // there.
            if (failed_) return std::unexpected(*failed_);
            claims_.push_back(std::move(claim));
        }
        xcb::touch(conn_, window_, atoms_.property);
        if (auto f = conn_.flush(); !f) return f;
        // A timeout ends only the wait: the claim stays queued and may still be carried out.
        if (done.wait_for(answer_timeout) != std::future_status::ready)
            return std::unexpected(
                Error{Error::Kind::X11, "the X server did not confirm the clipboard ownership in time"});
        return done.get();
    }

private:
    struct Claim {
        xcb_atom_t selection;
        std::vector<Served> served;
        std::promise<Result<void>> done;
    };
    struct Owned {
        // Server time of the claim. Requests and clear events are compared with it, and it is the
        // answer to TIMESTAMP.
        xcb_timestamp_t since;
        std::vector<Served> served;
    };
    // An incremental transfer: the requestor deletes the property to ask for each next chunk.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const Bytes> bytes;
        std::size_t offset = 0;
        // When the transfer was announced or last sent a chunk, so the time limit applies to each
        // step and not to the whole value.
        Clock::time_point since;
    };

    Owner(xcb::Connection conn, xcb_window_t window, CommonAtoms atoms)
        : conn_(std::move(conn)), window_(window), atoms_(atoms) {
        // A chunk must fit into one request together with its header.
        std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(conn_.get())) * 4;
        // The server gives its limit in units of four bytes: 65535 units are 262140 bytes, which
        // leaves 262076 for data unless incr_threshold is smaller. A limit of 64 bytes or less
        // falls back to the threshold, as the subtraction would wrap around.
        chunk_ = std::min(incr_threshold, max_request > 64 ? max_request - 64 : incr_threshold);
    }

    void serve() {
        while (!stop_) {
            // The earliest moment at which a transfer stalls; without transfers there is no
            // deadline.
            std::optional<Clock::time_point> deadline;
            for (const auto& t : transfers_) {
                auto d = t.since + answer_timeout;
                if (!deadline || d < *deadline) deadline = d;
            }
            auto event = xcb::next_event(conn_, xcb::time_left(deadline));
            if (!event) {
                fail(event.error());
                return;
            }
            // There is no event when the deadline passed first; the round then serves only to drop
            // what stalled.
            if (*event) on_event(***event);
            // Runs after events as well, so a steady stream of them cannot keep a stalled transfer
            // alive.
            drop_stalled();
            (void)conn_.flush();
        }
    }

    // Once the connection is gone no claim can succeed; waiting and later callers learn why.
    void fail(const Error& error) {
        std::lock_guard lock(mutex_);
        failed_ = Error{Error::Kind::X11, "the clipboard connection was lost: " + error.text};
        for (auto& c : claims_) c.done.set_value(std::unexpected(*failed_));
        claims_.clear();
    }

    void on_event(const xcb_generic_event_t& event) {
        switch (xcb::kind(event)) {
            case XCB_PROPERTY_NOTIFY: {
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(event);
                // The wake-up does not say who sent it, so both queues are looked at; an empty one
                // costs nothing. The event also supplies the server time that a claim needs.
                if (p.window == window_ && p.atom == atoms_.property && p.state == XCB_PROPERTY_NEW_VALUE) {
                    take_claims(p.time);
                    take_made();
                } else if (p.state == XCB_PROPERTY_DELETE) send_chunk(p.window, p.atom);
                return;
            }
            case XCB_SELECTION_REQUEST: answer(reinterpret_cast<const xcb_selection_request_event_t&>(event)); return;
            case XCB_SELECTION_CLEAR: {
                // A clear can be older than the present claim. If another program took the
                // selection at 700 and this one took it back at 900, the clear stamped 700 may be
                // read only afterwards and must not drop the new entry.
                const auto& c = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
                // Transfers already under way keep their own reference to the bytes and finish.
                if (auto it = owned_.find(c.selection); it != owned_.end() && c.time >= it->second.since)
                    owned_.erase(it);
                return;
            }
            default: return;  // X errors, for example about a requestor window that went away, end nothing here
        }
    }

    void take_claims(xcb_timestamp_t time) {
        std::vector<Claim> claims;
        {
            std::lock_guard lock(mutex_);
            // Swapped out so that the round trips to the server below happen without the lock.
            claims.swap(claims_);
        }
        for (auto& c : claims) {
            xcb_set_selection_owner(conn_.get(), window_, c.selection, time);
            xcb_generic_error_t* e = nullptr;
            // The server ignores a claim with an outdated time without reporting an error, so only
            // asking for the owner shows whether it succeeded.
            auto cookie = xcb_get_selection_owner(conn_.get(), c.selection);
            auto reply = xcb::take_reply(conn_, xcb_get_selection_owner_reply(conn_.get(), cookie, &e), e,
                                         "asking for the clipboard owner");
            if (!reply) {
                c.done.set_value(std::unexpected(reply.error()));
            } else if ((*reply)->owner != window_) {
                c.done.set_value(std::unexpected(Error{Error::Kind::X11, "another application kept the clipboard"}));
            } else {
                // Stored before the promise is fulfilled, so the values are in place when set
                // returns.
                owned_[c.selection] = Owned{time, std::move(c.served)};
                c.done.set_value({});
            }
        }
    }

    void answer(const xcb_selection_request_event_t& r) {
        // Requestors from before the conventions name no property; the target then serves as one.
        xcb_atom_t property = r.property == XCB_NONE ? r.target : r.property;
        auto it = owned_.find(r.selection);
        // A request stamped before this ownership began was meant for an earlier owner: with
        // `since` at 900, one from 850 is refused. A request without a real time is accepted.
        if (it == owned_.end() || (r.time != XCB_CURRENT_TIME && r.time < it->second.since)) return notify(r, XCB_NONE);
        const Owned& owned = it->second;
        auto c = conn_.get();
        if (r.target == atoms_.targets) {
            // These two are answered by the code itself and are not among the served offers, so
            // they are added by hand.
            std::vector<xcb_atom_t> list = {atoms_.targets, atoms_.timestamp};
            for (const auto& s : owned.served) list.push_back(s.target);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            return notify(r, property);
        }
        if (r.target == atoms_.timestamp) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned.since);
            return notify(r, property);
        }
        // If two offers share a target, the first one is served.
        auto s = std::ranges::find(owned.served, r.target, &Served::target);
        if (s == owned.served.end()) return notify(r, XCB_NONE);
        if (!s->made) return send(r, property, s->type, s->bytes);
        if (s->made->value) return send(r, property, s->type, *s->made->value);
        // Queued before the making starts, because start_making answers the waiting requests
        // itself when it gets no thread.
        s->made->waiting.push_back({r, property, s->type});
        // An entry in makers_ means the value is already under way, and this request just waits
        // with the others.
        if (!makers_.contains(s->made.get())) start_making(s->made);
    }

    // XCB_NONE as the property tells the requestor that it is refused.
    void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
        xcb::notify_requestor(conn_, r, property);
    }

    // Puts the value into the requestor's property, or announces it in chunks, and tells the requestor.
    void send(const xcb_selection_request_event_t& r, xcb_atom_t property, xcb_atom_t type,
              const std::shared_ptr<const Bytes>& value) {
        // A null value is how a failed making arrives here.
        if (!value) return notify(r, XCB_NONE);
        auto c = conn_.get();
        const Bytes& bytes = *value;
        if (bytes.size() <= incr_threshold) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, type, 8,
                                static_cast<std::uint32_t>(bytes.size()), bytes.data());
            return notify(r, property);
        }
        // Announce the size; the requestor's deletion of this property starts the chunks.
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Selected before the property is written, or its deletion could go unnoticed and no chunk
        // would follow. Event masks are kept per client, so the requestor's own selection of
        // events is untouched.
        xcb_change_window_attributes(c, r.requestor, XCB_CW_EVENT_MASK, &mask);
        // The announced size is only a lower bound, so a value of 5 GiB can be announced as
        // 4294967295.
        std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, atoms_.incr, 32, 1, &size);
        // A repeated request for the same property replaces the old transfer, which send_chunk
        // would otherwise find first.
        std::erase_if(transfers_,
                      [&](const Transfer& t) { return t.requestor == r.requestor && t.property == property; });
        transfers_.push_back({r.requestor, property, type, value, 0, Clock::now()});
        notify(r, property);
    }

    // The serving thread goes on answering others while the value is made; the maker wakes it when it is done.
    void start_making(const std::shared_ptr<Made>& made) {
        // The shared pointer keeps the value's entry alive even if the selection is lost
        // meanwhile, which also keeps its address valid as the key in makers_.
        auto body = [this, made] {
            auto value = made->make();
            {
                std::lock_guard lock(mutex_);
                made_.emplace_back(made, value ? std::make_shared<const Bytes>(std::move(*value)) : nullptr);
            }
            // Touched only after the result is queued, so the wake-up cannot come too early for
            // take_made to find it.
            xcb::touch(conn_, window_, atoms_.property);
            (void)conn_.flush();
        };
        auto thread = support::start_named("bl-clip-convert", body);
        if (thread) {
            // The maker may have finished by now, but its result is collected on this same thread,
            // so the entry is there before take_made looks for it.
            makers_.emplace(made.get(), std::move(*thread));
            return;
        }
        // Without a thread to make it the value is refused, as one whose making failed.
        made->value = nullptr;
        answer_waiting(*made);
    }

    void take_made() {
        std::vector<std::pair<std::shared_ptr<Made>, std::shared_ptr<const Bytes>>> done;
        {
            std::lock_guard lock(mutex_);
            done.swap(made_);
        }
        for (auto& [made, value] : done) {
            // Set first, because answer_waiting reads it without checking. Waiting requests are
            // answered even if the selection has changed hands since they came.
            made->value = std::move(value);
            makers_.erase(made.get());
            answer_waiting(*made);
        }
    }

    // Needs `value` to be set, though it may be null; send then refuses each request.
    void answer_waiting(Made& made) {
        for (const auto& w : made.waiting) send(w.request, w.property, w.type, *made.value);
        made.waiting.clear();
    }

    void send_chunk(xcb_window_t requestor, xcb_atom_t property) {
        auto t = std::ranges::find_if(
            transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
        // Deletions of properties that belong to no transfer arrive here too and are ignored.
        if (t == transfers_.end()) return;
        // With chunks of 262076 bytes, a value of 600000 goes out as 262076, 262076 and 75848; the
        // next deletion gives 0, which is sent as well and ends the transfer.
        std::size_t n = std::min(chunk_, t->bytes->size() - t->offset);
        // The chunk after the last one is empty and tells the requestor that the value is complete.
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, t->type, 8,
                            static_cast<std::uint32_t>(n), t->bytes->data() + t->offset);
        t->offset += n;
        t->since = Clock::now();
        if (n == 0) end_transfer(t);
    }

    void drop_stalled() {
        auto now = Clock::now();
        for (auto t = transfers_.begin(); t != transfers_.end();) {
            if (now >= t->since + answer_timeout) t = end_transfer(t);
            else ++t;
        }
    }

    std::vector<Transfer>::iterator end_transfer(std::vector<Transfer>::iterator t) {
        // Copied first, since erasing invalidates the iterator. The requestor may have another
        // transfer running in a different property, and then its events are still needed.
        auto requestor = t->requestor;
        auto next = transfers_.erase(t);
        // Stop hearing about the requestor's properties once nothing more is sent to it.
        if (std::ranges::none_of(transfers_, [&](const Transfer& o) { return o.requestor == requestor; })) {
            std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(conn_.get(), requestor, XCB_CW_EVENT_MASK, &mask);
        }
        return next;
    }

    xcb::Connection conn_;
    xcb_window_t window_;
    CommonAtoms atoms_;
    std::size_t chunk_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Claim> claims_;
    // Set once and never cleared: after the connection is lost, later calls of set fail with this
    // error. Guarded by mutex_, like claims_.
    std::optional<Error> failed_;
    std::vector<std::pair<std::shared_ptr<Made>, std::shared_ptr<const Bytes>>> made_;  // guarded by mutex_
    std::map<xcb_atom_t, Owned> owned_;
    std::vector<Transfer> transfers_;
    // Holds a maker from its start until take_made collects the result, even if its thread has
    // already ended.
    std::map<const Made*, support::NamedThread> makers_;
    support::NamedThread thread_;
};

bool is_own_window(std::uint32_t window) {
    std::lock_guard lock(own_windows_mutex);
    return own_windows.contains(window);
}

Clipboard::Clipboard(std::unique_ptr<Owner> owner, std::unique_ptr<Requestor> reader)
    : owner_(std::move(owner)), reader_(std::move(reader)) {}

// Defined here because destroying the owner needs the complete Owner type.
Clipboard::~Clipboard() = default;

Result<std::unique_ptr<Clipboard>> Clipboard::open() {
    // Opened before the owner, so a failure here leaves no serving thread to stop.
    auto reader = Requestor::open();
    if (!reader) return std::unexpected(reader.error());
    auto owner = Owner::open();
    if (!owner) return std::unexpected(owner.error());
    return std::unique_ptr<Clipboard>(new Clipboard(std::move(*owner), std::move(*reader)));
}

Result<void> Clipboard::set(Which which, std::vector<Offer> offers) { return owner_->set(which, std::move(offers)); }

Result<std::optional<Offer>> Clipboard::fetch(Which which, std::span<const std::string_view> wanted,
                                              std::size_t max_bytes) {
    // One exchange at a time, as all callers share the one reader.
    std::lock_guard lock(reader_mutex_);
    auto& reader = *reader_;
    auto names = xcb::intern(reader.connection(), wanted);
    if (!names) return std::unexpected(names.error());
    // The same server time is used for the list of targets and for the value.
    auto time = reader.server_time();
    if (!time) return std::unexpected(time.error());
    auto selection = reader.of(which);
    auto list = reader.targets(selection, *time);
    if (!list) return std::unexpected(list.error());
    if (auto* miss = std::get_if<Miss>(&*list)) return missed(*miss, max_bytes);
    const auto& offered = std::get<std::vector<xcb_atom_t>>(*list);
    // The caller's order decides, not the owner's: wanting PNG then JPEG from an owner that lists
    // JPEG first picks PNG. If the picked target is then refused, the result is no content and the
    // next one is not tried.
    auto pick = std::ranges::find_if(*names,
                                     [&](xcb_atom_t a) { return std::ranges::find(offered, a) != offered.end(); });
    if (pick == names->end()) return std::nullopt;
    auto value = reader.value(selection, *pick, *time, max_bytes);
    if (!value) return std::unexpected(value.error());
    if (auto* miss = std::get_if<Miss>(&*value)) return missed(*miss, max_bytes);
    // `names` runs parallel to `wanted`, so the position of the pick gives back the name of the
    // target.
    return Offer{std::string(wanted[static_cast<std::size_t>(pick - names->begin())]),
                 std::move(std::get<Value>(*value).bytes)};
}

}  // namespace bl_platform::selection
