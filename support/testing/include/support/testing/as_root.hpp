#pragma once
// Tests of what other users of the machine can and cannot do to us need root: to act as another user, to give a
// file away, to mount. Without root they run in a new user namespace, where this user is root.
#include <string>

#include <gtest/gtest.h>

namespace support::testing {

struct RootNeeds {
    // Users besides root: the ids of this user's range in /etc/subuid, mapped by newuidmap (package uidmap).
    bool other_users = true;
    // A mount namespace of its own, so what the test mounts goes with it. Root gets one too.
    bool own_mounts = false;
};

// Where the running test runs as root.
struct AsRoot {
    bool here = false;    // in this process: go on with the test
    std::string skipped;  // nowhere, and why; empty when it ran in a namespace, whose failures are this test's
};

// Here when this process is root and needs no mounts of its own (or is already the namespace's run); otherwise
// runs the current test once more in a child of this program inside the namespaces `needs` asks for.
AsRoot as_root(RootNeeds needs = {});

}  // namespace support::testing

// The rest of the test runs as root: here, or in a namespace whose outcome becomes the test's; a test that cannot
// have root anywhere is skipped with the reason.
#define BL_RUN_AS_ROOT(...)                                                                   \
    if (const auto bl_as_root = ::support::testing::as_root(__VA_ARGS__); !bl_as_root.here) { \
        if (!bl_as_root.skipped.empty()) GTEST_SKIP() << bl_as_root.skipped;                  \
        return;                                                                               \
    }
