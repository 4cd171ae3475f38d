#pragma once
// Reading and writing PNG files through libpng, with failures in plain words for a person at a
// terminal. A write goes to a temporary file beside the target and is renamed into place, so a
// failed write leaves no file behind. Stateless; any thread.

#include "examples/Support/DemoImage.h"

#include <string>

enum class DemoPixelOrder { BGRA, RGBA };

class DemoPNG {
public:
    // Decodes any PNG (grey, palette, 16-bit, with or without alpha) into 8-bit pixels of the given
    // order with straight alpha. On failure answers false, leaves the image alone and sets error.
    static bool read(const std::string& path, DemoImage& image, std::string& error,
                     DemoPixelOrder order = DemoPixelOrder::BGRA);
    static bool write(const std::string& path, const DemoImage& image, std::string& error,
                      DemoPixelOrder order = DemoPixelOrder::BGRA);
};
