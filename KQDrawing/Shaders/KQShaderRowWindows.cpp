#include "KQDrawing/Shaders/KQShaderRowWindows.h"

#include "KQDrawing/Shaders/KQShaderAllocation.h"

#include <array>
#include <cstring>

// Compiled as the narrow files are: whatever this file instantiates (vectors, arrays) may be the copy
// that every caller in the library is handed.
void KQShaderRowWindowsMake(const int32_t* base, const int16_t* weights, const int32_t* nearFirst,
                            const int32_t* nearLast, size_t pixels, KQShaderRowWindows& windows) {
    using Windows = KQShaderRowWindows;
    constexpr size_t kPatternBytes = 64 * Windows::kVectors;
    // What places eight pixels' texels around the first one's base: the other seven bases, then every
    // pixel's first and last near texel, all relative to it.
    constexpr size_t kKey = 7 + 8 + 8;
    windows.group.clear();
    windows.patterns.clear();
    windows.keys.clear();
    windows.pixels = 0;
    KQShaderResize(windows.steps, 32 * ((pixels + 3) & ~size_t{3}));
    for (size_t p = 0; p < pixels; ++p) {
        for (size_t j = 0; j < 4; ++j) {
            int16_t* step = windows.steps.data() + 32 * (p & ~size_t{3}) + 32 * j + 8 * (p & 3);
            for (size_t ch = 0; ch < 4; ++ch) {
                step[2 * ch] = weights[8 * p + 2 * j];
                step[2 * ch + 1] = weights[8 * p + 2 * j + 1];
            }
        }
    }
    KQShaderAssign(windows.group, pixels, Windows::kNone);
    // Open addressing over the patterns' keys; twice as many slots as patterns can be.
    std::array<uint16_t, 2 * Windows::kMostPatterns> slots;
    slots.fill(Windows::kNone);
    for (size_t p = 0; p + 8 <= pixels; ++p) {
        uint8_t key[kKey];
        bool fits = true;
        for (size_t i = 0; i < 8 && fits; ++i) {
            const int32_t d = base[p + i] - base[p];
            const int32_t f = nearFirst[p + i] - base[p];
            const int32_t l = nearLast[p + i] - base[p];
            // Each pixel's eight taps and its one or two near texels inside the window.
            fits =
                d >= 0 && d + 8 <= Windows::kTexels && f >= 0 && l < Windows::kTexels && f <= l && l - f <= 1;
            if (i > 0) {
                key[i - 1] = static_cast<uint8_t>(d);
            }
            key[7 + i] = static_cast<uint8_t>(f);
            key[15 + i] = static_cast<uint8_t>(l);
        }
        if (!fits) {
            continue;
        }
        uint32_t hash = 2166136261u;
        for (uint8_t k : key) {
            hash = (hash ^ k) * 16777619u;
        }
        size_t slot = hash % slots.size();
        while (slots[slot] != Windows::kNone &&
               std::memcmp(windows.keys.data() + kKey * slots[slot], key, kKey) != 0) {
            slot = (slot + 1) % slots.size();
        }
        if (slots[slot] == Windows::kNone) {
            const size_t n = windows.keys.size() / kKey;
            if (n == Windows::kMostPatterns) {
                continue;
            }
            KQShaderResize(windows.keys, kKey * (n + 1));
            std::memcpy(windows.keys.data() + kKey * n, key, kKey);
            KQShaderResize(windows.patterns, kPatternBytes * (n + 1));
            uint8_t* pattern = windows.patterns.data() + kPatternBytes * n;
            std::memset(pattern, 0, kPatternBytes);
            auto offset = [&](size_t i) {
                return i == 0 ? 0 : int32_t{key[i - 1]};
            };
            // Vectors 0-3: taps 2j and 2j + 1 of pixels 0-3, one a quarter, channel by channel; 4-7 the
            // same of pixels 4-7. Byte 4 ch of quarter q is the first tap's channel, byte 4 ch + 2 the
            // second's; the odd bytes are masked to zero.
            for (size_t s = 0; s < 2; ++s) {
                for (size_t j = 0; j < 4; ++j) {
                    uint8_t* v = pattern + 64 * (4 * s + j);
                    for (size_t q = 0; q < 4; ++q) {
                        const int32_t d = offset(4 * s + q);
                        for (size_t ch = 0; ch < 4; ++ch) {
                            v[16 * q + 4 * ch] =
                                static_cast<uint8_t>(4 * (d + 2 * static_cast<int32_t>(j)) + ch);
                            v[16 * q + 4 * ch + 2] =
                                static_cast<uint8_t>(4 * (d + 2 * static_cast<int32_t>(j) + 1) + ch);
                        }
                    }
                }
            }
            // Vectors 8 and 9: the first and last near texels of the eight pixels, in their order.
            for (size_t i = 0; i < 8; ++i) {
                for (size_t ch = 0; ch < 4; ++ch) {
                    pattern[64 * 8 + 4 * i + ch] = static_cast<uint8_t>(4 * key[7 + i] + ch);
                    pattern[64 * 9 + 4 * i + ch] = static_cast<uint8_t>(4 * key[15 + i] + ch);
                }
            }
            slots[slot] = static_cast<uint16_t>(n);
        }
        windows.group[p] = slots[slot];
    }
    windows.pixels = pixels;
}
