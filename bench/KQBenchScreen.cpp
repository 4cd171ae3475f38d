/*
 * Finds a screenshot by its size, decodes it and repacks it as opaque BGRA. A file that is absent,
 * does not decode or differs from the requested size or sample layout gives nullopt, so a caller
 * never gets a partly filled screen.
 */
#include "bench/KQBenchScreen.h"

#include "Platform/AppKit/NSImage.h"
#include "Platform/Foundation/NSData.h"

#include <fstream>
#include <iterator>

std::string KQBenchScreen::path(NSUInteger width, NSUInteger height) {
    return std::string(KQ_BENCH_DATA_DIR) + "/screen-" + std::to_string(width) + "x" +
           std::to_string(height) + ".png";
}

std::optional<KQBenchScreen> KQBenchScreen::load(NSUInteger width, NSUInteger height) {
    std::ifstream file(path(width, height), std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto image = NSImage::create(std::make_shared<NSData>(std::move(bytes)));
    if (!image || image->representations().empty()) {
        return std::nullopt;
    }
    const auto& rep = image->representations().front();
    // The copy loop below relies on these checks: it reads one byte per sample and touches in[0]
    // to in[2], so it needs 8-bit samples and at least three of them.
    if (rep->pixelsWide() != static_cast<NSInteger>(width) ||
        rep->pixelsHigh() != static_cast<NSInteger>(height) || rep->bitsPerSample() != 8 ||
        rep->samplesPerPixel() < 3) {
        return std::nullopt;
    }
    KQBenchScreen screen;
    screen.width = width;
    screen.height = height;
    screen.bytesPerRow = width * 4;
    screen.bgra.resize(screen.bytesPerRow * height);
    const auto samples = static_cast<NSUInteger>(rep->samplesPerPixel());
    for (NSUInteger y = 0; y < height; ++y) {
        // The decoded rows may be padded, so input rows advance by the image's own stride and
        // output rows by width * 4, which is 7680 bytes at width 1920.
        const std::uint8_t* in = rep->bitmapData() + y * static_cast<NSUInteger>(rep->bytesPerRow());
        std::uint8_t* out = screen.bgra.data() + y * screen.bytesPerRow;
        for (NSUInteger x = 0; x < width; ++x, in += samples, out += 4) {
            // A screen is opaque: whatever alpha the file holds, the host's buffer has none.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 0xFF;
        }
    }
    return screen;
}
