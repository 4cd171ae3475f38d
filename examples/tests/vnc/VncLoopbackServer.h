#pragma once
// A VNC server of ours on libvncserver's server side, for the viewer's tests and benchmark: a
// screen that serves the caller's pixels in the byte order the viewer asks for (B, G, R, unused),
// with no cursor of its own, listening on a port the system has free, on loopback only.
//
// Plain functions; the screen belongs to the caller, on whichever thread runs it.

#include <cstdint>
#include <rfb/rfb.h>

// A screen of `width` x `height` over `pixels`, which outlive it. The caller sets its hooks, then
// listens.
rfbScreenInfoPtr VncLoopbackScreen(int width, int height, uint8_t* pixels);
// Starts the screen listening on a free loopback port; the port, or 0 when none could be had.
int VncListenOnFreeLoopbackPort(rfbScreenInfoPtr screen);
