/*
 * Sends JSON arguments through the dispatcher to the commands that list listening ports, signal
 * processes, stop containers and open a local address, and compares the replies, mostly as exact
 * text. The fixture registers the commands on a bare app, replaces the desktop's opener with a
 * recording one and points DOCKER_HOST at a socket path where nothing listens; tests that need a
 * container engine bring a fake one. Signals go to short-lived children of the test. The last two
 * tests work without the fixture and drive the real URL opener against private XDG folders, which
 * must be set before GLib first reads them.
 */
#include "brimlatch_lib/commands/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "brimlatch_lib/shell/opener.hpp"
#include "command_harness.hpp"
#include "support/outcome.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/eventually.hpp"
#include "support/testing/processes.hpp"
#include "support/testing/raw_http_server.hpp"

namespace {

using namespace brimlatch_lib::commands;
using support::json::Json;

// Stands in for the desktop: remembers what it was asked to open, or fails with a fixed text.
struct FakeOpener final : framework::plugins::Opener {
    std::vector<std::string> opened;
    std::optional<std::string> failure;
    // A set failure comes first and the address is then not recorded, so opened holds only
    // requests that were answered with success. The text is copied because the view may not
    // outlive the call.
    support::Outcome<void> open_url(std::string_view url) override {
        if (failure) return std::unexpected(*failure);
        opened.emplace_back(url);
        return {};
    }
};

using FakeEngine = support::testing::FakeContainerEngine;

// The first line of every request the engine got.
std::vector<std::string> request_lines(FakeEngine& engine) {
    std::vector<std::string> lines;
    // Cuts at the first CRLF. Without one, find gives npos and the whole request is kept.
    for (const auto& request : engine.server().requests()) lines.push_back(request.substr(0, request.find("\r\n")));
    return lines;
}

// A process that is harmless to signal. It outlasts a normal test run but ends by itself after a
// minute if nothing kills it. It throws on failure because gtest's ASSERT macros cannot be used in
// a function that returns a value.
support::process::Child sleeper() {
    support::process::Options options;
    options.program = "sleep";
    options.args = {"60"};
    auto child = support::process::spawn(options);
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
}

// A pid that no process holds: the id of a child that has ended and been reaped.
std::uint32_t ended_pid() {
    auto child = sleeper();
    auto pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_TRUE(child.signal(SIGKILL).has_value());
    // Reaping is the step that frees the pid. A child that was killed but not waited for remains
    // as a zombie and could still be found under its number.
    EXPECT_TRUE(child.wait().has_value());
    return pid;
}

// The commands object is built on the app and declared after it, so it is destroyed first. The
// opener is shared with the app's plugins, which lets a test read or change it after handing it
// over.
struct Ports : ::testing::Test {
    support::TempDir dir;
    std::unique_ptr<framework::App> app;
    std::unique_ptr<brimlatch_lib::harness::Commands> commands;
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();

    void SetUp() override {
        // No engine unless a test starts one: the scan must not depend on this machine's containers.
        setenv("DOCKER_HOST", ("unix://" + (dir / "no-engine.sock").string()).c_str(), 1);
        app = brimlatch_lib::harness::bare_app(dir.path());
        app->plugins().opener = opener;
        commands = std::make_unique<brimlatch_lib::harness::Commands>(*app);
        ports::register_commands(commands->dispatcher());
    }
    // The variable belongs to the whole process; left set, it would point later tests at a socket
    // path in a folder that has been removed.
    void TearDown() override { unsetenv("DOCKER_HOST"); }

    // The envelope the page receives, as JSON text.
    std::string call(const std::string& cmd, const std::string& args) { return commands->call_text(cmd, args); }
};

// The braces are doubled because fmt reads single ones as placeholders. The message is inserted as
// it is, so a caller whose text contains quotes has to pass them already escaped for JSON.
std::string failed(std::string_view code, std::string_view message) {
    return fmt::format(R"({{"ok":false,"error":{{"code":"{}","message":"{}"}}}})", code, message);
}

TEST_F(Ports, ScanFindsOurOwnListener) {
    support::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which asks the kernel for a free one; getsockname then tells
    // which it chose. A fixed number could clash with something already running.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    auto reply = Json::parse(call("ports_scan", "{}"));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const Json* mine = nullptr;
    EXPECT_EQ(reply["value"]["engineSilent"], false) << reply.dump();
    for (const auto& row : reply["value"]["ports"]) {
        // Both the port and the pid must match, since another process can listen on the same port
        // number at a different address.
        if (row["port"] == port && row["pid"] == ::getpid()) mine = &row;
    }
    ASSERT_NE(mine, nullptr) << reply.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : mine->items()) keys.push_back(key);
    // Compares the order of the keys as well as their names, so a field that is added, dropped or
    // moved shows up here.
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "addrs", "pid", "process", "cmdline", "user", "container",
                                              "ownerHidden"}));
    // The listener is bound to loopback only, so this must be its single address.
    EXPECT_EQ((*mine)["addrs"], Json::parse(R"(["127.0.0.1"])"));
    EXPECT_EQ((*mine)["process"], "brimlatch_lib_t");  // the kernel's name is cut at 15 bytes
    EXPECT_EQ((*mine)["container"], nullptr);
}

