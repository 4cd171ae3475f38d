#pragma once
// The screen image the benchmarks draw: one of the committed screenshots (bench/screen-WxH.png, made
// by bench/make-screen-image.py) as a host's pixel buffer, 4-byte BGRA pixels with rows packed.
//
// A plain value; each benchmark loads its own copy on the thread that runs it.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct KQBenchScreen {
    NSUInteger width = 0;
    NSUInteger height = 0;
    NSUInteger bytesPerRow = 0;
    std::vector<std::uint8_t> bgra;

    // The screenshot of that size, or nothing when it is missing or does not decode to that size.
    static std::optional<KQBenchScreen> load(NSUInteger width, NSUInteger height);
    // Where the screenshot of that size is kept.
    static std::string path(NSUInteger width, NSUInteger height);
};
