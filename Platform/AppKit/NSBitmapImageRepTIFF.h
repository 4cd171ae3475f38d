#pragma once
// The one TIFF layout that an RGBA bitmap takes, written and read without libtiff: little-endian,
// 8-bit R, G, B, A meshed, uncompressed, in one strip, one image. Cursor images travel through TIFF
// on every change of shape, and opening libtiff costs about twenty times what such a small image's
// bytes do (it builds and sorts its table of tags on every open). Everything else, and any file this
// reader does not recognise whole, goes through libtiff as before; for what it does recognise it
// answers exactly what libtiff's reading would.
//
// Used by NSBitmapImageRep only; stateless apart from the switch for tests, safe from any thread.

#include "Platform/AppKit/NSBitmapImageRep.h"

#include <cstdint>
#include <memory>
#include <vector>

class NSBitmapImageRepTIFF {
public:
    // Appends the TIFF encoding of a lone bitmap of 8-bit R, G, B, A whose resolution is a whole
    // number of dots per inch (or that records none), and answers true; answers false, appending
    // nothing, for any other bitmap.
    static bool encode(const NSBitmapImageRep& rep, std::vector<std::uint8_t>& out);

    // The bitmap of data in this layout; null for any other data, which libtiff then reads.
    static std::shared_ptr<NSBitmapImageRep> decode(const std::uint8_t* bytes, std::uint64_t length);

    // The nominal size a resolution records, as NSBitmapImageRep reads it from any TIFF: 72 dots to
    // the inch are one point; no unit, a missing, zero or non-finite resolution leaves the pixels.
    static CGSize nominalSize(std::uint16_t unit, bool hasResolution, float xResolution, float yResolution,
                              std::uint32_t width, std::uint32_t height);

    // Off, both directions go through libtiff, so tests can compare the two.
    static void setEnabledForTesting(bool enabled);
    static bool enabled();
};