TEST_F(Ports, ScanNamesThePublishingContainer) {
    support::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The address was left zero, which means all interfaces, and the kernel again picks the port.
    // It has to be known before the engine's answer can be written.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    // The fake container claims to publish the very port this process listens on, which is what
    // should link the two in the scan.
    FakeEngine engine(fmt::format(
        "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
        R"([{{"Id":"0123456789abcdef","Names":["/web"],"Image":"nginx:1.27","Ports":[{{"PrivatePort":80,"PublicPort":{},"Type":"tcp"}}]}}])",
        port));

    auto reply = Json::parse(call("ports_scan", "{}"));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    bool seen = false;
    // The port may turn up in more than one row. Those that have it must name the container, and
    // the flag makes sure that there was at least one.
    for (const auto& row : reply["value"]["ports"]) {
        if (row["port"] != port) continue;
        seen = true;
        // The engine's values are tidied for display: the 16-character id is cut to 12 and the
        // slash before the name is dropped.
        EXPECT_EQ(row["container"].dump(),
                  R"({"id":"0123456789ab","name":"web","image":"nginx:1.27","privatePort":80})");
    }
    EXPECT_TRUE(seen) << reply.dump();
}

TEST_F(Ports, KillRefusesWithoutSignalling) {
    const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
    // For kill(), 0 means the caller's own process group and -1 every process it may signal.
    // 4294967295 turns into -1 when converted to a signed 32-bit pid, and 2147483648 is the first
    // value that no longer fits and turns negative. Init and the program itself are refused as
    // well.
    for (std::uint32_t pid : {0u, 1u, own, 2147483648u, 4294967295u}) {
        EXPECT_EQ(call("ports_kill", fmt::format(R"({{"pid":{},"force":true}})", pid)),
                  failed("invalid", fmt::format("refusing to kill process {}", pid)))
            << pid;
    }
    // Were any of these signalled, this process (or its group) would not be here to check.
    EXPECT_EQ(call("ports_is_alive", fmt::format(R"({{"pid":{}}})", own)), R"({"ok":true,"value":true})");
}

TEST_F(Ports, KillSendsTheAskedSignal) {
    // Without force the process is asked to end with SIGTERM; with force it gets SIGKILL, which it
    // cannot catch.
    for (auto [force, expected] : {std::pair{false, SIGTERM}, std::pair{true, SIGKILL}}) {
        auto child = sleeper();
        EXPECT_EQ(call("ports_kill", fmt::format(R"({{"pid":{},"force":{}}})", child.pid(), force)),
                  R"({"ok":true,"value":null})");
        // Until this wait the child keeps its pid even after it has died, so the command above
        // cannot have hit a stranger. For a child ended by a signal, code holds the signal's
        // number.
        auto exit = child.wait();
        ASSERT_TRUE(exit.has_value());
        EXPECT_TRUE(exit->signaled);
        EXPECT_EQ(exit->code, expected) << "force " << force;
    }
    const std::uint32_t gone = ended_pid();
    EXPECT_EQ(call("ports_kill", fmt::format(R"({{"pid":{},"force":false}})", gone)),
              failed("not_found", fmt::format("process {} not found", gone)));
}

// A running process of another user than ours, other than init, or none.
std::optional<std::uint32_t> foreign_process() {
    for (pid_t pid : support::testing::running_processes()) {
        if (pid == 1) continue;
        // The owner can be missing when the process ends between the listing and this lookup; such
        // a pid is passed over.
        if (auto uid = support::testing::process_uid(pid); uid && *uid != ::getuid())
            return static_cast<std::uint32_t>(pid);
    }
    return std::nullopt;
}

