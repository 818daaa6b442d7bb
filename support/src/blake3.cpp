/*
 * Wraps the BLAKE3 library's incremental hasher, kept behind a pointer: update may be called
 * repeatedly, finish reads out the digest, and the one-shot functions run that same sequence once.
 */
#include "support/blake3.hpp"

#include "blake3.h"

namespace support {

struct Blake3::State {
    blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
// Defaulted here because unique_ptr can only delete State where it is complete.
Blake3::~Blake3() = default;

void Blake3::update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}
void Blake3::update(std::string_view bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

Blake3Digest Blake3::finish() const {
    Blake3Digest out;
    // Finalizing leaves the hasher unchanged.
    blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
    return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
    Blake3 h;
    h.update(bytes);
    return h.finish();
}

Blake3Digest blake3(std::string_view bytes) {
    Blake3 h;
    h.update(bytes);
    return h.finish();
}

}  // namespace support
