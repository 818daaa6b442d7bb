// The check of a prehashed minisign signature over a 100 MiB package, beside `minisign -V` over the same file with
// the same key, in interleaved rounds. Ours runs twice: reading the file in 64 KiB pieces through one buffer into
// the verifier, as a download hands it its pieces, and over the whole package in memory. minisign reads the file,
// which the page cache holds after the first round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "framework/minisign.hpp"
#include "release_channel.hpp"

namespace {

namespace minisign = framework::minisign;

struct Fixture {
    support::TempDir dir;
    framework::testing::SigningKey key{dir.path(), "bench"};
    std::filesystem::path file = dir / "package";
    std::string bytes;
    minisign::PublicKey public_key;
    minisign::Signature signature;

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
        public_key = *minisign::read_public_key(key.public_key());
        signature = *minisign::read_signature(key.sign(file, "timestamp:1\tversion:1.1.0"));
    }
};

std::span<const std::uint8_t> bytes_of(const char* data, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(data), size};
}

bool from_file(const Fixture& f, std::vector<char>& buffer) {
    minisign::Verifier verifier(f.public_key, f.signature);
    std::ifstream in(f.file, std::ios::binary);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) verifier.add(bytes_of(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    return verifier.finish({}).has_value();
}

bool in_memory(const Fixture& f) {
    const auto bytes = bytes_of(f.bytes.data(), f.bytes.size());
    minisign::Verifier verifier(f.public_key, f.signature);
    verifier.add(bytes);
    return verifier.finish(bytes).has_value();
}

bool with_minisign(const Fixture& f) {
    framework::testing::run_tool(
        "minisign", {"-V", "-q", "-p", f.key.pub.string(), "-m", f.file.string(), "-x", f.file.string() + ".minisig"});
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Prehashed100MiB(benchmark::State& state) {
    static Fixture f;
    std::vector<char> buffer(64 * 1024);
    std::vector<double> file_ms, memory_ms, minisign_ms;
    auto timed = [&](std::vector<double>& into, auto&& run) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) state.SkipWithError("the signature did not verify");
        into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    for (auto _ : state) {
        timed(file_ms, [&] { return from_file(f, buffer); });
        timed(memory_ms, [&] { return in_memory(f); });
        timed(minisign_ms, [&] { return with_minisign(f); });
    }
    state.counters["file_ms"] = median(file_ms);
    state.counters["memory_ms"] = median(memory_ms);
    state.counters["minisign_ms"] = median(minisign_ms);
    state.counters["file_x"] = median(file_ms) / median(minisign_ms);
    state.counters["memory_x"] = median(memory_ms) / median(minisign_ms);
}
BENCHMARK(Prehashed100MiB)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
