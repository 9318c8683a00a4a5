#pragma once

#include <utility>
#include <vector>

namespace mavu {

// Which rows of a picture changed since the one before it: spans [first, last) in any order, or
// everything, which is also what a picture of unknown history gets.
struct ChangedRows {
    bool everything = true;
    std::vector<std::pair<int, int>> spans;

    static ChangedRows none() { return {false, {}}; }

    // What changed in either of two steps.
    void add(const ChangedRows& other) {
        everything = everything || other.everything;
        if (everything) {
            spans.clear();
            return;
        }
        spans.insert(spans.end(), other.spans.begin(), other.spans.end());
    }
};

} // namespace mavu
