#include "c_handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<const void*> released;

// Takes any pointer, as g_object_unref and XFree do: a pointer to the pointer would fit too.
void release(void* resource) {
    released.push_back(resource);
}

// FFmpeg's form: the address of the pointer, cleared.
void release_and_clear(int** resource) {
    released.push_back(*resource);
    *resource = nullptr;
}

} // namespace

TEST(CHandle, HandsTheResourceItselfToEitherFormOnceAndNeverNull) {
    int a = 0, b = 0;
    {
        CHandle<int, release> first(&a);
        CHandle<int, release_and_clear> second(&b);
        CHandle<int, release> none;
    }
    EXPECT_THAT(released, testing::ElementsAre(&b, &a));
}
