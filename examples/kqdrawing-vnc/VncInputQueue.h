#pragma once
// The user's pointer and key events on their way to the server: queued by whichever thread sees
// them, taken and sent by the protocol thread, which alone speaks to libvncclient.
//
// Owned by the session; every operation may be called from any thread (one lock).

#include <cstdint>
#include <mutex>
#include <vector>

class VncInputQueue {
public:
    struct Input {
        bool key = false;
        int x = 0;
        int y = 0;
        uint32_t buttons = 0;
        uint32_t keysym = 0;
        bool down = false;
    };

    // Motion without a change of buttons replaces motion not sent yet: the server wants where the
    // pointer is, not every place it passed.
    void pushPointer(int x, int y, uint32_t buttons);
    void pushKey(uint32_t keysym, bool down);
    // Everything queued, oldest first; nothing is left queued after.
    std::vector<Input> take();

private:
    std::mutex mutex_;
    std::vector<Input> queued_;
};
