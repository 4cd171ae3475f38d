// Recycled memory: a block let go of comes back for the next object of its size, on the thread
// that let go of it, and what a thread keeps goes back to the allocator when the thread ends (the
// asan build's leak check sees any block lost).

#include "Platform/Foundation/NSRecycledMemory.h"

#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Small {
    std::array<char, 40> bytes{};
};
struct Large {
    std::array<char, 400> bytes{};
};

TEST(NSRecycledMemory, ABlockLetGoOfComesBackForTheNextObjectOfItsSizeOnly) {
    void* small = NSRecycledMemory::allocate(sizeof(Small));
    NSRecycledMemory::deallocate(small, sizeof(Small));
    void* large = NSRecycledMemory::allocate(sizeof(Large));
    EXPECT_NE(large, small) << "a block of another size was handed out";
    EXPECT_EQ(NSRecycledMemory::allocate(sizeof(Small)), small);
    NSRecycledMemory::deallocate(small, sizeof(Small));
    NSRecycledMemory::deallocate(large, sizeof(Large));

    // Through shared pointers, as the frame's objects are made: the object and its count share a block.
    const void* first = nullptr;
    {
        auto object = std::allocate_shared<Large>(NSRecycledAllocator<Large>());
        first = object.get();
    }
    auto again = std::allocate_shared<Large>(NSRecycledAllocator<Large>());
    EXPECT_EQ(again.get(), first);
}

TEST(NSRecycledMemory, ObjectsLetGoOfOnAnotherThreadAndThatThreadsEndLoseNothing) {
    std::vector<std::shared_ptr<Small>> made;
    for (int i = 0; i < 40; ++i) { // more than a thread keeps of one size
        made.push_back(std::allocate_shared<Small>(NSRecycledAllocator<Small>()));
        made.back()->bytes[0] = static_cast<char>(i);
    }
    std::thread other([&] {
        made.clear();
        // Made again from what this thread was given back, then let go of with the thread.
        for (int i = 0; i < 8; ++i) {
            auto object = std::allocate_shared<Small>(NSRecycledAllocator<Small>());
            object->bytes[1] = 1;
        }
    });
    other.join();
    EXPECT_TRUE(made.empty());
}

} // namespace
