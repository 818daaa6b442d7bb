#include "brimlatch_lib/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/channel.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/as_root.hpp"

namespace {
// The user that the kernel reports for a socket's peer, replaced while a test sets it: a peer of another user
// without root. Every other call goes to the C library as it is.
std::atomic<long> fake_peer_uid{-1};
}  // namespace

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* size) {
    using Get = int (*)(int, int, int, void*, socklen_t*);
    static const auto real = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "getsockopt"));
    const int rc = real(fd, level, name, value, size);
    const long fake = fake_peer_uid.load();
    if (rc == 0 && fake >= 0 && level == SOL_SOCKET && name == SO_PEERCRED) static_cast<ucred*>(value)->uid = fake;
    return rc;
}

namespace brimlatch_lib::shell::ipc {
namespace {

using namespace std::chrono_literals;

TEST(ForwardLine, EncodeTable) {
    const std::pair<Forwarded, std::string> cases[] = {
        {{{"toggle", "notes"}, 1734300000123}, "1734300000123\x1etoggle\x1fnotes\n"},
        {{{}, 7}, "7\x1e\n"},
        {{{""}, 0}, "0\x1e\n"},
        {{{"a", "", "b"}, 18446744073709551615ull},
         "18446744073709551615\x1e"
         "a\x1f\x1f"
         "b\n"},
    };
    for (const auto& [fwd, line] : cases) EXPECT_EQ(encode(fwd), line);
}

TEST(ForwardLine, DecodeTable) {
    const std::pair<std::string, std::optional<Forwarded>> cases[] = {
        {"12\x1etoggle\x1fnotes\n", Forwarded{{"toggle", "notes"}, 12}},
        {"12\x1e\n", Forwarded{{}, 12}},
        {"12\x1e", Forwarded{{}, 12}},
        {"+5\x1equit\n", Forwarded{{"quit"}, 5}},
        {"3\x1e"
         "a\x1f\x1f"
         "b\n\n\n",
         Forwarded{{"a", "", "b"}, 3}},
        {"3\x1e\x1f\n", Forwarded{{"", ""}, 3}},
        {"3\x1ex\x1ey\n", Forwarded{{"x\x1ey"}, 3}},
        {"18446744073709551615\x1e\n", Forwarded{{}, 18446744073709551615ull}},
        {"18446744073709551616\x1e\n", std::nullopt},
        {"1734300000123\n", std::nullopt},
        {"a\x1equit\n", std::nullopt},
        {"\x1equit\n", std::nullopt},
        {"+\x1equit\n", std::nullopt},
        {"-5\x1equit\n", std::nullopt},
        {"++5\x1equit\n", std::nullopt},
        {" 5\x1equit\n", std::nullopt},
        {"5 \x1equit\n", std::nullopt},
        // No more words than a start can have: a line of separators is refused at the bound, not after it.
        {"1\x1e" + std::string(kMaxWords - 1, '\x1f'), Forwarded{std::vector<std::string>(kMaxWords), 1}},
        {"1\x1e" + std::string(kMaxWords, '\x1f'), std::nullopt},
        {"1\x1e" + std::string(1'000'000, '\x1f'), std::nullopt},
    };
    for (const auto& [line, expect] : cases) EXPECT_EQ(decode(line), expect) << ::testing::PrintToString(line);
}

// A private runtime folder per test, so that the socket path is ours alone.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved_ = old;
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

    std::unique_ptr<Listener> listen(support::Channel<Forwarded>& got) {
        auto claim = Claim::take(socket_path());
        EXPECT_TRUE(claim) << (claim ? "" : claim.error().message());
        if (!claim) return nullptr;
        auto l = Listener::serve(std::move(*claim), socket_path(), [&](Forwarded f) { got.send(std::move(f)); });
        EXPECT_TRUE(l) << (l ? "" : l.error().message());
        return l ? std::move(*l) : nullptr;
    }

    // A raw client that writes exactly these bytes.
    static int connect_raw() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = socket_path().string();
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    static Forwarded next(support::Channel<Forwarded>& got) {
        auto r = got.recv_until(std::chrono::steady_clock::now() + 10s);
        EXPECT_TRUE(std::holds_alternative<Forwarded>(r));
        return std::holds_alternative<Forwarded>(r) ? std::get<Forwarded>(r) : Forwarded{};
    }

