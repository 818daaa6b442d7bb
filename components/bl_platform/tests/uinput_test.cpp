// The virtual keyboard against a stand-in for its three system calls (this machine has no uinput device), and
// the privileged set-up against a fake pkexec first on PATH, which records what it was asked to run: the real one
// cannot authorise here, and the scripts would change /etc.
#include "bl_platform/uinput.hpp"

#include <linux/input-event-codes.h>
#include <linux/uinput.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_uinput.hpp"
#include "support/temp_dir.hpp"

namespace uinput = bl_platform::uinput;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_uinput::FakeDevice;

// The inner braces end the keyboard's life before the last check. The fake device is held by a
// shared pointer of the test's own, so its record can still be read after the keyboard is gone.
TEST(VirtualKeyboard, CreatesTheDeviceInOrderAndDestroysItWhenDropped) {
    auto device = std::make_shared<FakeDevice>();
    {
        auto keyboard = uinput::VirtualKeyboard::create(device->calls());
        ASSERT_TRUE(keyboard) << keyboard.error().text;
        EXPECT_EQ(device->opened, std::vector<std::string>{"/dev/uinput"});
        // By linux/input-event-codes.h, evbit 1 is EV_KEY, and the keys are left Ctrl (29), left
        // Shift (42), V (47) and Insert (110). uinput takes these bits only before the create
        // call, so the order is part of the check, and a chord with a new key needs its keybit
        // added here.
        EXPECT_EQ(device->ioctls(), (std::vector<std::string>{"set evbit 1", "set keybit 29", "set keybit 42",
                                                              "set keybit 47", "set keybit 110", "setup", "create"}));
        const auto& s = device->setup;
        // Bus type 6 is BUS_VIRTUAL in linux/input.h.
        EXPECT_EQ(s.id.bustype, 6);
        EXPECT_EQ(s.id.vendor, 0x424C);
        EXPECT_EQ(s.id.product, 1);
        EXPECT_EQ(s.id.version, 1);
        EXPECT_EQ(s.ff_effects_max, 0u);
        // The array is zero-filled past the text, and the comparison covers its full size, so
        // stray bytes after the name in the set-up structure fail too.
        char name[UINPUT_MAX_NAME_SIZE] = "Brimlatch virtual keyboard";
        EXPECT_EQ(std::memcmp(s.name, name, sizeof name), 0);
    }
    EXPECT_EQ(device->ioctls().back(), "destroy");
}

TEST(VirtualKeyboard, AFailedStepNamesItselfAndCreatesNothing) {
    struct Case {
        std::string fail;
        std::string text;
    };
    const Case cases[] = {
        {"set evbit 1", "uinput set evbit: Invalid argument"},
        {"set keybit 47", "uinput set keybit: Invalid argument"},
        {"setup", "uinput setup: Invalid argument"},
        {"create", "uinput create: Invalid argument"},
    };
    // The error names the step without its argument: a refused "set keybit 47" reads "uinput set
    // keybit". That row also fails on the third of four keys, so it shows that a refusal in the
    // middle of the key loop is not passed over.
    for (const auto& c : cases) {
        auto device = std::make_shared<FakeDevice>();
        device->fail_ioctl = c.fail;
        auto keyboard = uinput::VirtualKeyboard::create(device->calls());
        ASSERT_FALSE(keyboard) << c.fail;
        EXPECT_EQ(keyboard.error().text, c.text);
        EXPECT_EQ(device->ioctls().back(), c.fail) << "nothing after the failed step, no destroy";
    }
}

