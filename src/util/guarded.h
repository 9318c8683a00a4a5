// Boundaries no exception may cross: callbacks handed to C libraries (GLib, GTK, WebKit, curl,
// Xlib), whose frames it would unwind through, and the tops of threads, where it would end the
// program with std::terminate. Each such boundary runs its body through catch_at_boundary, which
// turns an escaped exception into the component's own error path; `guarded<body>` is the common
// case, a callback that logs it and answers a fallback.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

// The words of the exception being handled: its what(), or "unknown error" for one of no
// exception class. Only in a handler; the words last as long as the handling.
const char* handled_exception_words() noexcept;

// Logs an escape as an error line that names the boundary: "[Mavu] <where> failed: <words>".
void log_escape(std::string_view where, std::string_view words) noexcept;

// For the `catch (...)` at such a boundary: logs the exception being handled.
void log_escaped_exception(std::string_view where) noexcept;

// Runs `body()` where no exception may pass. Should one leave it, `on_escape(words)` takes its
// place, inside the handler, with the exception's words (a string_view valid only during the
// call), and gives the answer: the component's own error path. What on_escape throws in turn
// passes on, to the boundary's last resort (a log line at the top of a thread).
template <class Body, class OnEscape>
auto catch_at_boundary(Body&& body, OnEscape&& on_escape) noexcept(
    std::is_nothrow_invocable_v<OnEscape&, std::string_view>) -> std::invoke_result_t<Body&> {
    try {
        return body();
    } catch (...) {
        return on_escape(std::string_view(handled_exception_words()));
    }
}

// For a body that answers std::expected<T, std::string>: what it throws becomes its error.
template <class Body> auto error_on_escape(Body&& body) -> std::invoke_result_t<Body&> {
    using Result = std::invoke_result_t<Body&>;
    return catch_at_boundary(
        body, [](std::string_view words) -> Result { return std::unexpected(std::string(words)); });
}

template <auto Body, auto Fallback, class Signature> struct GuardedCallback;

template <auto Body, auto Fallback, class R, class... Args>
struct GuardedCallback<Body, Fallback, R (*)(Args...)> {
    static R call(Args... args) noexcept {
        return catch_at_boundary([&]() -> R { return Body(args...); },
                                 [&](std::string_view words) -> R {
                                     log_escape("a callback", words);
                                     // The fallback is a value, or a function of the callback's
                                     // arguments where the answer needs them (a decision that must
                                     // still be taken).
                                     if constexpr (std::is_invocable_v<decltype(Fallback), Args...>)
                                         return Fallback(args...);
                                     else if constexpr (!std::is_void_v<R>)
                                         return static_cast<R>(Fallback);
                                 });
    }
};

// A callback with the body's signature that runs it and, should anything escape, logs it as an
// error line and answers `fallback`.
template <auto Body, auto Fallback = 0>
inline constexpr auto guarded = &GuardedCallback<Body, Fallback, decltype(+Body)>::call;
