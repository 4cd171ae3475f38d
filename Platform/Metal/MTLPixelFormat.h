#pragma once
// Pixel formats the GPU layer knows. Every format here has 4 bytes per pixel, stored tightly row
// after row; the name gives the byte order in memory.

#include "Platform/Foundation/NSObjCRuntime.h"

enum MTLPixelFormat : NSUInteger {
    MTLPixelFormatInvalid = 0,
    MTLPixelFormatRGBA8Unorm = 70,
    MTLPixelFormatBGRA8Unorm = 80,
};

// True for the formats textures and render targets can have.
constexpr bool MTLPixelFormatIsSupported(NSUInteger format) {
    return format == MTLPixelFormatRGBA8Unorm || format == MTLPixelFormatBGRA8Unorm;
}

// Bytes of one pixel of a supported format, 0 for any other value.
constexpr NSUInteger MTLPixelFormatBytesPerPixel(NSUInteger format) {
    return MTLPixelFormatIsSupported(format) ? 4 : 0;
}
