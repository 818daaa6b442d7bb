#pragma once
// Owners of what GLib hands out: an object reference, an error, a variant, bytes and g_malloc'd memory. Each
// holds exactly one reference, taken over from the call that returned it.
#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>

namespace support {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// A variant that came back floating (a new one from g_variant_new) must be sunk with g_variant_ref_sink before
// it is held here; one a call returns, such as a D-Bus reply, is already owned.
struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Takes over the error a GLib call set through its out-parameter and returns its message, or `fallback` when the
// call failed without setting one.
inline std::string take_error_message(GError* raw, std::string_view fallback) {
    GErrorPtr error(raw);
    return error ? std::string(error->message) : std::string(fallback);
}

}  // namespace support
