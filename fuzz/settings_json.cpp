// A settings value as stored text, read through every typed reader. JSON that parses must dump to text that
// parses to the same value, and a value a reader accepts must be written back to JSON that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace json = support::json;

namespace {

template <class T>
void round_trip(const json::Json& value) {
    auto read = json::Codec<T>::decode(value);
    if (!read) return;
    auto reparsed = json::parse(json::dump(json::Codec<T>::encode(*read)));
    if (!reparsed) std::abort();
    auto again = json::Codec<T>::decode(*reparsed);
    if (!again || *again != *read) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto unique = json::parse_unique(text);
    auto parsed = json::parse(text);
    if (unique && !parsed) std::abort();  // the stricter reader never takes what the plain one refuses
    if (!parsed) return 0;
    auto reparsed = json::parse(json::dump(*parsed));
    if (!reparsed || *reparsed != *parsed) std::abort();

    round_trip<bool>(*parsed);
    round_trip<std::int64_t>(*parsed);
    round_trip<std::uint64_t>(*parsed);
    round_trip<std::uint32_t>(*parsed);
    round_trip<std::uint16_t>(*parsed);
    round_trip<std::string>(*parsed);
    round_trip<std::map<std::string, std::string>>(*parsed);
    (void)json::read_f64(*parsed);
    return 0;
}
