// The single-instance plugin on a session bus of the test's own: the instance takes the name, and a start made by
// another program on the bus reaches its callback.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "framework/app.hpp"
#include "framework/dbus_single_instance.hpp"
#include "framework/main_thread.hpp"
#include "framework/testing.hpp"
#include "framework/tray_watcher.hpp"
#include "support/temp_dir.hpp"

namespace {

using Role = framework::plugins::SingleInstance::Role;

// The first number bounds how many words a call may carry, the second their length. The forwarded
// call below has exactly four words and is taken, so the bound itself is still allowed.
constexpr framework::HandOverLimits kLimits{4, 512};

TEST(DbusSingleInstance, TheOwnerReceivesAnotherStartsWordsAndFolderOnTheMainThread) {
    framework::testing::ensure_display();
    support::TempDir dir;
    framework::AppConfig config;
    config.identifier = "dev.brimlatch.sitest";
    config.data_dir = dir.path();
    auto app = framework::App::create(config);
    ASSERT_TRUE(app) << app.error().message();

    // on_main is recorded inside the callback, because the checks further down run on the test's
    // own thread and could not tell where the callback ran.
    struct Got {
        std::vector<std::string> args;
        std::string cwd;
        bool on_main;
    };
    // Declared before the instance, so it is destroyed after it and the callback's reference stays
    // valid for as long as the instance exists.
    std::vector<Got> got;
    auto instance = framework::dbus_single_instance(config.identifier, kLimits);
    auto role = instance->start({"/usr/bin/prog", "show", "notes"}, "/first", [&](auto args, auto cwd) {
        got.push_back({std::move(args), std::move(cwd), framework::is_main_thread()});
    });
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, Role::First);

    const std::string name = framework::single_instance_bus_name(config.identifier);
    EXPECT_EQ(name, "dev.brimlatch.sitest.SingleInstance");
    // The bus daemon is asked, not the plugin, so the answer is independent of the role start
    // returned. A failed call becomes an empty string and fails the comparison.
    auto owner = framework::testing::gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                            name});
    EXPECT_EQ(owner.value_or(""), "(true,)\n");

    auto reply = framework::testing::gdbus(
        {"call", "--session", "--dest", name, "--object-path", "/dev/brimlatch/sitest/SingleInstance", "--method",
         "dev.brimlatch.SingleInstance.Forward", "['/usr/bin/prog', 'toggle', '', 'a b']", "/home/someone"});
    ASSERT_TRUE(reply);
    // A reply does not show that the callback has run, so the main loop is pumped until the entry
    // is there. Asserting it keeps got[0] below from reading an empty vector.
    ASSERT_TRUE(framework::testing::pump_until([&] { return got.size() == 1; }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"/usr/bin/prog", "toggle", "", "a b"}));
    EXPECT_EQ(got[0].cwd, "/home/someone");
    EXPECT_TRUE(got[0].on_main);

    // Calls beyond either limit are refused, and their words never reach the callback.
    for (auto words :
         {std::string("['/usr/bin/prog', 'a', 'b', 'c', 'd']"), "['/usr/bin/prog', '" + std::string(600, 'x') + "']"}) {
        // The first list has five words against a limit of four. The second has only two, so its
        // 600 characters against 512 are what gets it refused.
        auto refused = framework::testing::gdbus({"call", "--session", "--dest", name, "--object-path",
                                                  "/dev/brimlatch/sitest/SingleInstance", "--method",
                                                  "dev.brimlatch.SingleInstance.Forward", words, "/home/someone"});
        EXPECT_FALSE(refused) << words.substr(0, 40);
    }
    // A start that only hands words over, as quit does, reaches the owner without taking the name.
    std::optional<support::Outcome<bool>> handed;
    // Called from a second thread so that the main thread stays free to pump the loop that runs
    // the callback.
    std::thread quitting([&] {
        handed = framework::forward_to_instance(config.identifier, {"/usr/bin/prog", "quit"}, "/q");
    });
    ASSERT_TRUE(framework::testing::pump_until([&] { return got.size() == 2; }));
    // The thread writes handed, so it may be read only after the join.
    quitting.join();
    ASSERT_TRUE(handed && *handed) << (handed ? handed->error() : "");
    EXPECT_TRUE(**handed);
    EXPECT_EQ(got[1].args, (std::vector<std::string>{"/usr/bin/prog", "quit"}));

    // An instance that quits gives its name up first: a later start finds nobody to hand its words to.
    instance->release();
    owner = framework::testing::gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    EXPECT_EQ(owner.value_or(""), "(false,)\n");
    // Finding no owner is a successful outcome holding false, not an error.
    auto nobody = framework::forward_to_instance(config.identifier, {"/usr/bin/prog", "quit"}, "/q");
    ASSERT_TRUE(nobody) << nobody.error();
    EXPECT_FALSE(*nobody);
    // The first instance object still exists here, so it is release, not destruction, that makes
    // the name free for this one.
    auto later = framework::dbus_single_instance(config.identifier, kLimits);
    auto later_role = later->start({"/usr/bin/prog", "show", "main"}, "/second", [](auto, auto) {});
    ASSERT_TRUE(later_role) << later_role.error();
    EXPECT_EQ(*later_role, Role::First);
    // Still two: the refused calls, the forward that found nobody and the later start added
    // nothing.
    EXPECT_EQ(got.size(), 2u);
}

}  // namespace
