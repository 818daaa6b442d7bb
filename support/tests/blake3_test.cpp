/*
 * Compares the BLAKE3 hash with the output of the b3sum tool, which must be installed, and checks
 * that hashing in pieces gives the same result as hashing at once.
 */
#include "support/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/codec.hpp"
#include "support/temp_dir.hpp"

namespace {

std::string b3sum_of(const std::filesystem::path& file) {
    std::string cmd = "b3sum --no-names " + file.string();
    FILE* p = popen(cmd.c_str(), "r");
    // Room for the 64 hex digits of a 32-byte hash, the newline and the terminating NUL.
    char buf[80] = {};
    // Without output, as when the tool is missing, the result is empty and the comparison fails.
    std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// b3sum (the reference tool) is the oracle, over sizes around the 1024-byte chunk boundary.
TEST(Blake3, AgreesWithB3sum) {
    support::TempDir dir;
    for (std::size_t size : {0u, 1u, 1024u, 1025u, 1024u * 1024u + 1u}) {
        std::vector<std::uint8_t> bytes(size);
        // The bytes run 7, 38, 69 and so on, so neighbours differ and a swap or a shift would
        // change the hash.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        auto file = dir / ("in-" + std::to_string(size));
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before b3sum reads it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        EXPECT_EQ(support::codec::hex(support::blake3(bytes)), b3sum_of(file)) << size;
    }
}

TEST(Blake3, IncrementalEqualsOneShot) {
    support::Blake3 h;
    h.update(std::string_view("hello "));
    h.update(std::string_view("world"));
    EXPECT_EQ(h.finish(), support::blake3(std::string_view("hello world")));
}
