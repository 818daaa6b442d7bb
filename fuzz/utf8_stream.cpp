// A child's output as it arrives in pieces: wherever the bytes are cut, the text is the same and valid UTF-8.
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

using support::utf8::Stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

    Stream whole;
    std::string once = whole.feed(bytes);
    once += whole.finish();

    Stream pieces;
    std::string split = pieces.feed(bytes.substr(0, cut));
    split += pieces.feed(bytes.substr(cut));
    split += pieces.finish();

    if (split != once) std::abort();
    // GLib counts a NUL as invalid; the stream passes it through like any other ASCII byte.
    std::replace(once.begin(), once.end(), '\0', ' ');
    if (!g_utf8_validate(once.data(), static_cast<gssize>(once.size()), nullptr)) std::abort();
    return 0;
}