    support::TempDir dir_;
    std::optional<std::string> saved_;
};

// The shared temporary folder stands in for the runtime folder while the test runs.
class SharedTmp {
public:
    SharedTmp() {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~SharedTmp() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path usual() const { return dir_ / ("brimlatch-" + std::to_string(::geteuid())); }

private:
    support::TempDir dir_;
    std::optional<std::string> saved_;
};

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(SocketTest, PathFollowsTheRuntimeFolder) {
    EXPECT_EQ(socket_path(), dir_.path() / "brimlatch.sock");
    const auto runtime = dir_.path().string();
    SharedTmp tmp;
    // A value that names no folder would put the socket wherever the program was started from.
    for (const char* value : std::initializer_list<const char*>{"", "run", nullptr}) {
        if (value) ::setenv("XDG_RUNTIME_DIR", value, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(socket_path(), tmp.usual() / "brimlatch.sock") << (value ? value : "unset");
    }
    EXPECT_EQ(mode_of(tmp.usual()), 0700u);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// Without a runtime folder the socket and its lock sit in a private folder of ours; one made open to others is
// narrowed, and whatever another user put at its name first neither receives the words nor stops the start.
TEST_F(SocketTest, TheFallbackFolderIsOursWhateverAnotherUserPutsFirst) {
    BL_RUN_AS_ROOT();
    struct Case {
        const char* name;
        std::string plant;  // run as another user in the shared folder; {} stands for the usual name
    };
    const Case cases[] = {
        {"nothing there", ""},
        {"a folder open to all", "mkdir -m 777 {}"},
        {"a folder and a socket file in it", "mkdir -m 777 {} && touch {}/brimlatch.sock {}/brimlatch.sock.lock"},
        {"a file", "touch {}"},
        {"a link to a folder of theirs", "mkdir -m 777 theirs && ln -s theirs {}"},
        {"also the names after it", "mkdir {} {}-aaaaaa {}-zzzzzz"},
    };
    for (const auto& c : cases) {
        SharedTmp tmp;
        std::string script = c.plant;
        for (auto at = script.find("{}"); at != std::string::npos; at = script.find("{}"))
            script.replace(at, 2, tmp.usual().filename().string());
        if (!script.empty()) {
            const std::string command = "cd " + tmp.path().string() +
                                        " && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + script + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
        }
        const auto path = socket_path();
        EXPECT_EQ(socket_path(), path) << c.name << ": every start must find the same socket";
        const auto folder = path.parent_path();
        EXPECT_EQ(folder.parent_path(), tmp.path()) << c.name;
        EXPECT_TRUE(folder.filename().string().starts_with(tmp.usual().filename().string())) << c.name << folder;
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;

        support::Channel<Forwarded> got;
        auto listener = listen(got);
        ASSERT_TRUE(listener) << c.name;
        EXPECT_TRUE(std::filesystem::exists(folder / "brimlatch.sock.lock")) << c.name;
        ASSERT_EQ(try_forward(std::vector<std::string>{"show", "notes"}, 3), Handed::Taken) << c.name;
        EXPECT_EQ(next(got), (Forwarded{{"show", "notes"}, 3})) << c.name;
        listener.reset();
        cleanup();
    }
}

TEST_F(SocketTest, AFallbackFolderOfOursOpenToOthersIsNarrowed) {
    SharedTmp tmp;
    std::filesystem::create_directory(tmp.usual());
    std::filesystem::permissions(tmp.usual(), std::filesystem::perms::all);
    EXPECT_EQ(socket_path(), tmp.usual() / "brimlatch.sock");
    EXPECT_EQ(mode_of(tmp.usual()), 0700u);
}

TEST_F(SocketTest, SecondStartLineArrivesByteForByte) {
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::string> words{"toggle", "notes"};
    ASSERT_EQ(try_forward(words, 1734300000123), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{words, 1734300000123}));
    ASSERT_EQ(try_forward(std::vector<std::string>{}, 9), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{{}, 9}));
}

// The listener's side of the same line: what a client writes by hand is what the instance performs.
TEST_F(SocketTest, HandWrittenLinesAreDecodedAndOnlyTheFirstLineCounts) {
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    for (std::string bytes : {std::string("42\x1eshow\x1f"
                                          "clip\nsecond line\n"),
                              std::string("+5\x1equit")}) {
        int fd = connect_raw();
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    EXPECT_EQ(next(got), (Forwarded{{"show", "clip"}, 42}));
    EXPECT_EQ(next(got), (Forwarded{{"quit"}, 5}));
}

TEST_F(SocketTest, SilentMalformedOrInvalidClientsDoNotBlockLaterHandOvers) {
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    int silent = connect_raw();  // connects and never writes
    // A line that does not read is still the instance's: the start that sent it ends as a hand-over does.
    for (std::string bytes : {std::string("123\n"), std::string("1\x1e\xff\xfe\n")}) {
        int fd = connect_raw();
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char c = 0;
        while (::read(fd, &c, 1) == 1) answer += c;
        EXPECT_EQ(answer, "taken\n") << bytes;
        ::close(fd);
    }
    ASSERT_EQ(try_forward(std::vector<std::string>{"show", "main"}, 77), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{{"show", "main"}, 77}));
    EXPECT_FALSE(got.try_recv());
    ::close(silent);
}

// The sending direction, read by a plain listener: exactly the line, then the end of the stream.
TEST_F(SocketTest, SecondStartWritesExactlyOneLine) {
    auto addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::string p = socket_path().string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    Handed sent = Handed::Nobody;
    std::thread second([&] { sent = try_forward(std::vector<std::string>{"toggle", "notes"}, 1734300000123); });
    int conn = ::accept(server, nullptr, nullptr);
    std::string bytes;
    char buf[256];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    // The second start waits for the instance's answer, which tells it that its line was read.
    ASSERT_EQ(::write(conn, "taken\n", 6), 6);
    ::close(conn);
    second.join();
    ::close(server);
    EXPECT_EQ(sent, Handed::Taken);
    EXPECT_EQ(bytes, "1734300000123\x1etoggle\x1fnotes\n");
}

// The second start's reading of the listener's side: only a line the instance answered as taken is a hand-over.
// Any other end leaves the words to this start, except a listener that sits on them, which it cannot pass by.
TEST_F(SocketTest, OnlyALineTheInstanceAnsweredCountsAsTaken) {
    // Reads up to the line's end and gives the connection back.
    auto read_line_of = [](int server) {
        int conn = ::accept(server, nullptr, nullptr);
        std::string bytes;
        char c = 0;
        while (::read(conn, &c, 1) == 1 && c != '\n') bytes += c;
        return conn;
    };
    auto wait_readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10'000) == 1;
    };
    struct Case {
        const char* name;
        // Plays the listener on the bound socket; returns a connection to close once the second start is done.
        std::function<int(int& server)> listener;
        Handed expected;
    };
    const Case cases[] = {
        {"answers the line as taken",
         [&](int& server) {
             int conn = read_line_of(server);
             EXPECT_EQ(::write(conn, "taken\n", 6), 6);
             ::close(conn);
             return -1;
         },
         Handed::Taken},
        // An instance killed after it read the line: the kernel closes the connection, and nothing runs the words.
        {"reads the line and ends without answering",
         [&](int& server) {
             ::close(read_line_of(server));
             return -1;
         },
         Handed::Nobody},
        {"answers only part of its word",
         [&](int& server) {
             int conn = read_line_of(server);
             EXPECT_EQ(::write(conn, "tak", 3), 3);
             ::close(conn);
             return -1;
         },
         Handed::Nobody},
        {"refuses the line",
         [&](int& server) {
             int conn = read_line_of(server);
             EXPECT_EQ(::write(conn, "refused\n", 8), 8);
             ::close(conn);
             return -1;
         },
         Handed::Nobody},
        {"closes with the line unread",
         [&](int& server) {
             int conn = ::accept(server, nullptr, nullptr);
             EXPECT_TRUE(wait_readable(conn));
             ::close(conn);
             return -1;
         },
         Handed::Nobody},
        {"ends with the connection waiting",
         [&](int& server) {
             EXPECT_TRUE(wait_readable(server));
             ::close(std::exchange(server, -1));
             return -1;
         },
         Handed::Nobody},
        {"holds the line unanswered", [&](int& server) { return read_line_of(server); }, Handed::Unanswered},
    };
    for (const auto& c : cases) {
        auto addr = sockaddr_un{};
        addr.sun_family = AF_UNIX;
        std::string p = socket_path().string();
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        ::unlink(p.c_str());
        int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
        ASSERT_EQ(::listen(server, 1), 0) << c.name;
        int held = -1;
        std::thread listener([&] { held = c.listener(server); });
        EXPECT_EQ(try_forward(std::vector<std::string>{"show", "notes"}, 1, 300ms), c.expected) << c.name;
        listener.join();
        if (held >= 0) ::close(held);
        if (server >= 0) ::close(server);
    }
}

// Quitting closes the socket first: the file goes at once, and a line that was waiting is refused, not performed.
TEST_F(SocketTest, LinesWaitingWhenQuittingBeginsAreRefused) {
    support::Channel<Forwarded> got;
    support::Channel<std::monostate> hold;  // keeps the listener inside the first line until it closes
    auto claim = Claim::take(socket_path());
    ASSERT_TRUE(claim);
    auto listener = Listener::serve(std::move(*claim), socket_path(), [&](Forwarded f) {
        got.send(std::move(f));
        (void)hold.recv_until(std::chrono::steady_clock::now() + 10s);
    });
    ASSERT_TRUE(listener) << listener.error().message();
    {
        int first = connect_raw();
        const std::string_view line = "1\x1eshow\x1fnotes\n";
        ASSERT_EQ(::write(first, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(first);
    }
    EXPECT_EQ(next(got), (Forwarded{{"show", "notes"}, 1}));
    int waiting = connect_raw();
    const std::string_view line = "2\x1eshow\x1fmain\n";
    ASSERT_EQ(::write(waiting, line.data(), line.size()), static_cast<ssize_t>(line.size()));

    (*listener)->close();
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    EXPECT_EQ(try_forward(std::vector<std::string>{"show", "main"}, 3), Handed::Nobody);
    hold.close();
    std::string answer;
    char buf[64];
    for (ssize_t n; (n = ::read(waiting, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(waiting);
    EXPECT_EQ(answer, "refused\n");
    (*listener)->stop();
    EXPECT_FALSE(got.try_recv());
}

// Another user can neither take a hand-over meant for us nor slip one in. Needs root to act as that user.
TEST_F(SocketTest, PeersOfAnotherUserAreRefusedOnBothSides) {
    BL_RUN_AS_ROOT();
    constexpr uid_t kNobody = 65534;
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    auto addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::string p = socket_path().string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

    // A listener of another user at our name: the second start does not hand its words to it.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t squatter = ::fork();
    if (squatter == 0) {
        if (::setuid(kNobody) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(try_forward(std::vector<std::string>{"show", "notes"}), Handed::Nobody);
    (void)!::write(done[1], &c, 1);
    int status = 0;
    ::waitpid(squatter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A client of another user, even when the file lets it connect, is closed before its line is read.
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    std::filesystem::permissions(socket_path(), std::filesystem::perms::all);
    pid_t intruder = ::fork();
    if (intruder == 0) {
        if (::setuid(kNobody) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        std::string line = "1\x1equit\n";
        // The listener may already have closed the connection, which is the point.
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(fd);
        ::_exit(0);
    }
    ::waitpid(intruder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(try_forward(std::vector<std::string>{"show", "main"}, 2), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{{"show", "main"}, 2}));
    EXPECT_FALSE(got.try_recv());
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// The same refusals, with the peer's user as the kernel reports it made another one's: runs without root.
TEST_F(SocketTest, PeersReportedAsAnotherUserAreRefusedOnBothSides) {
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    fake_peer_uid = static_cast<long>(::geteuid()) + 1;
    // The second start does not hand its words to a listener of another user.
    EXPECT_EQ(try_forward(std::vector<std::string>{"show", "notes"}, 1), Handed::Nobody);
    // The listener closes on a client of another user before reading its line.
    int intruder = connect_raw();
    const std::string_view line = "2\x1equit\n";
    (void)!::send(intruder, line.data(), line.size(), MSG_NOSIGNAL);
    char c;
    while (::read(intruder, &c, 1) > 0) {
    }
    ::close(intruder);
    fake_peer_uid = -1;
    ASSERT_EQ(try_forward(std::vector<std::string>{"show", "main"}, 3), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{{"show", "main"}, 3}));
    EXPECT_FALSE(got.try_recv());
}

// No new descriptor for the process while the value lives: only the three standard streams fit under the limit,
// so the listener's accept fails as it does once every descriptor is taken. (A descriptor that an accept already
// waits with stays its own, which is why the limit, not a count of open files, makes the point.)
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        for (int fd = 0; fd < 3; ++fd)
            if (::fcntl(fd, F_GETFD) < 0) opened_.push_back(::open("/dev/null", O_RDWR | O_CLOEXEC));
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 3;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~NoDescriptorsLeft() {
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : opened_) ::close(fd);
    }

private:
    rlimit saved_{};
    std::vector<int> opened_;
};

// A failing accept is tried again after a pause that doubles with each failure, so a lasting failure does not
// spin; once descriptors are free the waiting hand-over is taken, and the next failure waits the shortest pause.
TEST_F(SocketTest, FailingAcceptBacksOffAndStartsOverAfterSuccess) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens a pipe whenever it checks a pointer it has not seen, and this test leaves it
    // none; the plain build runs it.
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    ring->set_pattern("%v");
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", ring);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    support::log::set_filter("info,brimlatch_lib::ipc=debug");
    // The pauses logged so far, in order.
    auto pauses = [&] {
        std::vector<std::string> out;
        for (const auto& line : ring->last_formatted()) {
            auto at = line.find("retry_ms=");
            if (line.find("accept failed") != std::string::npos && at != std::string::npos)
                out.push_back(line.substr(at + 9, line.find_first_of("\n ", at) - at - 9));
        }
        return out;
    };
    auto eventually = [](auto condition) {
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            if (condition()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return condition();
    };
    // A client made now that connects and writes its line when called, which takes no new descriptor.
    auto client = [&](const std::string& line) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return [fd, line] {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string p = socket_path().string();
            std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            ::close(fd);
        };
    };

    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    {
        auto first = client("1\x1eshow\x1fnotes\n");
        NoDescriptorsLeft full;
        first();
        ASSERT_TRUE(eventually([&] { return pauses().size() >= 5; })) << ::testing::PrintToString(pauses());
    }
    const auto seen = pauses();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
              (std::vector<std::string>{"10", "20", "40", "80", "160"}));
    EXPECT_EQ(next(got), (Forwarded{{"show", "notes"}, 1}));

    // A hand-over taken; whatever the listener then meets, its next failure waits the shortest pause again.
    ASSERT_EQ(try_forward(std::vector<std::string>{"show", "main"}, 2), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{{"show", "main"}, 2}));
    const std::size_t before = pauses().size();
    {
        auto last = client("3\x1equit\n");
        NoDescriptorsLeft full;
        last();
        ASSERT_TRUE(eventually([&] { return pauses().size() > before; }));
    }
    EXPECT_EQ(pauses()[before], "10");
    EXPECT_EQ(next(got), (Forwarded{{"quit"}, 3}));

    support::log::set_filter("info");
    spdlog::set_default_logger(previous);
}

// Any process of this user can send a line of any length; the log keeps only its first KiB.
TEST_F(SocketTest, ARefusedLineIsLoggedOnlyInPart) {
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    ring->set_pattern("%v");
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", ring));
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    const std::string line = std::string(200000, 'x') + "\n";
    int fd = connect_raw();
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    // Lines are handled in order, so once this one is through the long one has been logged.
    ASSERT_EQ(try_forward(std::vector<std::string>{"show", "main"}, 2), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{{"show", "main"}, 2}));
    spdlog::set_default_logger(previous);
    const auto logged = ring->last_formatted();
    auto malformed = std::find_if(logged.begin(), logged.end(), [](const std::string& l) {
        return l.find("malformed ipc message") != std::string::npos;
    });
    ASSERT_NE(malformed, logged.end());
    EXPECT_NE(malformed->find(std::string(1024, 'x') + "\\\""), std::string::npos) << malformed->substr(0, 100);
    EXPECT_EQ(malformed->find(std::string(1025, 'x')), std::string::npos);
    EXPECT_LT(malformed->size(), 1200u);
}

TEST_F(SocketTest, FileLeftByACrashedInstanceIsReplaced) {
    { std::ofstream(socket_path()) << "stale"; }
    EXPECT_EQ(try_forward(std::vector<std::string>{"quit"}), Handed::Nobody);
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    ASSERT_EQ(try_forward(std::vector<std::string>{"quit"}, 1), Handed::Taken);
    EXPECT_EQ(next(got), (Forwarded{{"quit"}, 1}));
}

TEST_F(SocketTest, NoListenerOrRemovedSocketMeansStartNormally) {
    EXPECT_EQ(try_forward(std::vector<std::string>{}), Handed::Nobody);
    support::Channel<Forwarded> got;
    auto listener = listen(got);
    ASSERT_TRUE(listener);
    cleanup();
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    EXPECT_EQ(try_forward(std::vector<std::string>{}), Handed::Nobody);
}

TEST_F(SocketTest, BindFailureIsAnIoError) {
    auto claim = Claim::take(socket_path());
    ASSERT_TRUE(claim);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "missing").c_str(), 1);
    auto l = Listener::serve(std::move(*claim), socket_path(), [](Forwarded) {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, shell::Error::Kind::Io);
    EXPECT_NE(l.error().message().find("No such file or directory"), std::string::npos) << l.error().message();
}

}  // namespace
}  // namespace brimlatch_lib::shell::ipc
