#pragma once
// Owners of what xcb hands out: the replies, events and errors it mallocs for the caller to free, and the
// connection. Header-only: whoever includes it links xcb already.
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace support::xcb {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;
using Event = Owned<xcb_generic_event_t>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

}  // namespace support::xcb
