#pragma once
// BLAKE3 over the official C implementation (with its SIMD variants), compiled into our build.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace support {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
public:
    Blake3();
    ~Blake3();
    Blake3(const Blake3&) = delete;
    Blake3& operator=(const Blake3&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Blake3Digest finish() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
Blake3Digest blake3(std::string_view bytes);

}  // namespace support
