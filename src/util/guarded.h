// Callbacks handed to C libraries (GLib, GTK, WebKit). An exception must not unwind through
// their C frames: it would end the program with std::terminate. `guarded<body>` is a callback
// with the body's signature that runs it and, should anything escape, logs it as an error line
// and answers `fallback` instead.
#pragma once

#include <string_view>
#include <type_traits>

// For the `catch (...)` at such a boundary (a C callback, the top of a thread): logs the
// exception being handled as an error line that names the boundary.
void log_escaped_exception(std::string_view where) noexcept;

template <auto Body, auto Fallback, class Signature> struct GuardedCallback;

template <auto Body, auto Fallback, class R, class... Args>
struct GuardedCallback<Body, Fallback, R (*)(Args...)> {
    static R call(Args... args) noexcept {
        try {
            return Body(args...);
        } catch (...) {
            log_escaped_exception("a callback");
        }
        // The fallback is a value, or a function of the callback's arguments where the answer
        // needs them (a decision that must still be taken).
        if constexpr (std::is_invocable_v<decltype(Fallback), Args...>)
            return Fallback(args...);
        else if constexpr (!std::is_void_v<R>)
            return static_cast<R>(Fallback);
    }
};

template <auto Body, auto Fallback = 0>
inline constexpr auto guarded = &GuardedCallback<Body, Fallback, decltype(+Body)>::call;
