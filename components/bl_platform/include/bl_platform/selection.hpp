#pragma once
// The program's own X11 selection client. Ownership is held by a thread with a connection of its own, which serves
// every requestor (incrementally for large values) until another client takes the selection; reading asks the
// current owner on a second connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bl_platform/error.hpp"

namespace bl_platform::selection {

enum class Which { Primary, Clipboard };

using Bytes = std::vector<std::uint8_t>;

// A value offered, or fetched, under one target.
struct Offer {
    std::string target;
    Bytes bytes;
    // The property type the value is sent under, when it is not the target itself (TEXT comes as STRING, say).
    std::string type{};
    // A value that takes long to make (a picture in another format): made on a thread of its own when a requestor
    // first asks for it, and that request answered once it is made; `bytes` is not used then. A failure refuses.
    std::function<Result<Bytes>()> make{};
};

// Values longer than this are sent in chunks of at most this size.
inline constexpr std::size_t incr_threshold = 256 * 1024;
// How long an owner, or a requestor in an incremental transfer, may keep us waiting.
inline constexpr std::chrono::seconds answer_timeout{2};

class Requestor;

// Whether the window is the one through which this process holds a selection: what is there is what it put there.
bool is_own_window(std::uint32_t window);

class Clipboard {
public:
    // Connects to DISPLAY twice and starts the serving thread.
    static Result<std::unique_ptr<Clipboard>> open();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;
    ~Clipboard();

    // Takes the selection with these values; returns as soon as it is held, without waiting for anyone to read.
    Result<void> set(Which which, std::vector<Offer> offers);

    // The owner's value under the first of `wanted` that it offers; nothing when the selection has no owner, the
    // owner offers none of them or refuses. Larger values than `max_bytes` are an error.
    Result<std::optional<Offer>> fetch(Which which, std::span<const std::string_view> wanted, std::size_t max_bytes);

private:
    class Owner;
    Clipboard(std::unique_ptr<Owner> owner, std::unique_ptr<Requestor> reader);

    std::unique_ptr<Owner> owner_;
    std::mutex reader_mutex_;
    std::unique_ptr<Requestor> reader_;
};

}  // namespace bl_platform::selection
