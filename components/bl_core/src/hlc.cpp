/*
 * A hybrid logical clock and its text form. Clock keeps the last wall time and counter under a
 * mutex; now() and observe() both advance that pair, so stamps keep their order when the time
 * source stalls or steps back.
 */
#include "bl_core/hlc.hpp"

#include <charconv>

#include <fmt/format.h>

namespace bl_core::hlc {

namespace {

// One or more digits, optionally after one "+"; nothing else.
template <class T>
bool parse_unsigned(std::string_view s, T& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // A number too large for T fails here.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

// Zero padding makes text sort like the numbers while they fit 13 and 6 digits.
std::string Hlc::text() const { return fmt::format("{:013}-{:06}-{}", wall, counter, node); }

Result<Hlc> Hlc::parse(std::string_view text) {
    auto fail = [&] { return std::unexpected(Error::invalid_hlc(std::string(text))); };
    auto first = text.find('-');
    if (first == std::string_view::npos) return fail();
    auto second = text.find('-', first + 1);
    if (second == std::string_view::npos) return fail();
    Hlc h;
    if (!parse_unsigned(text.substr(0, first), h.wall)) return fail();
    if (!parse_unsigned(text.substr(first + 1, second - first - 1), h.counter)) return fail();
    // Just the first two hyphens separate, so a node may contain more.
    h.node = std::string(text.substr(second + 1));
    if (h.node.empty()) return fail();
    return h;
}

Hlc Clock::now() {
    const auto pt = static_cast<std::uint64_t>(time_source_());
    std::lock_guard lock(mutex_);
    if (pt > last_wall_) {
        last_wall_ = pt;
        last_counter_ = 0;
    } else {
        last_counter_ += 1;
    }
    return Hlc{last_wall_, last_counter_, node_};
}

void Clock::observe(const Hlc& remote) {
    const auto pt = static_cast<std::uint64_t>(time_source_());
    std::lock_guard lock(mutex_);
    const std::uint64_t l = last_wall_;
    const std::uint32_t c = last_counter_;
    const std::uint64_t m = std::max(pt, l);
    const std::uint64_t w = std::max(m, remote.wall);
    std::uint32_t counter;
    // With last 100/3 and local time 90, remote 95/7 gives 100/4, remote 100/7 gives 100/8 and
    // remote 120/7 gives 120/8. Local time 130 would beat them all and restart at 0.
    if (w == l) counter = remote.wall < m ? c + 1 : std::max(c, remote.counter) + 1;
    else counter = remote.wall < m ? 0 : remote.counter + 1;
    last_wall_ = w;
    last_counter_ = counter;
}

}  // namespace bl_core::hlc
