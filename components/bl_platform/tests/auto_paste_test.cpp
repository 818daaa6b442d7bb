// The paste driver against a stand-in portal frontend on a session bus of the test's own, and against a recording
// virtual keyboard device.
#include "bl_platform/auto_paste.hpp"

#include <gtest/gtest.h>

#include "fake_uinput.hpp"
#include "x_session.hpp"
#include "support/testing/fake_portal.hpp"

namespace {

using bl_platform::paste::PasteMethod;
using bl_platform::paste::AutoPaster;
using bl_platform::paste::portal_available;
using support::testing::FakePortal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each item is a keysym in hexadecimal with 1 for a press or 0 for a release. The modifier goes
// down first and comes up last, so that the other key is pressed and released while it is held.
const std::string kShiftInsert = "0xffe1:1 0xff63:1 0xff63:0 0xffe1:0";
const std::string kCtrlV = "0xffe3:1 0x76:1 0x76:0 0xffe3:0";
// One opening is three calls, and one paste is four key notifications: a press and a release for
// each of two keys.
const std::string kOpening = "CreateSession SelectDevices Start";
const std::string kKeys = "NotifyKeyboardKeysym NotifyKeyboardKeysym NotifyKeyboardKeysym NotifyKeyboardKeysym";

// The paster reads base plus elapsed as its clock, so a test lets idle time pass by assigning
// elapsed. Members are built in the order of declaration, and the paster needs the device for its
// calls, so the device has to stay above it.
struct AutoPaste : ::testing::Test {
    void SetUp() override { support::testing::private_session_bus(); }

    Clock::time_point base = Clock::now();
    Clock::duration elapsed{};
    std::shared_ptr<test_uinput::FakeDevice> device = std::make_shared<test_uinput::FakeDevice>();
    AutoPaster paster{[this] { return base + elapsed; }, device->calls()};

    // Gives the arguments of the first call with this name. When there was none, the text says so
    // and turns up in the failure output.
    std::string call_args(FakePortal& portal, const std::string& method) {
        for (const auto& c : portal.calls())
            if (c.method == method) return c.args;
        return "no " + method;
    }
};

TEST_F(AutoPaste, TheFirstPortalPasteOpensASessionThatTheNextReuses) {
    FakePortal portal;
    auto first = paster.paste(PasteMethod::Portal, false, std::nullopt);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(*first, "token-1");
    EXPECT_EQ(portal.methods(), kOpening + " " + kKeys);
    // Type 1 asks for a keyboard only, and persist mode 2 for a permission that lasts until it is
    // revoked. No token was given, so none may be offered.
    auto select = call_args(portal, "SelectDevices");
    EXPECT_NE(select.find("'types': <uint32 1>"), std::string::npos) << select;
    EXPECT_NE(select.find("'persist_mode': <uint32 2>"), std::string::npos) << select;
    EXPECT_EQ(select.find("restore_token"), std::string::npos) << select;
    EXPECT_EQ(portal.keys(), kShiftInsert);
    auto calls = portal.calls();
    // Calls 0 to 2 are the opening and call 3 is the first key. The paster's own clock stands
    // still in this test, so the gaps can come only from real waiting.
    EXPECT_GE(calls[3].at - calls[2].at, 150ms) << "the new session settles before its first key";
    for (std::size_t i = 4; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, 8ms) << i;

    portal.clear();
    elapsed = 44s;
    // The second argument picks the keys: true types Ctrl+V, while false in the first paste typed
    // Shift+Insert.
    auto second = paster.paste(PasteMethod::Portal, true, "token-1");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(*second, std::nullopt) << "nothing new to store for a reused session";
    EXPECT_EQ(portal.methods(), kKeys);
    EXPECT_EQ(portal.keys(), kCtrlV);
}

TEST_F(AutoPaste, AStoredTokenIsOfferedToTheNewSession) {
    FakePortal portal(FakePortal::Script{.restore_token = std::nullopt});
    auto pasted = paster.paste_portal(false, "saved-token");
    ASSERT_TRUE(pasted) << pasted.error().text;
    // No value is still a success here. It means that there is no new token to store, so a caller
    // must not take it for a failure.
    EXPECT_EQ(*pasted, std::nullopt) << "the portal sent none back";
    EXPECT_NE(call_args(portal, "SelectDevices").find("'restore_token': <'saved-token'>"), std::string::npos)
        << call_args(portal, "SelectDevices");
}

TEST_F(AutoPaste, AFailedOpeningLeavesNoSession) {
    struct Case {
        FakePortal::Script script;
        std::string error;
        std::string methods;
    };
    // A start answered with a refusal is not followed by Close, but a start that succeeds without
    // granting the keyboard is. In the portal's device bits 1 is the keyboard and 2 the pointer,
    // so a grant of 2 lacks the one needed.
    const Case cases[] = {
        {{.start_code = 1}, "keyboard access was not allowed", kOpening},
        {{.start_code = 2}, "keyboard access was not allowed", kOpening},
        {{.devices = 2}, "keyboard access was not granted", kOpening + " Close"},
        {{.create_code = 1}, "create session: the portal answered 1", "CreateSession"},
    };
    for (const auto& c : cases) {
        FakePortal portal(c.script);
        auto pasted = paster.paste_portal(false, std::nullopt);
        ASSERT_FALSE(pasted) << c.error;
        EXPECT_EQ(pasted.error().text, c.error);
        EXPECT_EQ(portal.methods(), c.methods) << c.error;
        portal.clear();
        // The empty script lets everything succeed, so the same paster has to recover with nothing
        // left over from the failed opening.
        portal.set_script({});
        ASSERT_TRUE(paster.paste_portal(false, std::nullopt)) << c.error;
        EXPECT_EQ(portal.methods(), kOpening + " " + kKeys) << "opened anew after " << c.error;
        // The paster outlives the portal of each case. Without this the next case would start with
        // an open session and would not reach the opening it is about.
        paster.close_portal();
    }
}

TEST_F(AutoPaste, AStartLeftUnansweredPastThePatienceClosesItsSession) {
    FakePortal portal(FakePortal::Script{.answer_start = false});
    // The last argument is the patience. It has to run out in real time, because the clock given
    // to the paster does not move.
    AutoPaster patient_briefly{[this] { return base + elapsed; }, device->calls(), 300ms};
    auto pasted = patient_briefly.paste_portal(false, std::nullopt);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().text, "start: the portal did not answer");
    EXPECT_EQ(portal.methods(), kOpening + " Close") << "an answer given later must find no session to grant";
}

