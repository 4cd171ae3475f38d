#pragma once
// The key and pointer events an on-screen X11 window hands to its host. Plain values.

#include "Platform/AppKit/NSGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"

#include <cstdint>

// Modifier bits as X reports them: Shift 1, Lock 2, Control 4, Mod1 (Alt) 8, ..., Button1 256 ...
using NSWindowX11Modifiers = uint32_t;

struct KQ_EXPORT NSWindowX11KeyEvent {
    bool pressed = true;
    uint32_t keycode = 0;
    // The X keysym of the key with the modifiers' shift level (0x61 'a', 0x41 'A', 0xff1b Escape),
    // 0 when the keyboard mapping has none.
    uint32_t keysym = 0;
    NSWindowX11Modifiers modifiers = 0;
};

struct KQ_EXPORT NSWindowX11PointerEvent {
    enum class Kind { Moved, Pressed, Released, Entered, Exited };
    Kind kind = Kind::Moved;
    // In window points, y growing upward from the bottom-left corner, like the window's own
    // coordinates; it may lie outside the window while a button is held.
    NSPoint location = NSZeroPoint;
    // For Pressed and Released: 1 left, 2 middle, 3 right, 4 and 5 the wheel up and down.
    uint32_t button = 0;
    NSWindowX11Modifiers modifiers = 0;
};
