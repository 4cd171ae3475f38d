#pragma once
// The xcb side of NSWindowX11Backend: one connection to an X display, the top-level window made
// on it, and the pixel buffer the window is drawn from, in a shared-memory segment when the display
// takes one and in ordinary memory otherwise.
//
// Owned by its backend. xcb connections are thread-safe; the buffer is not, and the backend guards
// it with its own lock.

#include "Platform/AppKit/NSWindowImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

class NSWindowX11Connection {
public:
    // Null when the display cannot be opened or does not take 32-bit BGRX pixels.
    static std::unique_ptr<NSWindowX11Connection> open(const std::string& displayName,
                                                       bool allowSharedMemory);
    ~NSWindowX11Connection();
    NSWindowX11Connection(const NSWindowX11Connection&) = delete;
    NSWindowX11Connection& operator=(const NSWindowX11Connection&) = delete;

    xcb_connection_t* xcb() const { return connection_; }
    int fileDescriptor() const;
    bool hasFailed() const;
    // What failed, in plain words ("the X display closed" when the server went away); empty while
    // the connection works. Every xcb connection error comes out here.
    std::string failure() const;
    void flush() const;

    // The root window's RESOURCE_MANAGER text, empty when it has none.
    std::string resourceDatabase() const;
    // Asks the display to report changes of the root window's properties, among them the resources.
    void watchResources() const;
    uint32_t root() const { return root_; }

    void createWindow(uint32_t width, uint32_t height, const std::string& title);
    void mapWindow() const;
    void resizeWindow(uint32_t width, uint32_t height) const;
    uint32_t window() const { return window_; }
    uint32_t deleteWindowAtom() const { return deleteWindowAtom_; }
    uint32_t protocolsAtom() const { return protocolsAtom_; }

    // A buffer of width x height BGRA pixels, rows packed; its earlier contents are gone. Null for
    // an empty size, and when the memory cannot be had (no buffer until the next resize).
    uint8_t* resizeBuffer(uint32_t width, uint32_t height);
    uint8_t* buffer() { return buffer_; }
    // Sends a rectangle of the buffer to the same place in the window, and waits until the display
    // has read it, so that the buffer may be written again at once. False when the pixels of a
    // plain request could not be had, so that some of the rectangle did not reach the display.
    bool put(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    bool usesSharedMemory() const { return sharedMemory_; }
    // Reads the window's pixels back from the display; empty when the display sends none back or
    // the memory for them cannot be had.
    NSWindowImage grab(uint32_t width, uint32_t height) const;

    // The keysym of a key at the shift level the modifiers pick, 0 when the mapping has none.
    uint32_t keysym(uint32_t keycode, uint32_t modifiers) const;

private:
    NSWindowX11Connection() = default;
    void freeBuffer();
    void sync() const;

    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
    uint32_t visual_ = 0;
    uint8_t depth_ = 0;
    uint32_t window_ = 0;
    uint32_t gc_ = 0;
    uint32_t deleteWindowAtom_ = 0;
    uint32_t protocolsAtom_ = 0;
    size_t maximumRequestBytes_ = 0;

    bool sharedMemoryAvailable_ = false;
    bool sharedMemory_ = false;
    uint32_t segment_ = 0;
    int segmentID_ = -1;
    uint8_t* buffer_ = nullptr;
    std::vector<uint8_t> heapBuffer_;
    uint32_t bufferWidth_ = 0;
    uint32_t bufferHeight_ = 0;

    uint8_t firstKeycode_ = 0;
    uint8_t keysymsPerKeycode_ = 0;
    std::vector<uint32_t> keysyms_;
};
