/*
 * Drives the clipboard watch cycle on X servers started for the purpose and checks what reaches
 * its callback. The fixture runs the cycle on its own thread; the callback passes each event, with
 * the time of its copy, through a channel from which the test thread takes them in order. Other
 * clients take the clipboard and count the requests they get, which shows how far the watcher has
 * come. A cycle ends when its server stops, so the server has to be stopped before the thread is
 * joined. Choosing a target, reading a reply's type, decoding and the retry pauses are checked by
 * direct calls without a server, and starting the watcher through DISPLAY.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "bl_platform/clipboard.hpp"
#include "bl_platform/clipboard_x11.hpp"
#include "bl_platform/selection.hpp"
#include "support/channel.hpp"
#include "support/thread.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/refused_threads.hpp"
#include "x_session.hpp"

namespace clip = bl_platform::clipboard;
namespace x11 = bl_platform::clipboard::x11;
using namespace std::chrono_literals;

namespace {

// A watch cycle on an X server of its own; the cycle ends when the server is stopped.
class Watcher : public ::testing::Test {
protected:
    // The wait for Running is needed because content already on the clipboard when a cycle starts
    // is not fetched: a test that copied sooner could wait for an event that never comes.
    void SetUp() override {
        cell_ = std::make_shared<clip::StateCell>();
        thread_ = support::NamedThread("bl-clipboard", [this] { end_ = x11::run(callback_, cell_).text; });
        ASSERT_TRUE(support::testing::eventually([&] { return std::holds_alternative<clip::Running>(cell_->get()); }));
    }
    // The order matters. Stopping the server makes run() return, without which the join would
    // block; the channel is closed last because the callback may send to it until the thread has
    // ended.
    void TearDown() override {
        x_.stop();
        thread_.join();
        events_.close();
    }

    // Gives nothing when the limit passes or the channel is closed. copied_at_ changes only when
    // an event is taken, so after an empty result it still belongs to the event before.
    std::optional<clip::ClipEvent> next(std::chrono::milliseconds limit = 5s) {
        auto r = events_.recv_until(std::chrono::steady_clock::now() + limit);
        if (auto* e = std::get_if<Seen>(&r)) {
            copied_at_ = e->copied_at;
            return std::move(e->event);
        }
        return std::nullopt;
    }

    // A timeout or an event of another kind becomes a plain string, so a failed comparison prints
    // what happened instead.
    std::string next_text() {
        auto e = next();
        if (!e) return "no event";
        auto* t = std::get_if<clip::Text>(&*e);
        return t ? t->text : "not text";
    }

    // xclip owns the clipboard until the end of scope.
    std::unique_ptr<test_x::Child> xclip_in(std::string data, std::string target = "UTF8_STRING") {
        auto c = std::make_unique<test_x::Child>(
            std::vector<std::string>{"xclip", "-i", "-quiet", "-selection", "clipboard", "-target", target},
            std::move(data));
        // -quiet keeps xclip in the foreground, as a child that can be ended, and has it print
        // this line once it has taken the clipboard.
        EXPECT_TRUE(c->stderr_shows("Waiting for selection requests"));
        return c;
    }

    test_x::LogCapture log_;
    test_x::XServer x_;
    struct Seen {
        clip::ClipEvent event;
        std::chrono::steady_clock::time_point copied_at;
    };
    support::Channel<Seen> events_;
    // Runs on the watcher's thread, so it only hands the event over and leaves the checks to the
    // test thread.
    clip::Callback callback_ = [this](clip::ClipEvent e, std::chrono::steady_clock::time_point copied_at) {
        events_.send(Seen{std::move(e), copied_at});
    };
    // When the copy of the last event taken was made, as the watcher handed it over.
    std::chrono::steady_clock::time_point copied_at_;
    clip::SharedState cell_;
    std::string end_;
    // Declared last and so destroyed first, while the cell, the callback and the channel that the
    // thread uses still exist.
    support::NamedThread thread_;
};

}  // namespace

TEST_F(Watcher, CapturesTextFilesAndPicturesSetByAnotherClient) {
    {
        auto owner = xclip_in("grüße\n");
        EXPECT_EQ(next_text(), "grüße\n");
    }
    {
        // The paths come out decoded, "%20" as a space, and the list is accepted with bare
        // newlines although text/uri-list specifies CRLF.
        auto owner = xclip_in("file:///tmp/a%20b\nfile:///etc/hosts", "text/uri-list");
        auto e = next();
        ASSERT_TRUE(e && std::holds_alternative<clip::Files>(*e));
        EXPECT_EQ(std::get<clip::Files>(*e).paths, (std::vector<std::filesystem::path>{"/tmp/a b", "/etc/hosts"}));
    }
    {
        // The length is given because the bytes contain NULs, at which a plain literal would be
        // cut: 8 of signature, 4 of length and 4 of "IHDR" make 16.
        const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        auto owner = xclip_in(png, "image/png");
        auto e = next();
        ASSERT_TRUE(e && std::holds_alternative<clip::Image>(*e));
        EXPECT_EQ(std::get<clip::Image>(*e).mime, "image/png");
        EXPECT_EQ(std::string(std::get<clip::Image>(*e).bytes.begin(), std::get<clip::Image>(*e).bytes.end()), png);
    }
}

// The watcher does not filter out the program's own copies: a selection set from this same process
// raises an event like one from another client.
TEST_F(Watcher, FetchesWhatTheProgramItselfPutOnTheClipboard) {
    auto ours = bl_platform::selection::Clipboard::open();
    ASSERT_TRUE(ours);
    ASSERT_TRUE((*ours)->set(bl_platform::selection::Which::Clipboard, {{"UTF8_STRING", {'o', 'u', 'r', 's'}}}));
    EXPECT_EQ(next_text(), "ours");
}

TEST_F(Watcher, SkipsContentMarkedAsSecret) {
    {
        test_x::TestOwner secret(
            test_x::OwnerOptions{{{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}});
        // A skipped copy raises no event to wait for, so the log line shows that the watcher has
        // dealt with it before the owner goes away.
        ASSERT_TRUE(support::testing::eventually([&] { return log_.contains("skipping selection marked as secret"); }));
        EXPECT_EQ(secret.requests(), 1);  // the target list only, never the text
    }
    test_x::TestOwner plain(test_x::OwnerOptions{{{"UTF8_STRING", "visible"}}});
    // The channel keeps its order, so an event raised for the secret would have been taken here in
    // place of "visible".
    EXPECT_EQ(next_text(), "visible");
}

TEST_F(Watcher, ABurstOfChangesIsFetchedOnceFromTheLastOwner) {
    test_x::TestOwner first(test_x::OwnerOptions{{{"UTF8_STRING", "one"}}});
    test_x::TestOwner second(test_x::OwnerOptions{{{"UTF8_STRING", "two"}}});
    test_x::TestOwner third(test_x::OwnerOptions{{{"UTF8_STRING", "three"}}});
    EXPECT_EQ(next_text(), "three");
    // Even the target list was not asked of the first two: the watcher lets changes settle and
    // then turns to the owner of that moment. The third gets two requests, one for its targets and
    // one for the text.
    EXPECT_EQ(first.requests() + second.requests(), 0);
    EXPECT_EQ(third.requests(), 2);
}

// A copy is handed over as made when its owner took the clipboard, however long the owner takes to give its content:
// what the copy was made under (a pause, the program's own write) is judged by that moment.
TEST_F(Watcher, ACopyIsHandedOverAsMadeWhenItsOwnerTookTheClipboard) {
    test_x::OwnerOptions slow{{{"UTF8_STRING", "slow"}}};
    slow.hold_content = true;
    const auto before = std::chrono::steady_clock::now();
    test_x::TestOwner owner(slow);
    // The second request is the one for the text: the target list has been answered, and the owner
    // now holds its content back until release().
    ASSERT_TRUE(support::testing::eventually([&] { return owner.requests() == 2; }));
    const auto asked = std::chrono::steady_clock::now();
    owner.release();
    EXPECT_EQ(next_text(), "slow");
    // The server counts whole milliseconds.
    EXPECT_GE(copied_at_ + 2ms, before);
    // The content was asked for after the change had settled; it came later still.
    EXPECT_LE(copied_at_ + x11::debounce, asked);
}

// A change that waits in the queue while the watcher hands over an earlier copy is dated when it was made, not when
// the watcher got to it.
TEST_F(Watcher, AChangeThatWaitedForAnEarlierCopyIsDatedWhenItWasMade) {
    struct Seen {
        std::string text;
        std::chrono::steady_clock::time_point copied_at;
    };
    support::Channel<Seen> seen;
    std::promise<void> go;
    auto gone = go.get_future().share();
    clip::Callback busy = [&](clip::ClipEvent e, std::chrono::steady_clock::time_point copied_at) {
        auto* text = std::get_if<clip::Text>(&e);
        seen.send({text ? text->text : "not text", copied_at});
        // The callback runs on the watcher's thread, so waiting here keeps that watcher from its
        // queue. The limit is for a test that ends early: the promise is destroyed only after the
        // thread is joined, and an endless wait would block that join.
        if (text && text->text == "first") gone.wait_for(10s);
    };
    auto next_seen = [&] {
        auto r = seen.recv_until(std::chrono::steady_clock::now() + 5s);
        return std::holds_alternative<Seen>(r) ? std::get<Seen>(r) : Seen{"no event", {}};
    };
    auto cell = std::make_shared<clip::StateCell>();
    // This second watcher shares the server with the fixture's, and only this one is held up. The
    // fixture's goes on reading, which is what the wait on second.requests() relies on.
    support::NamedThread t("bl-clipboard", [&] { (void)x11::run(busy, cell); });
    // The cycle ends with its server, before the thread is joined, whatever ends the test.
    struct StopFirst {
        test_x::XServer& x;
        ~StopFirst() { x.stop(); }
    } stop_first{x_};
    ASSERT_TRUE(support::testing::eventually([&] { return std::holds_alternative<clip::Running>(cell->get()); }));
    test_x::TestOwner first(test_x::OwnerOptions{{{"UTF8_STRING", "first"}}});
    EXPECT_EQ(next_seen().text, "first");
    test_x::TestOwner second(test_x::OwnerOptions{{{"UTF8_STRING", "second"}}});
    const auto taken = std::chrono::steady_clock::now();
    // The fixture's own watcher asks for the targets once it has seen the change, which was made before that.
    ASSERT_TRUE(support::testing::eventually([&] { return second.requests() >= 1; }));
    // At least a debounce has passed since the owner took over, because the fixture's watcher asks
    // only after the change has settled. That gap is what makes the midpoint below a usable divide
    // between the two possible dates.
    const auto released = std::chrono::steady_clock::now();
    go.set_value();
    const auto late = next_seen();
    EXPECT_EQ(late.text, "second");
    // Dated when the owner took the clipboard, not when the busy watcher got to it after its release, a debounce
    // later at least. The watcher reads the server's clock over a round trip, which a loaded machine stretches to
    // several milliseconds, so the date is only known to be nearer the one than the other.
    EXPECT_LT(late.copied_at, taken + (released - taken) / 2);
}

// The content asked of an owner that lost the clipboard meanwhile comes from the new owner: it is read again as the
// new owner's copy, made when that owner took over.
TEST_F(Watcher, ContentReadWhileTheClipboardChangedHandsIsReadAgainAsTheNewCopy) {
    auto conn = bl_platform::xcb::Connection::open();
    ASSERT_TRUE(conn);
    constexpr std::string_view names[] = {"CLIPBOARD"};
    auto atoms = bl_platform::xcb::intern(*conn, names);
    ASSERT_TRUE(atoms);
    // Asks the server itself who owns the clipboard, independently of the watcher. xcb allocates
    // the reply with malloc and leaves it to the caller to free; a failed request gives null, read
    // here as no owner.
    auto owner_now = [&] {
        auto* reply = xcb_get_selection_owner_reply(conn->get(), xcb_get_selection_owner(conn->get(), (*atoms)[0]),
                                                    nullptr);
        const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        return owner;
    };
    test_x::OwnerOptions slow{{{"UTF8_STRING", "first"}}};
    // Holding the target list stops the watcher in the middle of its read, which gives the second
    // owner time to take over.
    slow.hold_targets = true;
    test_x::TestOwner first(slow);
    ASSERT_TRUE(support::testing::eventually([&] { return first.requests() == 1; }));
    const auto held_by_first = owner_now();
    // Taken after the first owner's copy had already settled, so a date carried over from that
    // copy would lie before it and fail the last check.
    const auto before = std::chrono::steady_clock::now();
    test_x::TestOwner second(test_x::OwnerOptions{{{"UTF8_STRING", "second"}}});
    // first may be released only once the server has the new owner. Released sooner, it could
    // still be the rightful owner when its text is read, and "first" would be a correct result.
    ASSERT_TRUE(support::testing::eventually([&] { return owner_now() != held_by_first; }));
    first.release();
    EXPECT_EQ(next_text(), "second");
    // The server counts whole milliseconds.
    EXPECT_GE(copied_at_ + 2ms, before);
}

TEST_F(Watcher, EmptyTextRaisesNoEvent) {
    test_x::TestOwner blank(test_x::OwnerOptions{{{"UTF8_STRING", " \n\t \n"}}});
    // The second request means the text itself was asked for, so it is dropped for what it
    // contains: text of nothing but blanks counts as empty. The wait also keeps the next change
    // from merging with this one, which would leave the blank text unread.
    ASSERT_TRUE(support::testing::eventually([&] { return blank.requests() == 2; }));
    test_x::TestOwner text(test_x::OwnerOptions{{{"UTF8_STRING", "after"}}});
    EXPECT_EQ(next_text(), "after");
}

TEST_F(Watcher, SizeCaps) {
    struct Case {
        std::string target;
        std::size_t size;
        std::size_t incr_chunk;
        bool delivered;
        std::string log;
    };
    // The caps are inclusive: 1'048'576 bytes of text (1024 * 1024) and 10'485'760 of picture (ten
    // times that) are delivered, and one byte more is dropped. A chunk size of 0 sends the content
    // in one piece. X counts the length of a property read in units of four bytes, so one byte
    // over and five bytes over end in different units.
    const Case cases[] = {
        {"UTF8_STRING", 1'048'576, 0, true, ""},
        {"UTF8_STRING", 1'048'577, 0, false, "skipping oversized selection cap=1048576"},
        {"UTF8_STRING", 1'048'581, 0, false, "skipping oversized selection cap=1048576"},
        {"UTF8_STRING", 1'048'576, 65'536, true, ""},
        {"UTF8_STRING", 1'048'577, 65'536, false, "incremental selection too large; dropped cap=1048576"},
        {"image/png", 10'485'760, 1'000'000, true, ""},
        {"image/png", 10'485'761, 1'000'000, false, "incremental selection too large; dropped cap=10485760"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.size));
        {
            test_x::TestOwner big(test_x::OwnerOptions{{{c.target, std::string(c.size, 'x')}}, true, c.incr_chunk});
            if (c.delivered) {
                auto e = next();
                ASSERT_TRUE(e);
                // A file list or a dropped copy counts as 0 bytes, so an event of the wrong kind
                // fails the size check.
                auto size = std::visit(
                    [](const auto& v) -> std::size_t {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, clip::Text>) return v.text.size();
                        else if constexpr (std::is_same_v<V, clip::Image>) return v.bytes.size();
                        else return 0;
                    },
                    *e);
                EXPECT_EQ(size, c.size);
            } else {
                EXPECT_TRUE(support::testing::eventually([&] { return log_.contains(c.log); }));
                // The dropped copy is still announced, by its kind alone.
                auto e = next();
                ASSERT_TRUE(e);
                auto* dropped = std::get_if<clip::TooLarge>(&*e);
                ASSERT_TRUE(dropped);
                EXPECT_EQ(dropped->image, c.target == "image/png");
            }
        }
        // A plain change between cases proves that each case raised only what it checked.
        test_x::TestOwner marker(test_x::OwnerOptions{{{"UTF8_STRING", "marker"}}});
        EXPECT_EQ(next_text(), "marker");
    }
}

TEST_F(Watcher, TextIsReadByTheTypeItCameUnderAndOnlyFromText) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    struct Case {
        std::string name;
        test_x::OwnerOptions owner;
        std::string expect;
    };
    // Where an owner has a fifth value, it is the type its answer carries in place of the target
    // asked for, and the text is decoded by that type. Asked for UTF8_STRING but answering as
    // STRING, the bytes E9 74 E9 are read as ISO 8859-1 and give "été"; as UTF-8 they would be
    // invalid. In chunks of 3, the ten bytes of "café crème" arrive as 3, 3, 3 and 1.
    const Case cases[] = {
        // STRING is ISO 8859-1.
        {"string", {{{"STRING", "caf\xE9 cr\xE8me"}}}, "caf\u00e9 cr\u00e8me"},
        {"string in chunks", {{{"STRING", "caf\xE9 cr\xE8me"}}, true, 3}, "caf\u00e9 cr\u00e8me"},
        {"utf8 answered as string", {{{"UTF8_STRING", "\xE9t\xE9"}}, true, 0, false, "STRING"}, "\u00e9t\u00e9"},
        // An owner that took over after the target list answers the text request with its picture.
        {"picture for text", {{{"UTF8_STRING", png}}, true, 0, false, "image/png"}, "no event"},
        {"picture for text in chunks", {{{"UTF8_STRING", png}}, true, 5, false, "image/png"}, "no event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            test_x::TestOwner owner(c.owner);
            if (c.expect == "no event")
                EXPECT_TRUE(
                    support::testing::eventually([&] { return log_.contains("skipping selection that is not text"); }));
            else EXPECT_EQ(next_text(), c.expect);
        }
        test_x::TestOwner marker(test_x::OwnerOptions{{{"UTF8_STRING", "marker"}}});
        EXPECT_EQ(next_text(), "marker");
    }
    // Older clients that offer one of the other text targets alone, each read by its own encoding.
    const std::pair<std::string, std::string> older[] = {
        {"STRING", "na\xEFve"}, {"TEXT", "na\xEFve"}, {"COMPOUND_TEXT", "na\xEFve"}, {"text/plain", "na\xC3\xAFve"}};
    // All four must come to the same word: the single byte EF is ï in ISO 8859-1, and C3 AF is the
    // same letter in UTF-8.
    for (const auto& [target, bytes] : older) {
        SCOPED_TRACE(target);
        auto owner = xclip_in(bytes, target);
        EXPECT_EQ(next_text(), "na\u00efve");
    }
}

TEST_F(Watcher, AnOwnerThatNeverAnswersIsGivenUpAndAChangeMeanwhileIsKept) {
    // The second option, false, makes an owner that gets requests but never answers them.
    auto silent = std::make_unique<test_x::TestOwner>(test_x::OwnerOptions{{{"UTF8_STRING", "never"}}, false});
    ASSERT_TRUE(support::testing::eventually([&] { return silent->requests() == 1; }));
    // This change arrives while the watcher still waits for the silent owner, so it has to be kept
    // until that wait is given up. The five seconds of next() must outlast the watcher's own time
    // limit.
    test_x::TestOwner later(test_x::OwnerOptions{{{"UTF8_STRING", "later"}}});
    EXPECT_EQ(next_text(), "later");
    EXPECT_TRUE(log_.contains("selection owner did not answer in time"));
}

TEST_F(Watcher, ATransferInChunksThatStallsIsGivenUpAndAChangeMeanwhileIsKept) {
    test_x::OwnerOptions hanging{{{"UTF8_STRING", std::string(100, 'h')}}, true, 10};
    // Two chunks of ten are 20 of the 100 bytes. A transfer in chunks ends with an empty one,
    // which never comes here, so only the time limit can end it.
    hanging.stall_after_chunks = 2;
    test_x::TestOwner stalled(hanging);
    // Chunks are not counted as requests: the two are the target list and the text, so the
    // transfer has been asked for when the next owner takes over.
    ASSERT_TRUE(support::testing::eventually([&] { return stalled.requests() == 2; }));
    test_x::TestOwner later(test_x::OwnerOptions{{{"UTF8_STRING", "later"}}});
    EXPECT_EQ(next_text(), "later");
    EXPECT_TRUE(log_.contains("selection owner did not answer in time"));
}

// xclip, whose copy was too long, goes on sending its chunks whenever it sees the reader's property deleted: the
// next copy, a picture of many chunks, must read none of them as its own.
TEST_F(Watcher, ACopyTooLargeInChunksLeavesNothingOfItInTheNextCopy) {
    // Ten million bytes are far over the text cap, while the picture that follows, at five
    // million, is under its own cap and should arrive whole. This xclip lives to the end of the
    // test, so it can still send chunks while the picture is read.
    auto big = xclip_in(std::string(10'000'000, 'b'));
    auto dropped = next();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(std::holds_alternative<clip::TooLarge>(*dropped));
    const std::string after(5'000'000, 'a');
    auto owner = xclip_in(after, "image/png");
    auto e = next();
    ASSERT_TRUE(e);
    const auto* image = std::get_if<clip::Image>(&*e);
    ASSERT_TRUE(image) << e->index();
    const std::string got(image->bytes.begin(), image->bytes.end());
    // The contents are compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on
    // failure. Since one copy is all b and the other all a, the count of b tells how much leaked
    // over.
    EXPECT_TRUE(got == after) << got.size() << " bytes, " << std::ranges::count(got, 'b') << " of the copy before";
}

TEST_F(Watcher, ContentPresentAtStartIsNotFetched) {
    test_x::TestOwner before(test_x::OwnerOptions{{{"UTF8_STRING", "before"}}});
    // The owner change above is the first after set-up, so it is fetched; a fresh cycle must not fetch it again.
    EXPECT_EQ(next_text(), "before");
    // A second cycle on the same server, with its own cell and channel, starts while "before"
    // still owns the clipboard.
    auto cell = std::make_shared<clip::StateCell>();
    support::Channel<clip::ClipEvent> second_events;
    clip::Callback second = [&](clip::ClipEvent e, std::chrono::steady_clock::time_point) {
        second_events.send(std::move(e));
    };
    // Declared outside the block because the thread writes it when run() returns: it may be read
    // only after the thread has been joined at the closing brace.
    std::string end;
    {
        support::NamedThread t("bl-clipboard", [&] { end = x11::run(second, cell).text; });
        ASSERT_TRUE(support::testing::eventually([&] { return std::holds_alternative<clip::Running>(cell->get()); }));
        test_x::TestOwner now(test_x::OwnerOptions{{{"UTF8_STRING", "now"}}});
        auto r = second_events.recv_until(std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(std::holds_alternative<clip::ClipEvent>(r));
        // "now" being the first event of this cycle shows that "before" was not fetched, as it
        // would have been queued ahead of it.
        EXPECT_EQ(std::get<clip::Text>(std::get<clip::ClipEvent>(r)).text, "now");
        x_.stop();
    }
    EXPECT_FALSE(end.empty());
}

TEST(WatcherChoose, Table) {
    // The atoms are arbitrary but distinct numbers; 9 is left out for the target list's own atom,
    // and the predefined XCB_ATOM_STRING is 31, so none collide.
    x11::Atoms a{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12};
    const xcb_atom_t string = XCB_ATOM_STRING, targets = 9;
    struct Case {
        std::vector<xcb_atom_t> targets;
        xcb_atom_t pick;
        std::string kind;
    };
    // The result depends on rank, not on the order offered: {jpeg, png} gives png. A GNOME file
    // list beats text, but text beats a plain URI list. Among text types UTF-8 comes first, then
    // STRING, TEXT, COMPOUND_TEXT and text/plain. A list with nothing usable gives no choice.
    const Case cases[] = {
        {{targets, a.utf8_string, a.uri_list}, a.utf8_string, "text"},
        {{a.uri_list}, a.uri_list, "files"},
        {{a.utf8_string, a.gnome_copied_files}, a.gnome_copied_files, "files"},
        {{a.jpeg, a.png}, a.png, "image/png"},
        {{a.jpeg}, a.jpeg, "image/jpeg"},
        {{string}, string, "text"},
        {{string, a.text_plain_utf8}, a.text_plain_utf8, "text"},
        {{a.text}, a.text, "text"},
        {{a.compound_text}, a.compound_text, "text"},
        {{a.text_plain}, a.text_plain, "text"},
        {{a.text_plain, a.compound_text, a.text, string}, string, "text"},
        {{a.text_plain, a.compound_text, a.text}, a.text, "text"},
        {{a.text_plain, a.compound_text}, a.compound_text, "text"},
        {{a.text_plain, a.compound_text, a.text, a.utf8_string}, a.utf8_string, "text"},
        {{targets}, 0, "none"},
    };
    for (const auto& c : cases) {
        auto r = x11::choose(a, c.targets);
        std::string kind = !r                                                  ? "none"
                           : r->second.type == x11::SelectionKind::Type::Text  ? "text"
                           : r->second.type == x11::SelectionKind::Type::Files ? "files"
                                                                               : r->second.mime;
        EXPECT_EQ(kind, c.kind) << c.kind;
        EXPECT_EQ(r ? r->first : 0, c.pick) << c.kind;
    }
    // Our own copied-back photo is read as it is held, never as the PNG that would have to be made from it.
    const std::vector<xcb_atom_t> ours = {targets, a.jpeg, a.png};
    EXPECT_EQ(x11::choose(a, ours, true)->first, a.jpeg);
    EXPECT_EQ(x11::choose(a, ours, false)->first, a.png);
    const std::vector<xcb_atom_t> our_png = {targets, a.png, a.jpeg};
    // With true, the order offered decides between pictures: the same two atoms turned round give
    // png here and gave jpeg above.
    EXPECT_EQ(x11::choose(a, our_png, true)->first, a.png);
}

TEST(WatcherEmit, EmptyOrUnreadableContentRaisesNothing) {
    using Type = x11::SelectionKind::Type;
    using Charset = x11::SelectionKind::Charset;
    struct Case {
        Type type;
        std::string bytes;
        std::string expect;
        Charset charset = Charset::Utf8;
    };
    // In UTF-8 a bad byte becomes U+FFFD (EF BF BD), so "a\xFFz" survives. Spaces and line ends
    // alone raise nothing, but no-break spaces count as content. Compound text with an escape or
    // the control byte 9B is refused whole. Unstated text is read as UTF-8 if valid and otherwise
    // as Latin-1: both C3 A9 and a lone E9 give é. The literal after "\x9B" is split because a hex
    // escape would swallow the 1 as well.
    const Case cases[] = {
        {Type::Text, "a\xFFz", "text:a\xEF\xBF\xBDz"},
        {Type::Text, "  \r\n ", "nothing"},
        {Type::Text, "caf\xE9", "text:caf\u00e9", Charset::Latin1},
        {Type::Text, "\xA0 \xA0", "text:\u00a0 \u00a0", Charset::Latin1},
        {Type::Text, "caf\xE9", "text:caf\u00e9", Charset::CompoundText},
        {Type::Text, "\x1B-Fabc", "nothing", Charset::CompoundText},
        {Type::Text,
         "x\x9B"
         "1m",
         "nothing", Charset::CompoundText},
        {Type::Text, "caf\xC3\xA9", "text:caf\u00e9", Charset::Unstated},
        {Type::Text, "caf\xE9", "text:caf\u00e9", Charset::Unstated},
        {Type::Files, "copy\nfile:///x", "files:1"},
        {Type::Files, "copy\nsmb://host/x", "nothing"},
        {Type::Image, "", "nothing"},
        {Type::Image, "\x89PNG", "image:4"},
    };
    for (const auto& c : cases) {
        // The callback only overwrites this value, so it stays "nothing" when no event is raised.
        // emit() calls back before it returns, so the value can be compared straight afterwards.
        std::string got = "nothing";
        clip::Callback cb = [&](clip::ClipEvent e, std::chrono::steady_clock::time_point) {
            if (auto* t = std::get_if<clip::Text>(&e)) got = "text:" + t->text;
            if (auto* f = std::get_if<clip::Files>(&e)) got = "files:" + std::to_string(f->paths.size());
            if (auto* i = std::get_if<clip::Image>(&e)) got = "image:" + std::to_string(i->bytes.size());
        };
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        x11::emit(cb, {c.type, "image/png", c.charset}, bytes, std::chrono::steady_clock::now());
        EXPECT_EQ(got, c.expect);
    }
}

TEST(WatcherReceived, TextComesOnlyUnderATextType) {
    x11::Atoms a{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12};
    using Type = x11::SelectionKind::Type;
    const x11::SelectionKind text{Type::Text, {}}, files{Type::Files, {}}, png{Type::Image, "image/png"};
    struct Case {
        x11::SelectionKind asked;
        xcb_atom_t type;
        std::string expect;
    };
    // For text, the type of the reply picks the decoding, and a type that is not text, even an
    // unknown one such as 99, is refused. Files and pictures keep the kind that was asked for: the
    // file request answered as UTF8_STRING is still a file list.
    const Case cases[] = {
        {text, a.utf8_string, "utf8"},
        {text, a.text_plain_utf8, "utf8"},
        {text, XCB_ATOM_STRING, "latin1"},
        {text, a.compound_text, "compound"},
        {text, a.text_plain, "unstated"},
        {text, a.text, "unstated"},
        {text, a.png, "none"},
        {text, a.uri_list, "none"},
        {text, xcb_atom_t(99), "none"},
        {files, a.utf8_string, "files"},
        {png, a.png, "image/png"},
    };
    for (const auto& c : cases) {
        auto r = x11::received(a, c.asked, c.type);
        std::string got = !r                                                        ? "none"
                          : r->type == Type::Files                                  ? "files"
                          : r->type == Type::Image                                  ? r->mime
                          : r->charset == x11::SelectionKind::Charset::Latin1       ? "latin1"
                          : r->charset == x11::SelectionKind::Charset::CompoundText ? "compound"
                          : r->charset == x11::SelectionKind::Charset::Unstated     ? "unstated"
                                                                                    : "utf8";
        EXPECT_EQ(got, c.expect) << c.type;
    }
}

TEST(WatcherBackoff, DoublesToThirtyAndStartsOverAfterALongCycle) {
    x11::Backoff b;
    std::vector<long> pauses;
    // Seven short cycles give 1, 2, 4, 8, 16, then 30 where doubling would give 32, and 30 again.
    // A cycle of 61 s starts over at 1, but one of exactly 60 s does not, so it gives 2.
    for (int i = 0; i < 7; ++i) pauses.push_back(b.pause_after(2s).count());
    pauses.push_back(b.pause_after(61s).count());
    pauses.push_back(b.pause_after(60s).count());
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 1, 2}));
}

TEST(WatcherSpawn, WithoutDisplayNoThreadStarts) {
    unsetenv("DISPLAY");
    auto handle = clip::spawn_watcher([](clip::ClipEvent, std::chrono::steady_clock::time_point) {});
    EXPECT_EQ(handle.backend(), "x11");
    // Read at once without waiting: with DISPLAY unset the result is already known when
    // spawn_watcher() returns.
    auto state = handle.state();
    ASSERT_TRUE(std::holds_alternative<clip::Unavailable>(state));
    EXPECT_EQ(std::get<clip::Unavailable>(state).detail, "no X11/Xwayland display (DISPLAY unset)");
}

// A watcher whose thread the system refuses says so in the status; the program goes on without it.
TEST(WatcherSpawn, AThreadTheSystemRefusesLeavesItUnavailableWithTheReason) {
    // DISPLAY must be set or the check for a missing display would answer first. No server is
    // needed at :0, since the thread that would connect never starts.
    setenv("DISPLAY", ":0", 1);
    // The lambda limits the refusal to the one call: no_threads is destroyed on return, so threads
    // can be started again afterwards.
    auto handle = [] {
        support::testing::RefusedThreads no_threads;
        return clip::spawn_watcher([](clip::ClipEvent, std::chrono::steady_clock::time_point) {});
    }();
    auto state = handle.state();
    ASSERT_TRUE(std::holds_alternative<clip::Unavailable>(state));
    EXPECT_EQ(std::get<clip::Unavailable>(state).detail,
              "the clipboard watcher could not start: the system refused a new thread: Resource temporarily "
              "unavailable");
}

// An empty DISPLAY is not treated like an unset one: the watcher starts, fails to connect and
// keeps trying. Its state changes on its own thread, hence the wait.
TEST(WatcherSpawn, AnEmptyDisplayIsTriedAndRetried) {
    setenv("DISPLAY", "", 1);
    auto handle = clip::spawn_watcher([](clip::ClipEvent, std::chrono::steady_clock::time_point) {});
    EXPECT_TRUE(support::testing::eventually([&] { return std::holds_alternative<clip::Retrying>(handle.state()); }));
}

TEST(WatcherSpawn, ALostServerLeavesItRetryingWithTheReason) {
    test_x::XServer x;
    auto handle = clip::spawn_watcher([](clip::ClipEvent, std::chrono::steady_clock::time_point) {});
    // Running has to be seen first, so that the Retrying below comes from the lost server and not
    // from a first connection that failed.
    ASSERT_TRUE(support::testing::eventually([&] { return std::holds_alternative<clip::Running>(handle.state()); }));
    x.stop();
    ASSERT_TRUE(support::testing::eventually([&] { return std::holds_alternative<clip::Retrying>(handle.state()); }));
    EXPECT_FALSE(std::get<clip::Retrying>(handle.state()).detail.empty());
}
