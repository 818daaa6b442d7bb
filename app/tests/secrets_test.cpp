// The secret store access against the real gnome-keyring-daemon on a bus of the test's own. Each case stands
// alone in its process (the store's answers are remembered for the life of a process); keys differ all the same.
#include "brimlatch_lib/services/secrets.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/testing/keyring.hpp"

namespace {

namespace secrets = brimlatch_lib::services::secrets;
using support::testing::KeyringDaemon;

const std::string service(secrets::kServiceName);

// One step and what it gave, as text: "none", "value:<text>", "ok" or "error:<message>".
struct Step {
    enum Op { Get, Set, Remove, OtherStores, OtherReads, OtherReadsAll } op;
    std::string key;
    std::string value;   // for Set and OtherStores
    std::string expect;  // for OtherReadsAll, every value held, each followed by ";"
};

std::string perform(const Step& s) {
    switch (s.op) {
        case Step::Get: {
            auto got = secrets::get(s.key);
            if (!got) return "error:" + got.error();
            return *got ? "value:" + **got : "none";
        }
        case Step::Set: {
            auto done = secrets::set(s.key, s.value);
            return done ? "ok" : "error:" + done.error();
        }
        case Step::Remove: {
            auto done = secrets::remove(s.key);
            return done ? "ok" : "error:" + done.error();
        }
        case Step::OtherStores: KeyringDaemon::store(service, s.key, s.value); return "ok";
        case Step::OtherReads: {
            auto got = KeyringDaemon::lookup(service, s.key);
            return got ? "value:" + *got : "none";
        }
        case Step::OtherReadsAll: {
            std::string all;
            for (const auto& value : KeyringDaemon::lookup_all(service, s.key)) all += value + ";";
            return all;
        }
    }
    return "?";
}

void run_steps(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::string got = perform(steps[i]);
        if (steps[i].expect.ends_with("*"))
            EXPECT_TRUE(got.starts_with(steps[i].expect.substr(0, steps[i].expect.size() - 1)))
                << "step " << i << " (" << steps[i].key << "): " << got;
        else EXPECT_EQ(got, steps[i].expect) << "step " << i << " (" << steps[i].key << ")";
    }
}

TEST(Secrets, AnswersComeFromTheStoreOnceAndFromMemoryAfter) {
    support::testing::ensure_bus_without_services();
    support::TempDir home;
    KeyringDaemon daemon(home.path());
    using S = Step;
    run_steps({
        // Absence is remembered: an entry another program adds later is not seen by this process.
        {S::Get, "never-stored", "", "none"},
        {S::OtherStores, "never-stored", "from-elsewhere", "ok"},
        {S::Get, "never-stored", "", "none"},
        // A value set here is read back from memory, whatever the store holds meanwhile.
        {S::Set, "token", "0123abcd", "ok"},
        {S::OtherReads, "token", "", "value:0123abcd"},
        {S::OtherStores, "token", "changed-elsewhere", "ok"},
        {S::Get, "token", "", "value:0123abcd"},
        {S::Set, "token", "second", "ok"},
        {S::OtherReads, "token", "", "value:second"},
        // The entry the other program stored under its own schema name went with the set.
        {S::OtherReadsAll, "token", "", "second;"},
        // A value another process set is read here.
        {S::OtherStores, "dek", "c2VjcmV0", "ok"},
        {S::Get, "dek", "", "value:c2VjcmV0"},
        // Deleting what was never stored succeeds and is remembered as absence.
        {S::Remove, "ghost", "", "ok"},
        {S::Get, "ghost", "", "none"},
        {S::Remove, "dek", "", "ok"},
        {S::OtherReads, "dek", "", "none"},
        {S::Get, "dek", "", "none"},
    });
}

TEST(Secrets, WithoutTheStoreEveryCallFailsAndNothingIsRemembered) {
    support::testing::ensure_bus_without_services();
    support::TempDir home;
    using S = Step;
    run_steps({
        {S::Get, "k", "", "error:OS keyring unavailable: *"},
        {S::Set, "k", "v", "error:OS keyring unavailable: *"},
        {S::Remove, "k", "", "error:OS keyring unavailable: *"},
    });
    {
        KeyringDaemon daemon(home.path());
        run_steps({
            {S::OtherStores, "k", "stored-meanwhile", "ok"},
            {S::Get, "k", "", "value:stored-meanwhile"},
            {S::Set, "kept", "first", "ok"},
        });
    }
    // The store is gone again: a failed set leaves the remembered value as it was.
    run_steps({
        {S::Set, "kept", "second", "error:OS keyring unavailable: *"},
        {S::Get, "kept", "", "value:first"},
        {S::Get, "k", "", "value:stored-meanwhile"},
    });
}

TEST(Secrets, AnEntryOfALockedKeyringIsAFailureNotAbsence) {
    support::testing::ensure_bus_without_services();
    support::TempDir home;
    using S = Step;
    {
        KeyringDaemon daemon(home.path());
        KeyringDaemon::store(service, "sync-dek", "a2V5");
        daemon.lock();
        // Told without a prompt, before a read would wait on one; an entry the store does not hold is not locked.
        EXPECT_EQ(secrets::locked("sync-dek"), true);
        EXPECT_EQ(secrets::locked("never-stored"), false);
        // No prompt can unlock it here, as when the user refuses one.
        run_steps({{S::Get, "sync-dek", "", "error:could not read OS keyring: *"}});
    }
    // Nothing was remembered: once the keyring is open again the entry is read.
    KeyringDaemon daemon(home.path());
    EXPECT_EQ(secrets::locked("sync-dek"), false);
    run_steps({{S::Get, "sync-dek", "", "value:a2V5"}});
}

}  // namespace