TEST(VirtualKeyboard, ChordsPressInOrderAndReleaseInReverseEightMillisecondsApart) {
    struct Case {
        std::vector<std::uint16_t> keys;
        std::string events;
    };
    // Events read type:code:value. 1:29:1 presses key 29, 1:29:0 releases it, and 0:0:0 is the
    // SYN_REPORT that makes the kernel deliver what came before it. A report after each key keeps
    // press and release apart; a chord of no keys writes nothing and still succeeds.
    const Case cases[] = {
        {{29, 47}, "1:29:1 0:0:0 1:47:1 0:0:0 1:47:0 0:0:0 1:29:0 0:0:0"},
        {{42, 110}, "1:42:1 0:0:0 1:110:1 0:0:0 1:110:0 0:0:0 1:42:0 0:0:0"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        auto device = std::make_shared<FakeDevice>();
        auto keyboard = uinput::VirtualKeyboard::create(device->calls());
        ASSERT_TRUE(keyboard);
        ASSERT_TRUE(keyboard->chord(c.keys));
        EXPECT_EQ(device->events(), c.events);
        // A step is two writes, the key and its report, so even indexes start a step and i - 1 is
        // the report that ended the step before. Two keys give eight writes and three gaps, at i =
        // 2, 4 and 6; the empty chord never enters the loop.
        for (std::size_t i = 2; i < device->writes.size(); i += 2)
            EXPECT_GE(device->writes[i].at - device->writes[i - 1].at, 8ms) << c.events << " step " << i / 2;
    }
}

TEST(VirtualKeyboard, TheFirstFailedWriteEndsTheChord) {
    auto device = std::make_shared<FakeDevice>();
    // Writes are counted from one: the press of 29 and its report succeed, and the third write,
    // the press of 47, fails.
    device->fail_write_at = 3;
    auto keyboard = uinput::VirtualKeyboard::create(device->calls());
    ASSERT_TRUE(keyboard);
    const std::uint16_t keys[] = {29, 47};
    auto typed = keyboard->chord(keys);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text, "uinput write: Input/output error");
    EXPECT_EQ(device->events(), "1:29:1 0:0:0") << "no release after the failure";
}

// This holds only where /dev/uinput is absent: create() without arguments makes the real system
// calls, and the expected text is that of ENOENT.
TEST(VirtualKeyboard, ThisMachineHasNoDevice) {
    EXPECT_FALSE(uinput::available());
    auto keyboard = uinput::VirtualKeyboard::create();
    ASSERT_FALSE(keyboard);
    EXPECT_EQ(keyboard.error().text, "cannot open /dev/uinput: No such file or directory; one-time setup needed");
}

// Both texts are compared whole because they are what pkexec runs as root. The install script has
// set -e, so a rule that could not be written is not followed by a reload. The removal script has
// none: its later steps run even if an earlier one failed, and its status is that of the final
// udevadm settle.
TEST(DeviceRule, ScriptsAreTheFixedTexts) {
    EXPECT_EQ(uinput::install_script(),
              "set -e; printf '%s\\n' 'KERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", "
              "OPTIONS+=\"static_node=uinput\"' > /etc/udev/rules.d/70-brimlatch-uinput.rules; udevadm control "
              "--reload-rules; udevadm trigger --action=change --sysname-match=uinput; udevadm settle");
    EXPECT_EQ(uinput::removal_script(),
              "rm -f /etc/udev/rules.d/70-brimlatch-uinput.rules; udevadm control --reload-rules; setfacl -b "
              "/dev/uinput 2>/dev/null || true; udevadm settle");
}

namespace {

// A pkexec first on PATH that writes its arguments, one per NUL, then does what FAKE_PKEXEC says: a shell line
// run after the arguments are recorded.
class FakePkexec : public ::testing::Test {
protected:
    // pkexec and udevadm get separate directories, so a test can offer one without the other. PATH
    // gains only bin; sbin is reached when a test passes it on or puts it on PATH itself.
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "sbin");
        std::ofstream(dir / "sbin/udevadm") << "#!/bin/sh\n";
        fs::permissions(dir / "sbin/udevadm", fs::perms::owner_all);
        std::ofstream script(dir / "bin/pkexec");
        // printf repeats its format for each argument, so spaces, quotes and newlines inside one
        // survive. The redirection truncates the file, which therefore holds the latest run alone.
        // The eval comes last because the behaviour line may exit or kill the shell.
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << (dir / "args").string() << "'\neval \"$FAKE_PKEXEC\"\n";
        // Closing flushes the script and releases it: Linux refuses to execute a file that is
        // still open for writing.
        script.close();
        fs::permissions(dir / "bin/pkexec", fs::perms::owner_all);
        setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
    }
    // The environment belongs to the whole process, so what is changed here would otherwise reach
    // the tests that run later.
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("FAKE_PKEXEC");
    }

    void behave(const std::string& line) { setenv("FAKE_PKEXEC", line.c_str(), 1); }

    // A missing file means pkexec was never started, which "not run" tells apart from a start with
    // other arguments. The NUL after the last argument adds no empty entry: "/bin/sh", "-c" and
    // "true" come back as three.
    std::vector<std::string> args() {
        std::ifstream in(dir / "args", std::ios::binary);
        if (!in) return {"not run"};
        std::vector<std::string> out;
        for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
        return out;
    }

    std::vector<fs::path> with_udevadm() { return {dir / "bin", dir / "sbin"}; }

    support::TempDir dir;
    std::string old_path_;
};

}  // namespace