TEST_F(AutoPaste, WithoutAPortalOnTheBusThePasteSaysSoInPlainWords) {
    EXPECT_FALSE(portal_available());
    auto pasted = paster.paste(PasteMethod::Portal, false, std::nullopt);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().text, "remote desktop portal unavailable: no desktop portal runs on this desktop");
    // The same question gets another answer once a portal is there, so the availability must not
    // be remembered from the first call.
    FakePortal portal;
    EXPECT_TRUE(portal_available());
}

TEST_F(AutoPaste, AFailingKeyClosesTheSessionAndTheNextPasteOpensANewOne) {
    // The second key notification fails. The two that would follow are not sent, and Close comes
    // in their place.
    FakePortal portal(FakePortal::Script{.fail_key = 2});
    auto pasted = paster.paste_portal(true, std::nullopt);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().text, "Session is not started");
    EXPECT_EQ(portal.methods(), kOpening + " NotifyKeyboardKeysym NotifyKeyboardKeysym Close");
    portal.clear();
    ASSERT_TRUE(paster.paste_portal(true, std::nullopt));
    EXPECT_EQ(portal.methods(), kOpening + " " + kKeys);
}

TEST_F(AutoPaste, ASessionClosesOnceIdleForFortyFiveSeconds) {
    FakePortal portal;
    ASSERT_TRUE(paster.paste_portal(false, std::nullopt));
    portal.clear();
    elapsed = 44s;
    // Idle time counts from the paste, made at 0 s. At 44 s the call does nothing, and at exactly
    // 45 s it closes the session, so the limit itself counts as idle.
    paster.close_if_idle(45s);
    EXPECT_EQ(portal.methods(), "");
    elapsed = 45s;
    paster.close_if_idle(45s);
    EXPECT_EQ(portal.methods(), "Close");
    portal.clear();
    ASSERT_TRUE(paster.paste_portal(false, std::nullopt));
    EXPECT_EQ(portal.methods(), kOpening + " " + kKeys);
}

