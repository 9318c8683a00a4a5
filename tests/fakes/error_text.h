// Matching an error text against a table's expectation.
#pragma once

#include <gtest/gtest.h>
#include <string>

// Exact, or only the start when the expectation ends with "*" (for texts that carry a
// library's own wording after a fixed prefix).
inline ::testing::AssertionResult error_matches(const std::string& actual,
                                                const std::string& expected) {
    bool ok = expected.ends_with('*') ? actual.starts_with(expected.substr(0, expected.size() - 1))
                                      : actual == expected;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "error \"" << actual << "\" does not match \"" << expected << "\"";
}