TEST_F(FakePkexec, RunsTheScriptThroughShAndReadsItsStatus) {
    struct Case {
        std::string behaviour;
        std::string outcome;
    };
    // pkexec itself uses 126 for a dismissed dialog and 127 for a refused authorisation, so
    // neither is taken as the script's own status. For other failures the text is stderr with the
    // blanks around it trimmed, "  boom \n" giving "boom", and it is empty when nothing was
    // printed. In the last row $$ is the fake's own shell, so it ends by a signal and has no exit
    // status.
    const Case cases[] = {
        {"exit 0", "ok"},
        {"exit 126", "administrator password was not provided"},
        {"exit 127", "administrator password was not provided"},
        {"printf '  boom \\n' >&2; exit 1", "setup failed: boom"},
        {"exit 3", "setup failed: "},
        {"echo killed >&2; kill -TERM $$", "setup failed: killed"},
    };
    for (const auto& c : cases) {
        behave(c.behaviour);
        auto ran = uinput::run_privileged("echo 'a b'; true");
        EXPECT_EQ(ran ? "ok" : ran.error().text, c.outcome) << c.behaviour;
        EXPECT_EQ(args(), (std::vector<std::string>{"/bin/sh", "-c", "echo 'a b'; true"})) << c.behaviour;
    }
}

TEST_F(FakePkexec, AvailableOnlyWhenVersionExitsZero) {
    behave("exit 0");
    EXPECT_TRUE(uinput::pkexec_available());
    EXPECT_EQ(args(), std::vector<std::string>{"--version"});
    behave("exit 1");
    EXPECT_FALSE(uinput::pkexec_available());
}

TEST_F(FakePkexec, WithoutPkexecNothingCanBeSetUp) {
    // Only sbin is left on PATH, so no pkexec can be found. enable() still gets a list with
    // udevadm in it, which takes it past that check to the start of pkexec, where it fails.
    setenv("PATH", (dir / "sbin").string().c_str(), 1);
    EXPECT_FALSE(uinput::pkexec_available());
    auto ran = uinput::run_privileged("true");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, "could not start pkexec: No such file or directory");
    auto enabled = uinput::enable(with_udevadm());
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().text, "could not start pkexec: No such file or directory");
}

TEST_F(FakePkexec, EnableAndDisableRunTheirScripts) {
    behave("exit 0");
    // disable() succeeds on the exit status alone, whereas enable() goes on to look for access to
    // the device.
    ASSERT_TRUE(uinput::disable(with_udevadm()));
    EXPECT_EQ(args(), (std::vector<std::string>{"/bin/sh", "-c", uinput::removal_script()}));

    // The script "succeeds" but this machine never gives access to a device it does not have.
    auto started = std::chrono::steady_clock::now();
    auto enabled = uinput::enable(with_udevadm());
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().text, "rule installed, but access was not granted; try logging out and back in");
    EXPECT_EQ(args(), (std::vector<std::string>{"/bin/sh", "-c", uinput::install_script()}));
    EXPECT_GE(waited, 1900ms) << "twenty looks at the device, 100 ms apart";

    // With a refused password the error is pkexec's, not the one about access, so a failed script
    // is reported before the device is looked at.
    behave("exit 126");
    enabled = uinput::enable(with_udevadm());
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().text, "administrator password was not provided");
}

TEST_F(FakePkexec, WithoutUdevadmWherePkexecLooksNeitherScriptRuns) {
    // pkexec would succeed if it were started, so the failure below can only come from the search
    // for udevadm.
    behave("exit 0");
    const std::vector<fs::path> bare = {dir / "bin"};
    // Both functions have the same signature, so one loop over their addresses covers them.
    for (auto* operation : {&uinput::enable, &uinput::disable}) {
        auto r = operation(bare);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "setup failed: udevadm not found");
        EXPECT_EQ(args(), std::vector<std::string>{"not run"});
    }
}
