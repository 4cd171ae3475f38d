#include "examples/kqdrawing-vnc/VncInputQueue.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string said(const std::vector<VncInputQueue::Input>& inputs) {
    std::string text;
    for (const auto& input : inputs) {
        text += input.key ? "key " + std::to_string(input.keysym) + (input.down ? " down; " : " up; ")
                          : "pointer " + std::to_string(input.x) + "," + std::to_string(input.y) +
                                " buttons " + std::to_string(input.buttons) + "; ";
    }
    return text;
}

// Motion is sent as where the pointer is now, but never across a press, a release or a key, whose
// order and place the server must see as they happened.
TEST(VncInputQueue, MotionReplacesMotionButNeverAButtonChangeOrAKey) {
    VncInputQueue queue;
    queue.pushPointer(1, 1, 0);
    queue.pushPointer(2, 2, 0);
    queue.pushPointer(3, 3, 1);
    queue.pushPointer(4, 4, 1);
    queue.pushKey(65, true);
    queue.pushPointer(5, 5, 1);
    queue.pushKey(65, false);
    EXPECT_EQ("pointer 2,2 buttons 0; pointer 4,4 buttons 1; key 65 down; pointer 5,5 buttons 1; key 65 up; ",
              said(queue.take()));
    EXPECT_EQ("", said(queue.take())) << "what was taken is not sent twice";
}

} // namespace
