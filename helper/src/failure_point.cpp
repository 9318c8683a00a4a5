/*
 * Throws once, on a thread's 30th call, when the environment variable MAVU_CAPTURE_TEST_FAIL names
 * that thread; otherwise it returns at once.
 */
#include "failure_point.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mavu {

void failure_point(std::string_view thread) {
    const char* asked = std::getenv("MAVU_CAPTURE_TEST_FAIL");
    if (asked == nullptr || thread != asked) {
        return;
    }
    // Each named thread counts its own turns.
    thread_local int turns = 0;
    // The count keeps rising past 30, so each thread throws only on that one turn.
    if (++turns == 30) {
        throw std::runtime_error("the " + std::string(thread) + " thread failed on request");
    }
}

} // namespace mavu
