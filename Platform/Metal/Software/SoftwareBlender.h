#pragma once
// Writes a fragment function's colours into a target row as a pipeline's colour attachment says:
// straight, or blended with what the row holds, then in the target's own byte order.
//
// Blending works on unsigned normalised bytes exactly: a byte b stands for b / 255, and
// src * srcFactor op dst * dstFactor is computed on whole numbers and rounded to the nearest byte
// once, so every machine gives the same result. Made per draw; immutable, so all workers share one.

#include "Platform/Metal/MTLRenderPipelineDescriptor.h"

#include <cstddef>
#include <cstdint>

class SoftwareBlender {
public:
    SoftwareBlender(const MTLRenderPipelineColorAttachmentDescriptor& attachment, NSUInteger targetFormat);

    // Blends (or copies) count colours, each R, G, B, A, into count pixels of the target.
    void store(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count) const;

    // True when store writes the colours as they are, only in the target's byte order: a function that
    // writes the target itself then gives the same bytes.
    bool storesStraight() const { return !blending_; }

    // The clear colour as one pixel in the target's byte order: each channel clamped to 0..1 and
    // rounded to the nearest byte; NaN counts as 0.
    static std::uint32_t clearPixel(const MTLClearColor& color, NSUInteger targetFormat);

private:
    void blend(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count) const;
    // Source-over (source alpha and one minus it, added), the overlays' blend, without the general
    // path's per-channel choices; the same bytes.
    void blendSourceOver(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count) const;

    bool swapRedBlue_;
    bool blending_;
    bool sourceOver_;
    std::uint8_t rgbOperation_;
    std::uint8_t alphaOperation_;
    std::uint8_t sourceRGB_;
    std::uint8_t sourceAlpha_;
    std::uint8_t destinationRGB_;
    std::uint8_t destinationAlpha_;
};
