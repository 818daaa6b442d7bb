/*
 * Each deleter pairs a GLib type with its own release call, which std::unique_ptr makes only for a
 * pointer that is not null.
 */
#pragma once
// Owning handles for the GLib objects the framework keeps.
#include <memory>

#include <glib-object.h>

namespace framework {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Takes over a reference the caller already holds and adds none, so a borrowed object needs
// g_object_ref() first.
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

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

}  // namespace framework
