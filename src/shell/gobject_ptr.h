// Owning pointers for the GLib-based C objects the shell holds.
#pragma once

#include <glib-object.h>
#include <memory>

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};

// Owns one reference of a GObject.
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" result).
template <class T> GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Adds a reference of its own.
template <class T> GObjectPtr<T> retain(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr<T>(object);
}

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
// Owns a string allocated by GLib.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e != nullptr) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
