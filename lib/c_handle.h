// Owning handles for C resources. `CHandle<T, release>` is a std::unique_ptr that gives the
// resource back through the library's own release function (`g_object_unref`, `XFree`,
// `avcodec_free_context`, ...): once, and never for null.
#pragma once

#include <memory>
#include <type_traits>

template <auto Release> struct ReleaseWith {
    template <class T> void operator()(T* resource) const noexcept {
        if (resource == nullptr) return;
        // Most take the pointer; some take its address and clear it (FFmpeg's *_free(&p)).
        if constexpr (std::is_invocable_v<decltype(Release), T*>)
            Release(resource);
        else
            Release(&resource);
    }
};

template <class T, auto Release> using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;
