// The line a second start hands over: whatever decodes must encode to a line that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brimlatch_lib/shell/single_instance.hpp"

using brimlatch_lib::shell::ipc::decode;
using brimlatch_lib::shell::ipc::encode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto first = decode(line);
    if (!first) return 0;
    auto again = decode(encode(*first));
    if (!again || *again != *first) std::abort();
    return 0;
}
