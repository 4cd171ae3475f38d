#pragma once
// Reference images of the library's own output, kept under tests/data as PAM files (a short text header,
// then the pixels' bytes as they are): crops of the bench's screen image for the tests to draw, and the
// comparison of a drawing with its committed reference, byte for byte.
//
// KQ_REGENERATE_REFERENCE_IMAGES=1 in the environment makes the comparison rewrite the reference from
// what was drawn instead; look at the new images before committing them.

#include "Platform/AppKit/NSBitmapImageRep.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Foundation/NSData.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

// Pixels of 4 bytes, rows packed, in whatever byte order the test keeps.
struct KQReferencePixels {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> bytes;
};

inline bool KQRegeneratingReferenceImages() {
    const char* value = std::getenv("KQ_REGENERATE_REFERENCE_IMAGES");
    return value && *value && std::string(value) != "0";
}

inline bool KQReadPam(const std::string& path, KQReferencePixels& pixels) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic;
    std::size_t depth = 0;
    std::size_t maxval = 0;
    for (std::string key; in >> key && key != "ENDHDR";) {
        if (key == "WIDTH") {
            in >> pixels.width;
        } else if (key == "HEIGHT") {
            in >> pixels.height;
        } else if (key == "DEPTH") {
            in >> depth;
        } else if (key == "MAXVAL") {
            in >> maxval;
        } else {
            in.ignore(256, '\n');
        }
    }
    in.get();
    if (magic != "P7" || depth != 4 || maxval != 255 || pixels.width * pixels.height == 0) {
        return false;
    }
    pixels.bytes.resize(pixels.width * pixels.height * 4);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(pixels.bytes.data()),
                                     static_cast<std::streamsize>(pixels.bytes.size())));
}

inline void KQWritePam(const std::string& path, const KQReferencePixels& pixels) {
    std::ofstream out(path, std::ios::binary);
    out << "P7\nWIDTH " << pixels.width << "\nHEIGHT " << pixels.height
        << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    out.write(reinterpret_cast<const char*>(pixels.bytes.data()),
              static_cast<std::streamsize>(pixels.bytes.size()));
}

// Succeeds when the drawing equals the reference file byte for byte; otherwise says how many pixels
// differ, by how much at most, and writes the drawing to actualPath to look at. Regenerating, it writes
// the reference and succeeds.
inline ::testing::AssertionResult KQMatchesReference(const KQReferencePixels& drawn, const std::string& path,
                                                     const std::string& actualPath) {
    if (KQRegeneratingReferenceImages()) {
        KQWritePam(path, drawn);
        return ::testing::AssertionSuccess() << "rewrote " << path;
    }
    KQReferencePixels expected;
    if (!KQReadPam(path, expected)) {
        return ::testing::AssertionFailure()
               << "no reference image at " << path << " (KQ_REGENERATE_REFERENCE_IMAGES=1 writes it)";
    }
    if (expected.width != drawn.width || expected.height != drawn.height) {
        return ::testing::AssertionFailure() << path << " is " << expected.width << " x " << expected.height
                                             << ", the drawing " << drawn.width << " x " << drawn.height;
    }
    std::size_t different = 0;
    int largest = 0;
    for (std::size_t i = 0; i < drawn.bytes.size(); i += 4) {
        bool differs = false;
        for (std::size_t c = 0; c < 4; ++c) {
            const int d = std::abs(int(drawn.bytes[i + c]) - int(expected.bytes[i + c]));
            differs = differs || d != 0;
            largest = std::max(largest, d);
        }
        different += differs ? 1 : 0;
    }
    if (different == 0) {
        return ::testing::AssertionSuccess();
    }
    KQWritePam(actualPath, drawn);
    return ::testing::AssertionFailure()
           << different << " of " << drawn.width * drawn.height << " pixels differ from " << path
           << ", by up to " << largest << " levels; this run drew " << actualPath;
}

// A crop of a PNG file as B, G, R, A pixels; empty when the file is missing or the crop is not inside it.
inline KQReferencePixels KQLoadCrop(const std::string& pngPath, std::size_t x0, std::size_t y0,
                                    std::size_t width, std::size_t height) {
    std::ifstream file(pngPath, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto image = NSImage::create(std::make_shared<NSData>(std::move(bytes)));
    if (!image || image->representations().empty()) {
        return {};
    }
    const auto& rep = image->representations().front();
    const auto samples = static_cast<std::size_t>(rep->samplesPerPixel());
    if (rep->bitsPerSample() != 8 || samples < 3 ||
        x0 + width > static_cast<std::size_t>(rep->pixelsWide()) ||
        y0 + height > static_cast<std::size_t>(rep->pixelsHigh())) {
        return {};
    }
    KQReferencePixels crop{width, height, std::vector<std::uint8_t>(width * height * 4)};
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in =
            rep->bitmapData() + (y0 + y) * static_cast<std::size_t>(rep->bytesPerRow()) + x0 * samples;
        for (std::size_t x = 0; x < width; ++x, in += samples) {
            std::uint8_t* out = &crop.bytes[(y * width + x) * 4];
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 0xFF;
        }
    }
    return crop;
}