TEST_F(AutoPaste, AutoTakesTheKeyboardWhenTheDeviceOpens) {
    EXPECT_EQ(paster.resolve(PasteMethod::Auto), PasteMethod::Uinput);
    EXPECT_EQ(paster.resolve(PasteMethod::Portal), PasteMethod::Portal);
    // The device is tried anew at each resolve of Auto, so the answer changes as soon as opening
    // fails. A method named outright is returned as it is, even if its device would not open.
    device->fail_open = EACCES;
    EXPECT_EQ(paster.resolve(PasteMethod::Auto), PasteMethod::Portal);
    EXPECT_EQ(paster.resolve(PasteMethod::Uinput), PasteMethod::Uinput);
}

TEST_F(AutoPaste, AKeyboardPasteClosesThePortalSessionFirst) {
    FakePortal portal;
    ASSERT_TRUE(paster.paste(PasteMethod::Portal, false, std::nullopt));
    portal.clear();
    auto pasted = paster.paste(PasteMethod::Uinput, true, "token-1");
    ASSERT_TRUE(pasted) << pasted.error().text;
    EXPECT_EQ(*pasted, std::nullopt);
    EXPECT_EQ(portal.methods(), "Close");
    // Each event is type:code:value. Type 1 is a key, with 29 for the left Ctrl and 47 for V, and
    // each 0:0:0 is the report that completes the event before it.
    EXPECT_EQ(device->events(), "1:29:1 0:0:0 1:47:1 0:0:0 1:47:0 0:0:0 1:29:0 0:0:0");
}

TEST_F(AutoPaste, TheKeyboardTypesCtrlVWhereTheLayoutHasV) {
    test_x::XServer x;
    struct Case {
        std::vector<std::string> layout;
        std::string v;  // the kernel's code of the key pressed with Ctrl
    };
    // A kernel code names a place on the keyboard and not a letter, so the place to press depends
    // on the layout.
    const Case cases[] = {
        {{"us"}, "47"},
        {{"us", "-variant", "dvorak"}, "52"},  // the full stop's place
        {{"de"}, "47"},
        {{"ru"}, "47"},  // no Latin V: its place, as the desktop reads Ctrl with such a layout
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"setxkbmap"};
        argv.insert(argv.end(), c.layout.begin(), c.layout.end());
        // setxkbmap changes the layout of the whole X server, so it has to finish before the paste
        // looks for V.
        ASSERT_EQ(test_x::run(argv).first, 0) << c.layout[0];
        auto keys = std::make_shared<test_uinput::FakeDevice>();
        AutoPaster typing{[this] { return base; }, keys->calls()};
        ASSERT_TRUE(typing.paste_uinput(true)) << c.layout.back();
        EXPECT_EQ(keys->events(), "1:29:1 0:0:0 1:" + c.v + ":1 0:0:0 1:" + c.v + ":0 0:0:0 1:29:0 0:0:0")
            << c.layout.back();
    }
}

TEST_F(AutoPaste, TheKeyboardIsKeptAndMadeAnewAfterAFailedWrite) {
    ASSERT_TRUE(paster.paste_uinput(false));
    ASSERT_TRUE(paster.paste_uinput(false));
    auto creates = [&] {
        auto i = device->ioctls();
        return std::count(i.begin(), i.end(), "create");
    };
    EXPECT_EQ(creates(), 1) << "one device for both pastes";

    // A paste makes eight writes, four key events with a report after each, so the first two
    // pastes used up writes 1 to 16.
    device->fail_write_at = 19;  // the third event of the third paste
    auto failed = paster.paste_uinput(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "uinput write: Input/output error");
    // Ctrl was already pressed when the write of V failed. Destroying the device makes the kernel
    // release the keys it still holds, so Ctrl does not stay down.
    EXPECT_EQ(device->ioctls().back(), "destroy");
    ASSERT_TRUE(paster.paste_uinput(true));
    EXPECT_EQ(creates(), 2);
}

TEST_F(AutoPaste, AFailedCreationIsTriedAgainByTheNextPaste) {
    device->fail_open = EACCES;
    auto failed = paster.paste_uinput(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "cannot open /dev/uinput: Permission denied; one-time setup needed");
    device->fail_open = 0;
    EXPECT_TRUE(paster.paste_uinput(false));
    // The fake notes an open before it fails it, so the two entries are the failed attempt and the
    // one that worked.
    EXPECT_EQ(device->opened.size(), 2u);
}

}  // namespace