TEST_F(Ports, KillOfAnotherUsersProcessIsDenied) {
    // The command runs in a child of this process that cannot signal the target: as root, the child gives up root
    // and aims at our own sleeper; otherwise it aims at a process of another user.
    std::optional<support::process::Child> sleeping;
    std::uint32_t pid = 0;
    if (::getuid() == 0) {
        sleeping.emplace(sleeper());
        pid = static_cast<std::uint32_t>(sleeping->pid());
    } else if (auto other = foreign_process()) {
        pid = *other;
    } else {
        GTEST_SKIP() << "no process of another user runs here";
    }
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The two Fd objects take over the pipe's ends, so they are closed even if an assertion leaves
    // the test early.
    support::Fd read_end(out[0]), write_end(out[1]);
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    // The child reports through the pipe and leaves with _exit, so it neither runs the remaining
    // tests nor the destructors of objects it shares in copy with the parent.
    if (caller == 0) {
        // The group has to change first: once the user is no longer root, setgid would be refused.
        // Exit code 3 tells the parent that giving up root failed, not the command.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        framework::Call c{"ports_kill", Json::parse(fmt::format(R"({{"pid":{},"force":false}})", pid)), "main",
                          framework::Reply([fd = write_end.get()](Json r) {
                              std::string text = r.dump();
                              (void)!::write(fd, text.data(), text.size());
                          })};
        // The child exits right after this returns, so the reply must have been written to the
        // pipe by then.
        commands->dispatcher().command_handler(c);
        ::_exit(0);
    }
    // Read reports the end of the data only when no write end is open. If the parent kept its own,
    // the loop below would wait forever after the child is gone.
    write_end.reset();
    std::string got;
    char buf[512];
    // Reads to the end before waiting for the child, so the child cannot block on a full pipe
    // while the parent waits for its exit.
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got,
              failed("permission_denied", fmt::format("permission denied: process {} belongs to another user", pid)));
    // The refused signal must not have reached the target.
    EXPECT_EQ(call("ports_is_alive", fmt::format(R"({{"pid":{}}})", pid)), R"({"ok":true,"value":true})");
}

TEST_F(Ports, IsAlive) {
    auto running = sleeper();
    const std::uint32_t gone = ended_pid();
    // The process stays alive in the answer even when we may not signal it, as with init. The
    // three odd numbers are those kill() would take for a group or for every process once
    // converted to a signed pid, and they must answer false instead of an error.
    const std::pair<std::string, bool> cases[] = {
        {std::to_string(running.pid()), true},
        {"1", true},  // init, another user's process unless we are root
        {std::to_string(gone), false},
        {"0", false},           // would otherwise ask about our own process group
        {"4294967295", false},  // would otherwise ask about every process
        {"2147483648", false},
    };
    for (const auto& [pid, alive] : cases) {
        EXPECT_EQ(call("ports_is_alive", fmt::format(R"({{"pid":{}}})", pid)),
                  fmt::format(R"({{"ok":true,"value":{}}})", alive))
            << pid;
    }
}

TEST_F(Ports, ArgumentsAreRejectedBeforeTheCommandRuns) {
    // A live target, so that a command which ran in spite of the missing force key would be
    // noticed by the check further down.
    auto target = sleeper();
    // The pid must fit 32 unsigned bits: -1 lies just below the range and 4294967296, which is 2
    // to the 32nd, just above it. A value that was wrapped instead of refused would become a
    // different pid.
    const std::pair<std::string, std::string> cases[] = {
        {fmt::format(R"({{"pid":{}}})", target.pid()),
         "invalid args `force` for command `ports_kill`: command ports_kill missing required key force"},
        {R"({"pid":-1,"force":true})",
         "invalid args `pid` for command `ports_kill`: invalid value: integer -1, expected u32"},
        {R"({"pid":4294967296,"force":true})",
         "invalid args `pid` for command `ports_kill`: invalid value: integer 4294967296, expected u32"},
    };
    for (const auto& [args, text] : cases) {
        EXPECT_EQ(call("ports_kill", args), fmt::format(R"({{"ok":false,"error":"{}"}})", text)) << args;
    }
    EXPECT_EQ(call("ports_is_alive", fmt::format(R"({{"pid":{}}})", target.pid())), R"({"ok":true,"value":true})");
    // The highest port is 65535. Wrapped to 16 bits, 65536 would become port 0, so it is refused
    // and the opener is not asked.
    EXPECT_EQ(
        call("ports_open", R"({"port":65536})"),
        R"({"ok":false,"error":"invalid args `port` for command `ports_open`: invalid value: integer 65536, expected u16"})");
    EXPECT_TRUE(opener->opened.empty());
}

