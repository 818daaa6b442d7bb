// Unlocking a keyring at the costs new keyrings use, against bare crypto_pwhash at the same costs; and sealing
// and opening 1 MiB objects.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bl_sync/crypto.hpp"

using namespace bl_sync::crypto;

namespace {

// Shared by both unlock benches so their times stay comparable: 3 iterations over 65536 KiB.
constexpr KdfParams program_costs{65536, 3, 1};

void KeyringUnlockByPassphrase(benchmark::State& state) {
    // The ring is made once, before the loop, so the time covers unlocking alone.
    Keyring ring = *Keyring::create(Dek::random(), "correct horse battery", RecoveryKey::random(), program_costs);
    for (auto _ : state) benchmark::DoNotOptimize(ring.unlock("correct horse battery"));
}
BENCHMARK(KeyringUnlockByPassphrase)->Unit(benchmark::kMillisecond)->MinTime(3);

void BareCryptoPwhash(benchmark::State& state) {
    // sodium_init gives 1 when the library is already set up, so only a negative result counts as
    // failure; the loop below then runs no iteration.
    if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
    unsigned char salt[crypto_pwhash_SALTBYTES] = {1};
    unsigned char out[32];
    const char pass[] = "correct horse battery";
    for (auto _ : state) {
        // The length leaves out the terminating NUL, so 21 bytes are hashed; the memory limit is
        // in bytes, 65536 * 1024 = 67,108,864.
        benchmark::DoNotOptimize(crypto_pwhash(out, sizeof(out), pass, sizeof(pass) - 1, salt, program_costs.iterations,
                                               std::size_t{program_costs.memory_kib} * 1024,
                                               crypto_pwhash_ALG_ARGON2ID13));
    }
}
BENCHMARK(BareCryptoPwhash)->Unit(benchmark::kMillisecond)->MinTime(3);

void Seal1MiB(benchmark::State& state) {
    Dek dek = Dek::random();
    Bytes plain(1 << 20, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(dek.seal("v1/pic/abc", plain));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(Seal1MiB);

void Open1MiB(benchmark::State& state) {
    Dek dek = Dek::random();
    // Sealed once, untimed, with the key and name the loop opens it with.
    Bytes sealed = *dek.seal("v1/pic/abc", Bytes(1 << 20, 0x5a));
    for (auto _ : state) benchmark::DoNotOptimize(dek.open("v1/pic/abc", sealed));
    // Counts plaintext bytes, as Seal1MiB does, so the two throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(1 << 20));
}
BENCHMARK(Open1MiB);

}  // namespace

BENCHMARK_MAIN();
