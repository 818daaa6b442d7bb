/*
 * Runs helper processes and an X server, plays a CLIPBOARD owner that behaves as its options say,
 * and records log lines. Programs are started through spawn, which passes on the current
 * environment, so those started after an XServer see its DISPLAY. TestOwner takes the selection in
 * its constructor and then answers requests on a thread of its own, which also feeds incremental
 * transfers as the receiver deletes chunks. That thread sleeps in next_event, so release and the
 * destructor set their flags first and then touch a property to wake it.
 */
#include "x_session.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "bl_platform/xcb.hpp"
#include "support/log.hpp"

extern char** environ;

namespace test_x {

namespace xcb = bl_platform::xcb;

namespace {

// Both ends are close-on-exec, so a spawned program keeps only the copies that dup2 makes for it.
// Otherwise a child would hold the write end of its own stdin and never see it end.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int take(int i) { return std::exchange(fds[i], -1); }
};

// argv must hold at least the program name, which is looked up on PATH. The pointers in args
// borrow from argv's strings, which outlive the call.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The three pipes go out of scope at the end and close the parent's copies of the child's ends.
// finish and stderr_shows rely on this: while the parent held a write end, their reads would never
// reach end of file.
Child::Child(std::vector<std::string> argv, std::string input) {
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    pid_ = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    out_ = out.take(0);
    err_ = err.take(0);
    // A writer thread keeps a child that reads slowly from blocking the test on a full pipe.
    std::thread([fd = in.take(1), input = std::move(input)] {
        // The thread owns its descriptor and its input and uses nothing of the Child, which may be
        // gone before it ends. With empty input it goes straight to the close, and the child reads
        // end of file.
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        close(fd);
    }).detach();
}

Child::~Child() {
    kill();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

void Child::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Reads before it waits, because a child with more output than the pipe holds would block in its
// write and never exit. Call it once per Child. A child ended by a signal yields -1.
std::pair<int, std::string> Child::finish() {
    auto out = read_all(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is reaped and may be reused, so it is forgotten here and the destructor's kill does
    // nothing.
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// What was read stays in err_text_, so a match may span two reads and a later call still finds
// earlier output. False means that stderr ended or failed first.
bool Child::stderr_shows(std::string_view text) {
    char buf[4096];
    while (err_text_.find(text) == std::string::npos) {
        ssize_t n = read(err_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        err_text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::pair<int, std::string> run(std::vector<std::string> argv, std::string input) {
    Child child(std::move(argv), std::move(input));
    return child.finish();
}

XServer::XServer() {
    // Xvfb picks a free display itself and writes its number to fd 3 once it accepts clients. Two servers that
    // start at the same moment can pick the same number, and the one that loses ends without writing it: it is
    // started again.
    std::string number;
    for (int tries = 0; tries < 5 && number.empty(); ++tries) {
        Pipe ready;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready.fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"},
                     &actions);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end has to go before the read below. With it open, a server that ends
        // without a number would leave that read waiting instead of at end of file.
        close(ready.take(1));
        char c;
        while (read(ready.fds[0], &c, 1) == 1 && c != '\n') number += c;
        if (number.empty()) stop();
    }
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

XServer::~XServer() { stop(); }

// waitpid with WNOHANG gives 0 only while the server still runs, so the loop ends once it is
// reaped. Fifty rounds of 200 ms make up the ten seconds before SIGKILL.
void XServer::stop() {
    if (pid_ <= 0) return;
    // The X server can take a signal just as it goes to sleep and then sleep on, unwoken, for minutes: it is told
    // again until it has gone, and killed if it still has not after ten seconds.
    for (int tries = 0; waitpid(pid_, nullptr, WNOHANG) == 0; ++tries) {
        ::kill(pid_, tries < 50 ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    pid_ = -1;
}

// Once the thread runs, release shares only conn, window and wake with it, and libxcb lets several
// threads use one connection. The other fields belong to serve, which is why there is no lock.
struct TestOwner::State {
    explicit State(xcb::Connection c) : conn(std::move(c)) {}
    xcb::Connection conn;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE, targets = XCB_NONE, incr = XCB_NONE, wake = XCB_NONE, reply_type = XCB_NONE;
    std::vector<xcb_atom_t> offered;
    // What is left to send of each incremental transfer and its type, by requestor window and property.
    struct Transfer {
        // Borrows from the strings in options_.targets, which must stay unchanged while a transfer
        // runs.
        std::string_view rest;
        xcb_atom_t type;
        std::size_t sent = 0;
    };
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;
};

TestOwner::TestOwner(OwnerOptions options) : options_(std::move(options)) {
    auto conn = xcb::Connection::open();
    if (!conn) throw std::runtime_error(conn.error().text);
    state_ = std::make_unique<State>(std::move(*conn));
    auto& s = *state_;
    auto window = xcb::create_window(s.conn, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!window) throw std::runtime_error(window.error().text);
    s.window = *window;
    // The atoms are read back by position: five fixed names, then the targets from index 5, in the
    // order of options_.targets. With an empty reply_type, TARGETS fills the fifth place only to
    // keep that offset.
    std::vector<std::string_view> names = {"CLIPBOARD", "TARGETS", "INCR", "TEST_OWNER_WAKE",
                                           options_.reply_type.empty() ? std::string_view("TARGETS")
                                                                       : std::string_view(options_.reply_type)};
    for (const auto& t : options_.targets) names.push_back(t.first);
    auto atoms = xcb::intern(s.conn, names);
    if (!atoms) throw std::runtime_error(atoms.error().text);
    s.clipboard = (*atoms)[0];
    s.targets = (*atoms)[1];
    s.incr = (*atoms)[2];
    s.wake = (*atoms)[3];
    if (!options_.reply_type.empty()) s.reply_type = (*atoms)[4];
    s.offered.assign(atoms->begin() + 5, atoms->end());
    // A zero-length append gives a server time stamp to take the selection with.
    xcb_change_property(s.conn.get(), XCB_PROP_MODE_APPEND, s.window, s.wake, XCB_ATOM_STRING, 8, 0, nullptr);
    (void)s.conn.flush();
    // The window was created with the property-change mask, so the append comes back as a
    // PropertyNotify whose time replaces XCB_CURRENT_TIME. Other events that arrive before it are
    // dropped.
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    while (time == XCB_CURRENT_TIME) {
        auto e = xcb::next_event(s.conn, std::nullopt);
        if (!e) throw std::runtime_error(e.error().text);
        if (*e && xcb::kind(***e) == XCB_PROPERTY_NOTIFY)
            time = reinterpret_cast<xcb_property_notify_event_t&>(***e).time;
    }
    xcb_set_selection_owner(s.conn.get(), s.window, s.clipboard, time);
    (void)s.conn.flush();
    thread_ = std::thread([this] { serve(); });
}

// stop_ has to be set before release wakes the thread. The other way round, serve could find it
// unset, go back to sleep in next_event and leave the join waiting.
TestOwner::~TestOwner() {
    stop_ = true;
    release();
    thread_.join();
}

// The flag is set before the property change, so serve finds released_ true when that event
// reaches it. The append adds no bytes but still raises the event.
void TestOwner::release() {
    released_ = true;
    auto& s = *state_;
    xcb_change_property(s.conn.get(), XCB_PROP_MODE_APPEND, s.window, s.wake, XCB_ATOM_STRING, 8, 0, nullptr);
    (void)s.conn.flush();
}

void TestOwner::serve() {
    auto& s = *state_;
    auto notify = [&](const xcb_selection_request_event_t& r, xcb_atom_t property) {
        bl_platform::xcb::notify_requestor(s.conn, r, property);
    };
    xcb_selection_request_event_t held{};
    bool holding = false;
    std::optional<xcb_selection_request_event_t> held_content;
    while (!stop_) {
        auto e = xcb::next_event(s.conn, std::nullopt);
        if (!e) return;
        if (!*e) continue;
        const auto& event = ***e;
        // After a release, the next property event brings the held request back through the same
        // code as a fresh one. It is not counted again, and with released_ set it is not held
        // again.
        const bool released_now = held_content && released_ && xcb::kind(event) == XCB_PROPERTY_NOTIFY;
        if (xcb::kind(event) == XCB_SELECTION_REQUEST || released_now) {
            const auto r = released_now ? *std::exchange(held_content, std::nullopt)
                                        : reinterpret_cast<const xcb_selection_request_event_t&>(event);
            if (!released_now) ++requests_;
            if (!options_.answer) continue;
            // Request 1 is stored unanswered. Request 2 then finds holding set, sends the refusal
            // for 1 and goes on to its own answer.
            if (options_.refuse_first_late && requests_ == 1) {
                held = r;
                holding = true;
                continue;
            }
            if (holding) {
                notify(held, XCB_NONE);
                holding = false;
            }
            if (!released_ &&
                (options_.hold_content && r.target != s.targets || options_.hold_targets && r.target == s.targets)) {
                held_content = r;
                continue;
            }
            if (r.target == s.targets) {
                std::vector<xcb_atom_t> list = {s.targets};
                list.insert(list.end(), s.offered.begin(), s.offered.end());
                xcb_change_property(s.conn.get(), XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
                notify(r, r.property);
            } else if (auto it = std::ranges::find(s.offered, r.target); it != s.offered.end()) {
                const std::string& data = options_.targets[static_cast<std::size_t>(it - s.offered.begin())].second;
                const xcb_atom_t type = s.reply_type != XCB_NONE ? s.reply_type : r.target;
                // With incr_chunk 4, a value of 10 bytes is announced here by its size under INCR,
                // and the property branch below then sends 4, 4, 2 and 0 bytes. A value of exactly
                // 4 bytes goes whole.
                if (options_.incr_chunk > 0 && data.size() > options_.incr_chunk) {
                    std::uint32_t size = static_cast<std::uint32_t>(data.size());
                    // Deletions on the requestor's window reach this connection only with this
                    // mask. It must be in place before the notify below, since the receiver may
                    // delete the property as soon as it hears of it.
                    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(s.conn.get(), r.requestor, XCB_CW_EVENT_MASK, &mask);
                    xcb_change_property(s.conn.get(), XCB_PROP_MODE_REPLACE, r.requestor, r.property, s.incr, 32, 1,
                                        &size);
                    s.transfers[{r.requestor, r.property}] = {data, type};
                } else {
                    xcb_change_property(s.conn.get(), XCB_PROP_MODE_REPLACE, r.requestor, r.property, type, 8,
                                        static_cast<std::uint32_t>(data.size()), data.data());
                }
                notify(r, r.property);
            } else {
                notify(r, XCB_NONE);
            }
            (void)s.conn.flush();
        } else if (xcb::kind(event) == XCB_PROPERTY_NOTIFY) {
            const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            auto it = s.transfers.find({p.window, p.atom});
            // A deletion is the receiver's sign that it has taken the last piece. The events that
            // our own chunk writes cause report a new value and are skipped, as is the wake
            // property, which belongs to no transfer.
            if (p.state != XCB_PROPERTY_DELETE || it == s.transfers.end()) continue;
            // With a limit of 2, sent stands at 2 after two chunks and later deletions get no
            // answer.
            if (options_.stall_after_chunks > 0 && it->second.sent == options_.stall_after_chunks) continue;
            ++it->second.sent;
            // The empty chunk that follows the last one ends the transfer.
            auto& rest = it->second.rest;
            auto chunk = rest.substr(0, options_.incr_chunk);
            rest.remove_prefix(chunk.size());
            xcb_change_property(s.conn.get(), XCB_PROP_MODE_REPLACE, p.window, p.atom, it->second.type, 8,
                                static_cast<std::uint32_t>(chunk.size()), chunk.data());
            if (chunk.empty()) s.transfers.erase(it);
            (void)s.conn.flush();
        }
    }
}

// The mutex inside base_sink guards sink_it_ but is out of LogCapture's reach, so lines has a
// second one that readers can take too.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    mutable std::mutex lines_mutex;
    std::shared_ptr<spdlog::logger> previous;

    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lock(lines_mutex);
        // The payload is the message alone, without time or level, and only a view, so it is
        // copied.
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    support::log::set_filter("debug");
}

// The logger goes back to the saved one, while the filter is set to "info" whatever it was before.
LogCapture::~LogCapture() {
    support::log::set_filter("info");
    spdlog::set_default_logger(sink_->previous);
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard lock(sink_->lines_mutex);
    return std::ranges::any_of(sink_->lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

}  // namespace test_x