TEST_F(Ports, StopContainer) {
    {
        // The fake gives this one answer to both requests the command makes.
        FakeEngine engine("HTTP/1.0 204 No Content\r\n\r\n");
        EXPECT_EQ(call("ports_stop_container", R"({"id":"0123456789ab"})"), R"({"ok":true,"value":null})");
        // The order is part of the check: the container is looked up before it is asked to stop.
        EXPECT_EQ(request_lines(engine), (std::vector<std::string>{"GET /containers/0123456789ab/json HTTP/1.0",
                                                                   "POST /containers/0123456789ab/stop HTTP/1.0"}));
    }
    {
        // The engine's own message reaches the user with its status code. The newline at its end
        // is trimmed, and its quotes appear escaped because the text now sits inside a JSON
        // string.
        FakeEngine engine("HTTP/1.0 404 Not Found\r\n\r\n{\"message\":\"No such container\"}\n");
        EXPECT_EQ(call("ports_stop_container", R"({"id":"abc"})"),
                  failed("internal", R"(docker stop failed (404): {\"message\":\"No such container\"})"));
    }
    // An id with a slash or dots would change the path of the request. No engine is listening any
    // more, and the error is still about the id, so the id is checked before a connection is
    // tried.
    EXPECT_EQ(call("ports_stop_container", R"({"id":"../images"})"),
              failed("internal", R"(invalid container id \"../images\")"));
    auto absent = Json::parse(call("ports_stop_container", R"({"id":"abc"})"));
    // Only the code and the start of the message are compared, because the rest depends on the
    // system's wording for a failed connection.
    EXPECT_EQ(absent["error"]["code"], "internal") << absent.dump();
    EXPECT_TRUE(absent["error"]["message"].get<std::string>().starts_with("io error: ")) << absent.dump();
}

TEST_F(Ports, OpenAsksForTheLocalAddress) {
    EXPECT_EQ(call("ports_open", R"({"port":5173})"), R"({"ok":true,"value":null})");
    EXPECT_EQ(opener->opened, (std::vector<std::string>{"http://localhost:5173"}));
    // From here on the opener fails, and its text must come through unchanged as the message of an
    // internal error.
    opener->failure = "no handler for http";
    EXPECT_EQ(call("ports_open", R"({"port":80})"), failed("internal", "no handler for http"));
}

// The desktop's opener, against a browser of our own made the default for http in private XDG folders.
TEST(UrlOpener, StartsTheDefaultHandler) {
    support::TempDir home;
    const auto apps = home / "data/applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(home / "config");
    const auto seen = home / "seen";
    const auto browser = home / "browser";
    // The script writes to a temporary name and then renames it, so the file the test waits for
    // appears only when the address in it is complete.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".tmp' && mv '" << seen.string()
                           << ".tmp' '" << seen.string() << "'\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    // The MimeType line declares that this program handles http addresses, and %u in Exec is where
    // the address is put. The list written next makes it the default.
    std::ofstream(apps / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;\n";
    std::ofstream(home / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n";
    // These must be set before the first GLib call that asks for the folders. The empty
    // XDG_DATA_DIRS path hides the applications installed on this machine.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
    // GLib reads these folders once per process; ctest gives this test a process of its own.
    if (std::string(g_get_user_data_dir()) != (home / "data").string())
        GTEST_SKIP() << "GLib already read the folders of an earlier test in this process";

    brimlatch_lib::shell::UrlOpener opener;
    auto opened = opener.open_url("http://localhost:5173");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Opening only starts the browser, so its output may come some time after the call has
    // returned.
    EXPECT_TRUE(support::testing::eventually([&] { return std::filesystem::exists(seen); },
                                             support::testing::within(std::chrono::seconds(20))));
    std::ifstream in(seen);
    std::string url((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(url, "http://localhost:5173");

    // Nothing in the private folders handles this scheme, and the message has to name it.
    auto refused = opener.open_url("no-such-scheme-here:x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no application is set up to open no-such-scheme-here links");
}

// Here the folders exist but hold no application and no default. For http the opener must then say
// what to do in the desktop's settings, not give the general message about a scheme.
TEST(UrlOpener, SaysPlainlyThatNoBrowserIsSet) {
    support::TempDir home;
    std::filesystem::create_directories(home / "data/applications");
    std::filesystem::create_directories(home / "config");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (home / "none").c_str(), 1);
    if (std::string(g_get_user_data_dir()) != (home / "data").string())
        GTEST_SKIP() << "GLib already read the folders of an earlier test in this process";

    auto refused = brimlatch_lib::shell::UrlOpener().open_url("http://localhost:5173");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no web browser is set up: choose a default web browser in the desktop's settings");
}

}  // namespace
