#pragma once
// A tap table laid out around windows of texels for the separable filter's 512-bit stage along x
// (KQShaderFilterRowValues512 reads it, where the processor also has AVX-512 VBMI). Made and read on the
// thread that draws: the separable filter keeps one per thread.

#include <cstddef>
#include <cstdint>
#include <vector>

// True when the processor and the system run AVX-512F, BW, VNNI and VBMI, whose byte permutes the
// windowed stage along x takes.
bool KQShaderHas512BitBytePermutes();

// True when this library takes the windowed stage along x: the processor has the permutes and they
// were not turned off (KQ_SHADER_DISABLE=vbmi, or a narrower width).
bool KQShaderRowWindowsOn();

// An eight-tap table laid out so that the separable filter's 512-bit stage along x takes eight pixels
// from one load of sixteen texels, each pixel's taps spread out of it by byte permutes (zero-extended
// to 16 bits by their mask), instead of two loads, two shuffles and two word permutes a pair of pixels
// and moves across halves: the texels that neighbouring pixels share are loaded once, and the weights
// come laid out in madd order. Eight pixels whose bases and near texels lie in the same places around
// the first one's base take the same permutes, so each such pattern is stored once (an enlargement
// at 1.5 has three). The sums are the same exact integers added in another order, so the bytes do not
// change. Made once per table filling, by the thread that draws.
//
// The three-pass frame's row filter keeps its own loop: on this processor (AMD family 26) twenty byte
// permutes for sixteen finished pixels measured 20 % slower than its loads, in-lane shuffles and moves
// across halves.
// KQShaderRowWindowsView (KQShaderFixedWide.h) hands its vectors to the 512-bit stage.
struct KQShaderRowWindows {
    static constexpr uint16_t kNone = 0xFFFF; // the eight pixels from here do not fit one window
    static constexpr int32_t kTexels = 16;    // a window: one 512-bit load of texels
    static constexpr size_t kVectors = 10;    // 512-bit indices a pattern: see KQShaderRowWindowsMake
    static constexpr size_t kMostPatterns = 1024;
    std::vector<uint16_t> group;   // per pixel p, the pattern of pixels p .. p + 7, or kNone
    std::vector<uint8_t> patterns; // 64 * kVectors bytes each
    std::vector<uint8_t> keys;     // what each pattern was made from, to find it again
    // The weights as the sums take them four pixels a register: per four pixels from a multiple of
    // four, four steps of 32 values, step j holding each pixel's taps 2j and 2j + 1 four times over
    // (once a channel).
    std::vector<int16_t> steps;
    size_t pixels = 0;
};

// Lays out pixels [0, pixels) of an eight-tap table. Grows its vectors through KQShaderResize, so it
// may throw std::bad_alloc; the caller then holds the windows unusable until it makes them again.
void KQShaderRowWindowsMake(const int32_t* base, const int16_t* weights, const int32_t* nearFirst,
                            const int32_t* nearLast, size_t pixels, KQShaderRowWindows& windows);
