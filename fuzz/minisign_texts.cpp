// The minisign texts an update brings: the signature file beside each package, read with the configured key's
// file. Input: a public key file's Base64, a newline, a signature file's Base64, a newline, then the signed bytes.
// A key or signature taken must give a key id of 1 to 16 digits, and checking never crashes whatever it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "framework/minisign.hpp"

namespace minisign = framework::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto first = input.find('\n');
    auto key_text = input.substr(0, first);
    auto rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    auto second = rest.find('\n');
    auto signature_text = rest.substr(0, second);
    auto signed_bytes = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    auto key = minisign::read_public_key(key_text);
    auto id_fits = [](const minisign::KeyId& id) {
        auto size = minisign::key_id_text(id).size();
        return size >= 1 && size <= 16;
    };
    if (key && !id_fits(key->id)) std::abort();
    auto signature = minisign::read_signature(signature_text);
    if (!signature) return 0;
    if (!id_fits(signature->id)) std::abort();
    (void)minisign::signed_version(signature->trusted_comment);
    if (key) {
        std::span bytes(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size());
        minisign::Verifier verifier(*key, *signature);
        verifier.add(bytes);
        (void)verifier.finish(bytes);
    }
    return 0;
}
