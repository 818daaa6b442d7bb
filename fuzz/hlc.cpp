// A clock stamp read from another device: whatever parses must write a text that parses to the same stamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bl_core/hlc.hpp"

using bl_core::hlc::Hlc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = Hlc::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) return 0;
    std::string text = first->text();
    auto again = Hlc::parse(text);
    if (!again || *again != *first || again->text() != text) std::abort();
    return 0;
}
