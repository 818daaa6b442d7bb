/*
 * Registers small functions with a Dispatcher under a name, a mode and parameter descriptors,
 * sends JSON arguments through the harness, and compares the reply text exactly. Fixture adds one
 * recording function under three modes, so the argument rules are checked alike on the main
 * thread, the blocking pool and a worker. The counter in the managed state shows whether a body
 * ran, which an error reply alone would not tell. Tests that need an application before its state
 * is managed build a bare one of their own. The last tests turn errors into replies directly,
 * without a dispatcher.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "brimlatch_lib/commands/dispatch.hpp"
#include "command_harness.hpp"
#include "framework/main_thread.hpp"
#include "framework/state.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brimlatch_lib::commands;
using support::json::Json;

// State handed to the commands. The counter is atomic because bodies on pool and worker threads
// raise it while the test reads it from its own thread.
struct Spy {
    std::atomic<int> runs = 0;
};
// A type no test passes to manage(), so a command that takes it meets the missing-state rejection.
struct Unmanaged {};

using Outcome = std::expected<Json, CmdError>;

// Echoes its decoded arguments, so the reply proves what each one became. The parameters stand in
// the order of the descriptors given to add(); the count rises first, so a reply from here implies
// a counted run.
Outcome record(framework::App&, Spy& spy, std::string text, std::optional<std::uint32_t> limit, bool flag) {
    ++spy.runs;
    Json out = Json::object();
    out["text"] = text;
    // An omitted limit and an explicit null both arrive as an empty optional, and both are echoed
    // as null.
    out["limit"] = limit ? Json(*limit) : Json(nullptr);
    out["flag"] = flag;
    return out;
}

// The name of the thread a command function ran on.
std::string thread_name() {
    // Linux limits a thread name to 16 bytes with its closing zero, so "bl-blocking" (11
    // characters) fits whole.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // The main thread normally carries the name of the executable, so it is reported under a fixed
    // word instead.
    return framework::is_main_thread() ? "main" : name;
}

// Members are built from top to bottom and destroyed in reverse: the folder must exist before the
// application that uses its path and outlast it, and the application must outlast the commands
// that refer to it.
struct Fixture : ::testing::Test {
    support::TempDir dir;
    std::unique_ptr<framework::App> app = brimlatch_lib::harness::bare_app(dir.path());
    brimlatch_lib::harness::Commands commands{*app};
    Dispatcher& dispatcher = commands.dispatcher();
    // The test keeps its own handle to the state it gives the application, so it can read the
    // counter after a call.
    std::shared_ptr<Spy> spy = std::make_shared<Spy>();

    // Registers every command the fixture's tests call. The state is managed first, so the spy
    // commands find it at their first call.
    void SetUp() override {
        app->manage(spy);
        // Listed once in the order of record's parameters, then unpacked into three add() calls,
        // so the three commands differ in nothing but name and mode.
        auto params = std::make_tuple(app_param, state_param<Spy>, arg<std::string>("text"),
                                      arg<std::optional<std::uint32_t>>("limit"), arg<bool>("flag"));
        std::apply([&](auto... p) { dispatcher.add("spy_sync", Mode::Main, record, p...); }, params);
        std::apply([&](auto... p) { dispatcher.add("spy_pool", Mode::Blocking, record, p...); }, params);
        std::apply([&](auto... p) { dispatcher.add("spy_task", Mode::Worker, record, p...); }, params);
        dispatcher.add("fails", Mode::Main, []() -> std::expected<void, CmdError> {
            return std::unexpected(CmdError{Code::Unsupported, "only needed on macOS"});
        });
        // Fails with the core's error type instead of CmdError; the dispatcher has to convert it,
        // and the reply carries the code "internal".
        dispatcher.add("core_fails", Mode::Worker, []() -> std::expected<int, bl_core::Error> {
            return std::unexpected(bl_core::Error::poisoned());
        });
        dispatcher.add("nothing", Mode::Main, []() -> std::expected<void, CmdError> { return {}; });
        dispatcher.add(
            "maybe", Mode::Main,
            [](std::optional<std::string> v) -> std::expected<std::optional<std::string>, CmdError> { return v; },
            arg<std::optional<std::string>>("value"));
        // The narrow parameter makes the decoder check the range: 65535 passes, 65536 is refused
        // before the body is entered.
        dispatcher.add(
            "port", Mode::Main, [](std::uint16_t p) -> std::expected<int, CmdError> { return p; },
            arg<std::uint16_t>("port"));
        dispatcher.add(
            "no_state", Mode::Main, [](Unmanaged&) -> std::expected<void, CmdError> { return {}; },
            state_param<Unmanaged>);
        // One throwing function in two modes, because the outcomes differ: the pool turns the
        // exception into an error reply, while on a worker the call ends without a reply of its
        // own.
        auto boom = []() -> std::expected<int, CmdError> { throw std::runtime_error("boom"); };
        dispatcher.add("pool_throws", Mode::Blocking, boom);
        dispatcher.add("task_throws", Mode::Worker, boom);
        for (auto [name, mode] : {std::pair{"where_main", Mode::Main}, std::pair{"where_pool", Mode::Blocking},
                                  std::pair{"where_task", Mode::Worker}}) {
            dispatcher.add(name, mode, []() -> std::expected<std::string, CmdError> { return thread_name(); });
        }
    }

    // Hands the call to the dispatcher and waits for its one reply, as text.
    std::string call(const std::string& cmd, const std::string& args) { return commands.call_text(cmd, args); }
};

// Runs the whole table against each of the three modes, checking both the reply and whether the
// body was entered.
TEST_F(Fixture, ArgumentsAreReadByNameInDeclarationOrder) {
    struct Case {
        std::string args;
        std::string reply;  // for {name}: the command's name
        bool runs;
    };
    // Arguments are decoded in the order they were declared and the first failure is reported: {}
    // lacks both text and flag, yet the error names text. An unknown key is ignored, and an array
    // counts as having no keys. 4294967296 is 2^32, one above the largest u32, so it is a range
    // error naming u32, while a string in its place is a type error naming u64.
    const Case cases[] = {
        {R"({"text":"hi","flag":true})", R"({"ok":true,"value":{"text":"hi","limit":null,"flag":true}})", true},
        {R"({"text":"hi","limit":null,"flag":false})", R"({"ok":true,"value":{"text":"hi","limit":null,"flag":false}})",
         true},
        {R"({"text":"hi","limit":7,"flag":false,"extra":[1]})",
         R"({"ok":true,"value":{"text":"hi","limit":7,"flag":false}})", true},
        {R"({})",
         R"({"ok":false,"error":"invalid args `text` for command `{name}`: command {name} missing required key text"})",
         false},
        {R"({"flag":true})",
         R"({"ok":false,"error":"invalid args `text` for command `{name}`: command {name} missing required key text"})",
         false},
        {R"({"text":"hi"})",
         R"({"ok":false,"error":"invalid args `flag` for command `{name}`: command {name} missing required key flag"})",
         false},
        {R"({"text":5,"flag":true})",
         R"({"ok":false,"error":"invalid args `text` for command `{name}`: invalid type: expected a string, found number"})",
         false},
        {R"({"text":"hi","flag":"yes"})",
         R"({"ok":false,"error":"invalid args `flag` for command `{name}`: invalid type: expected a boolean, found string"})",
         false},
        {R"({"text":"hi","limit":4294967296,"flag":true})",
         R"({"ok":false,"error":"invalid args `limit` for command `{name}`: invalid value: integer 4294967296, expected u32"})",
         false},
        {R"({"text":"hi","limit":"5","flag":true})",
         R"({"ok":false,"error":"invalid args `limit` for command `{name}`: invalid type: expected u64, found string"})",
         false},
        {R"(["hi",true])",
         R"({"ok":false,"error":"invalid args `text` for command `{name}`: command {name} missing required key text"})",
         false},
    };
    for (std::string name : {"spy_sync", "spy_pool", "spy_task"}) {
        for (const auto& c : cases) {
            // The counter keeps growing over all modes and rows, so each row compares the
            // difference: 1 if the body ran, 0 if the arguments were refused.
            int before = spy->runs;
            std::string expect = c.reply;
            // Some replies hold the placeholder twice, hence the loop. Searching from the start
            // again ends, since no command name contains "{name}".
            for (auto at = expect.find("{name}"); at != std::string::npos; at = expect.find("{name}"))
                expect.replace(at, 6, name);
            EXPECT_EQ(call(name, c.args), expect) << name << " " << c.args;
            // Reading the counter here needs no further wait: call() returns after the reply, and
            // record counts before it returns one.
            EXPECT_EQ(spy->runs - before, c.runs ? 1 : 0) << name << " " << c.args;
        }
    }
}

// Covers the shapes of a reply: an error object, a null for a void result or an empty optional, a
// plain value, and "declined" for a name that is not registered.
TEST_F(Fixture, RepliesAndRejections) {
    struct Case {
        std::string cmd, args, reply;
    };
    // Names match exactly: another case, a trailing space, an extra letter and the empty name are
    // each declined. A decoding failure is a plain string under "error", while a failure of the
    // command itself is an object with code and message.
    const Case cases[] = {
        {"fails", "{}", R"({"ok":false,"error":{"code":"unsupported","message":"only needed on macOS"}})"},
        {"core_fails", "{}", R"({"ok":false,"error":{"code":"internal","message":"database lock poisoned"}})"},
        {"nothing", R"({"ignored":1})", R"({"ok":true,"value":null})"},
        {"maybe", "{}", R"({"ok":true,"value":null})"},
        {"maybe", R"({"value":"x"})", R"({"ok":true,"value":"x"})"},
        {"port", R"({"port":65535})", R"({"ok":true,"value":65535})"},
        {"port", R"({"port":65536})",
         R"({"ok":false,"error":"invalid args `port` for command `port`: invalid value: integer 65536, expected u16"})"},
        {"no_state", "{}",
         R"({"ok":false,"error":"command no_state needs the parameter `state`, but the application state is not managed"})"},
        {"pool_throws", "{}", R"({"ok":false,"error":{"code":"internal","message":"task panicked: boom"}})"},
        {"Spy_sync", "{}", "declined"},
        {"spy_sync ", "{}", "declined"},
        {"spy_syncs", "{}", "declined"},
        {"", "{}", "declined"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.reply) << c.cmd << " " << c.args;
    // The near misses of spy_sync must not have reached record by some looser match.
    EXPECT_EQ(spy->runs, 0);
}

// Arguments the page could not hand over are refused before any command runs, even one that reads none.
TEST_F(Fixture, ArgumentsThatCouldNotBeTakenAreRefusedAsSuch) {
    // The last name matters most: "nothing" declares no arguments, so nothing in its own decoding
    // would have noticed the problem.
    for (std::string name : {"spy_sync", "spy_pool", "spy_task", "nothing"}) {
        EXPECT_EQ(commands.call(name, Json::object(), "main", "the arguments nest deeper than 64 levels"),
                  Json({{"ok", false},
                        {"error", fmt::format("invalid args for command `{}`: the arguments nest deeper than 64 levels",
                                              name)}}));
    }
    // The name is looked up before the argument problem is reported: an unknown command is
    // declined, not answered with an argument error.
    EXPECT_EQ(commands.call("spy_syncx", Json::object(), "main", "the arguments nest deeper than 64 levels"),
              "declined");
    EXPECT_EQ(spy->runs, 0);
}

// Main runs on the main thread; a pool command's function runs on the blocking pool; a task's on a worker.
TEST_F(Fixture, EachModeRunsWhereItSays) {
    // The function returns the name of the thread it ran on, so the reply itself is the evidence.
    EXPECT_EQ(call("where_main", "{}"), R"({"ok":true,"value":"main"})");
    EXPECT_EQ(call("where_pool", "{}"), R"({"ok":true,"value":"bl-blocking"})");
    EXPECT_EQ(call("where_task", "{}"), R"({"ok":true,"value":"bl-worker"})");
}

// A task that throws ends its worker thread, not the program: its page hears that no reply came, and the next
// asynchronous calls are answered.
TEST_F(Fixture, ATaskThatThrowsEndsOnlyItsWorker) {
    // The exception text "boom" does not reach the page here, unlike in pool_throws, where it is
    // part of the message.
    EXPECT_EQ(call("task_throws", "{}"), R"({"ok":false,"error":"the command ended without a reply"})");
    EXPECT_EQ(call("spy_task", R"({"text":"after","flag":true})"),
              R"({"ok":true,"value":{"text":"after","limit":null,"flag":true}})");
    // The blocking pool is tried as well, since the failure on a worker must not stop the other
    // asynchronous mode.
    EXPECT_EQ(call("where_pool", "{}"), R"({"ok":true,"value":"bl-blocking"})");
}

// A command that takes the state is answered the one rejection while none is managed, in every mode, and its
// body does not run; once the state is managed the same calls run.
TEST(StateParam, TheBodyRunsOnlyOnceTheStateIsManaged) {
    support::TempDir dir;
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    brimlatch_lib::harness::Commands commands{*app};
    // Counts entries into the body apart from the Spy, which does not exist yet while the first
    // calls are refused.
    std::atomic<int> runs = 0;
    const std::pair<std::string, Mode> modes[] = {
        {"later_main", Mode::Main}, {"later_pool", Mode::Blocking}, {"later_task", Mode::Worker}};
    for (const auto& [name, mode] : modes) {
        // Registering before the state is managed is allowed; the state is looked up at each call,
        // so the same registration works later.
        commands.dispatcher().add(
            name, mode,
            [&runs](framework::App&, Spy& spy, std::string text) -> std::expected<std::string, CmdError> {
                ++runs;
                ++spy.runs;
                return text;
            },
            app_param, state_param<Spy>, arg<std::string>("text"));
    }
    for (const auto& [name, mode] : modes) {
        // The arguments are valid, so the missing state is the one reason left for the refusal.
        EXPECT_EQ(commands.call_text(name, R"({"text":"x"})"),
                  R"({"ok":false,"error":"command )" + name +
                      R"( needs the parameter `state`, but the application state is not managed"})");
    }
    EXPECT_EQ(runs, 0);
    auto spy = std::make_shared<Spy>();
    app->manage(spy);
    for (const auto& [name, mode] : modes)
        EXPECT_EQ(commands.call_text(name, R"({"text":"x"})"), R"({"ok":true,"value":"x"})") << name;
    // One run for each of the three modes; the refused calls have added nothing to either counter.
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(spy->runs, 3);
}

// Outside the commands the same rule: without a managed state nothing of the caller's runs and the result is
// empty; with one the caller's work runs on it.
TEST(WithState, RunsOnlyOnAManagedState) {
    support::TempDir dir;
    auto app = brimlatch_lib::harness::bare_app(dir.path());
    int runs = 0;
    // Returns the new count, so with_state has a value to pass on. The later lambdas wrap it and
    // return nothing, to try the form whose result just says whether the work ran.
    auto count = [&runs](Spy& spy) {
        ++runs;
        return ++spy.runs;
    };
    EXPECT_EQ(framework::with_state<Spy>(*app, "the test", count), std::nullopt);
    EXPECT_FALSE(framework::with_state<Spy>(*app, "the test", [&](Spy& spy) { count(spy); }));
    EXPECT_EQ(runs, 0);
    app->manage(std::make_shared<Spy>());
    // The new Spy starts at 0, so the first run yields 1; the two refused calls above left no
    // trace in it.
    EXPECT_EQ(framework::with_state<Spy>(*app, "the test", count), std::optional(1));
    EXPECT_TRUE(framework::with_state<Spy>(*app, "the test", [&](Spy& spy) { count(spy); }));
    EXPECT_EQ(runs, 2);
}

// The test's own thread does not belong to the runtime. The work is not run there as a fallback:
// the caller gets an error in place of the 1.
TEST(Blocking, OutsideTheRuntimeIsInternal) {
    auto r = blocking([]() -> std::expected<int, CmdError> { return 1; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_json().dump(), R"({"code":"internal","message":"blocking called outside the runtime"})");
}

TEST(CmdErrorJson, EveryCodeHasItsText) {
    // These texts are what the page receives as "code", so renaming one changes what the page has
    // to compare with.
    const std::pair<Code, std::string_view> codes[] = {
        {Code::Internal, "internal"},
        {Code::Invalid, "invalid"},
        {Code::NotFound, "not_found"},
        {Code::PermissionDenied, "permission_denied"},
        {Code::Unsupported, "unsupported"},
        {Code::Cancelled, "cancelled"},
        {Code::Failed, "failed"},
        {Code::Network, "network"},
        {Code::Auth, "auth"},
        {Code::WrongSecret, "wrong_secret"},
        {Code::AlreadyInitialized, "already_initialized"},
        {Code::NotInitialized, "not_initialized"},
        {Code::Hotkey, "hotkey"},
        {Code::Missing, "missing"},
        {Code::Autostart, "autostart"},
        {Code::PasteFailed, "paste_failed"},
        {Code::Uinput, "uinput"},
        {Code::UpdateFailed, "update_failed"},
    };
    for (auto [code, text] : codes) {
        // The doubled braces are fmt's escape for single ones; Code::NotFound gives
        // {"code":"not_found","message":"m"}.
        EXPECT_EQ((CmdError{code, "m"}).to_json().dump(), fmt::format(R"({{"code":"{}","message":"m"}})", text));
    }
}

// Whatever the core error was, the code becomes Internal and the detail survives in the message
// alone: migration "notes", 2 and "syntax error" read "migration notes#2 failed: syntax error".
TEST(CmdErrorJson, CoreErrorsAreInternalWithTheirText) {
    const std::pair<bl_core::Error, std::string_view> cases[] = {
        {bl_core::Error::poisoned(), "database lock poisoned"},
        {bl_core::Error::db("disk I/O error"), "database error: disk I/O error"},
        {bl_core::Error::migration("notes", 2, "syntax error"), "migration notes#2 failed: syntax error"},
    };
    for (const auto& [error, message] : cases) {
        auto c = to_cmd_error(error);
        EXPECT_EQ(c.code, Code::Internal);
        EXPECT_EQ(c.message, message);
    }
}

}  // namespace
