/*
 * Queues input under one lock and hands it over in a single swap.
 */
#include "examples/kqdrawing-vnc/VncInputQueue.h"

void VncInputQueue::pushPointer(int x, int y, uint32_t buttons) {
    std::lock_guard lock(mutex_);
    // Only the newest entry is overwritten, which keeps keys and button changes in order: moves to
    // 5, 5 and 9, 9 leave one entry at 9, 9.
    if (!queued_.empty() && !queued_.back().key && queued_.back().buttons == buttons) {
        queued_.back().x = x;
        queued_.back().y = y;
        return;
    }
    queued_.push_back(Input{false, x, y, buttons, 0, false});
}

void VncInputQueue::pushKey(uint32_t keysym, bool down) {
    std::lock_guard lock(mutex_);
    queued_.push_back(Input{true, 0, 0, 0, keysym, down});
}

std::vector<VncInputQueue::Input> VncInputQueue::take() {
    std::lock_guard lock(mutex_);
    std::vector<Input> taken;
    taken.swap(queued_);
    return taken;
}
