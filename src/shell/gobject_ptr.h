// Owning pointers for the GLib-based C objects the shell holds.
#pragma once

#include "c_handle.h"

#include <glib-object.h>
#include <string>

// Owns one reference of a GObject.
template <class T> using GObjectPtr = CHandle<T, g_object_unref>;

// Takes over a reference the caller already owns (a "transfer full" result).
template <class T> GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Adds a reference of its own.
template <class T> GObjectPtr<T> retain(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr<T>(object);
}

using GCharPtr = CHandle<gchar, g_free>; // a string allocated by GLib
using GErrorPtr = CHandle<GError, g_error_free>;

// Takes over an error a GLib call set: its message.
inline std::string gerror_text(GError* raw) {
    GErrorPtr error(raw);
    return error ? error->message : "unknown error";
}

using GBytesPtr = CHandle<GBytes, g_bytes_unref>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;
