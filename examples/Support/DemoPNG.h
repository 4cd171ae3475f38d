#pragma once
// Reading and writing PNG files through libpng, with failures in plain words for a person at a
// terminal. A file is read as a stream (a FIFO will do), its header first: a size beyond the
// reader's limit is refused before any pixel memory is taken, so refusing costs no more than the
// header whatever size it declares. Writes go through DemoOutputFile ("-" is standard output; a
// regular file is replaced only once it is written whole). Stateless; any thread.

#include "examples/Support/DemoImage.h"

#include <cstdint>
#include <functional>
#include <string>

enum class DemoPixelOrder { BGRA, RGBA };

// The largest image a read takes: maxSide pixels on either side, so at most maxSide² × 4 bytes of
// pixels. `holder` says in words whose limit it is, for the refusal. `check`, when set, sees the
// header's size before any pixel memory is taken and answers why not in words, or nothing.
struct DemoPNGLimit {
    uint64_t maxSide = 16384;
    std::string holder = "the example tools read";
    std::function<std::string(uint64_t width, uint64_t height)> check;
};

class DemoPNG {
public:
    // Decodes any PNG (grey, palette, 16-bit, with or without alpha) into 8-bit pixels of the given
    // order with straight alpha. Samples are taken as sRGB-encoded unless a gAMA chunk says
    // otherwise, 16-bit ones too, as image viewers read them. On failure answers false, leaves the
    // image alone and sets error; running out of memory is such a failure.
    static bool read(const std::string& path, DemoImage& image, std::string& error,
                     DemoPixelOrder order = DemoPixelOrder::BGRA, const DemoPNGLimit& limit = {});
    static bool write(const std::string& path, const DemoImage& image, std::string& error,
                      DemoPixelOrder order = DemoPixelOrder::BGRA);
    // Writes width × height pixels whose rows lie bytesPerRow apart, without copying them.
    static bool write(const std::string& path, const uint8_t* pixels, uint64_t width, uint64_t height,
                      uint64_t bytesPerRow, std::string& error, DemoPixelOrder order = DemoPixelOrder::BGRA);
};
