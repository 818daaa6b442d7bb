// The check of a prehashed minisign signature over a 100 MiB package, beside `minisign -V` over the same file with
// the same key. The facility checks the package in memory, as it was downloaded; minisign reads the file, which
// the page cache holds after the first round.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "framework/minisign.hpp"
#include "release_channel.hpp"

namespace {

struct Fixture {
    support::TempDir dir;
    framework::testing::SigningKey key{dir.path(), "bench"};
    std::filesystem::path file = dir / "package";
    std::string bytes;
    std::string signature;

    Fixture() {
        bytes.resize(100u << 20);
        std::uint32_t x = 2463534242u;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<char>(x);
        }
        framework::testing::write_text(file, bytes);
        signature = key.sign(file, "timestamp:1\tversion:1.1.0");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

bool check(const Fixture& f, const std::string& bytes) {
    auto key = framework::minisign::read_public_key(f.key.public_key());
    auto sig = framework::minisign::read_signature(f.signature);
    return key && sig &&
           framework::minisign::verify(*key, *sig, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
               .has_value();
}

void Prehashed100MiB_InMemory(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        if (!check(f, f.bytes)) state.SkipWithError("the signature did not verify");
}
BENCHMARK(Prehashed100MiB_InMemory)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void MinisignVerify100MiB(benchmark::State& state) {
    auto& f = fixture();
    const auto sig = f.file.string() + ".minisig";
    for (auto _ : state)
        framework::testing::run_tool("minisign", {"-V", "-q", "-p", f.key.pub.string(), "-m", f.file.string(), "-x", sig});
}
BENCHMARK(MinisignVerify100MiB)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
