// A page's bridge message as the script engine writes its parts: the command name's JSON text, a newline, and
// the arguments' JSON text. Whatever is taken must be written and read back as the same value, and a name taken
// must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/page_message.hpp"
#include "support/utf8.hpp"

namespace page_message = framework::page_message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    std::string_view name_text = input.substr(0, newline);
    std::string_view args_text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    if (auto name = page_message::read_name(name_text)) {
        if (!support::utf8::valid(*name)) std::abort();
        auto again = page_message::read_name(support::json::Json(*name).dump());
        if (!again || *again != *name) std::abort();
    }
    if (auto args = page_message::read_args(args_text)) {
        auto again = page_message::read_args(args->dump());
        if (!again || *again != *args) std::abort();
    }
    return 0;
}
