#pragma once

// Where the helper's code is entered from outside C++ (a thread's body, a function that
// PulseAudio, Xlib or FFmpeg calls back), no exception may pass: it would end the process with
// the recording unfinished. Such code runs in guarded(), and what escapes it takes the error
// path of the part it belongs to.
#include "output.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace mavu {

// Runs `body`; what it throws goes to `recover`, with the exception's own words, and what
// `recover` returns is the result. Should `recover` fail too (memory that ran out), a fixed
// line goes to stderr and the result is a value-initialised one.
template <class Body, class Recover>
auto guarded(Body&& body, Recover&& recover) noexcept -> std::invoke_result_t<Body&> {
    using Result = std::invoke_result_t<Body&>;
    try {
        try {
            return body();
        } catch (const std::exception& error) {
            return recover(std::string_view(error.what()));
        } catch (...) {
            return recover(std::string_view("unexpected failure"));
        }
    } catch (...) {
        std::fputs("mavu-capture: a failure could not be dealt with\n", stderr);
        if constexpr (!std::is_void_v<Result>) {
            return Result{};
        }
    }
}

// Runs a recorder's thread body. A failure is reported as a fault, so the recording ends with
// its files finished instead of the process ending.
inline void run_guarded(const FaultHandler& report, const std::function<void()>& body) noexcept {
    guarded(body, [&report](std::string_view what) { report(recorder_fault(what)); });
}

} // namespace mavu
