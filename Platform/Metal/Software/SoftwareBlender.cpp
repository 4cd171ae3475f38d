#include "Platform/Metal/Software/SoftwareBlender.h"

#include "Platform/Metal/Software/SoftwareVector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using SoftwareVector::div255Round;

namespace {

// A blend factor as a byte, for channel c (0..2 colour, 3 alpha) of source s and destination d.
std::uint32_t factorValue(std::uint8_t factor, int c, const std::uint8_t* s, const std::uint8_t* d) {
    switch (factor) {
    case MTLBlendFactorZero:
        return 0;
    case MTLBlendFactorOne:
        return 255;
    case MTLBlendFactorSourceColor:
        return s[c];
    case MTLBlendFactorOneMinusSourceColor:
        return 255u - s[c];
    case MTLBlendFactorSourceAlpha:
        return s[3];
    case MTLBlendFactorOneMinusSourceAlpha:
        return 255u - s[3];
    case MTLBlendFactorDestinationColor:
        return d[c];
    case MTLBlendFactorOneMinusDestinationColor:
        return 255u - d[c];
    case MTLBlendFactorDestinationAlpha:
        return d[3];
    case MTLBlendFactorOneMinusDestinationAlpha:
        return 255u - d[3];
    default: // MTLBlendFactorSourceAlphaSaturated
        return c == 3 ? 255u : std::min<std::uint32_t>(s[3], 255u - d[3]);
    }
}

std::uint8_t combine(std::uint8_t operation, std::uint32_t s, std::uint32_t fs, std::uint32_t d,
                     std::uint32_t fd) {
    switch (operation) {
    case MTLBlendOperationAdd:
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, div255Round(s * fs + d * fd)));
    case MTLBlendOperationSubtract:
        return s * fs > d * fd ? static_cast<std::uint8_t>(div255Round(s * fs - d * fd)) : 0;
    case MTLBlendOperationReverseSubtract:
        return d * fd > s * fs ? static_cast<std::uint8_t>(div255Round(d * fd - s * fs)) : 0;
    case MTLBlendOperationMin:
        return static_cast<std::uint8_t>(std::min(s, d));
    default: // MTLBlendOperationMax
        return static_cast<std::uint8_t>(std::max(s, d));
    }
}

std::uint8_t unormByte(double channel) {
    if (!(channel > 0.0)) {
        return 0;
    }
    return static_cast<std::uint8_t>(std::lround(std::min(channel, 1.0) * 255.0));
}

} // namespace

SoftwareBlender::SoftwareBlender(const MTLRenderPipelineColorAttachmentDescriptor& attachment,
                                 NSUInteger targetFormat)
    : swapRedBlue_(targetFormat == MTLPixelFormatBGRA8Unorm), blending_(attachment.isBlendingEnabled()),
      rgbOperation_(static_cast<std::uint8_t>(attachment.rgbBlendOperation())),
      alphaOperation_(static_cast<std::uint8_t>(attachment.alphaBlendOperation())),
      sourceRGB_(static_cast<std::uint8_t>(attachment.sourceRGBBlendFactor())),
      sourceAlpha_(static_cast<std::uint8_t>(attachment.sourceAlphaBlendFactor())),
      destinationRGB_(static_cast<std::uint8_t>(attachment.destinationRGBBlendFactor())),
      destinationAlpha_(static_cast<std::uint8_t>(attachment.destinationAlphaBlendFactor())) {
    sourceOver_ = rgbOperation_ == MTLBlendOperationAdd && alphaOperation_ == MTLBlendOperationAdd &&
                  sourceRGB_ == MTLBlendFactorSourceAlpha && sourceAlpha_ == MTLBlendFactorSourceAlpha &&
                  destinationRGB_ == MTLBlendFactorOneMinusSourceAlpha &&
                  destinationAlpha_ == MTLBlendFactorOneMinusSourceAlpha;
}

void SoftwareBlender::store(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count) const {
    if (blending_ && sourceOver_) {
        blendSourceOver(target, rgba, count);
    } else if (blending_) {
        blend(target, rgba, count);
    } else if (swapRedBlue_) {
        SoftwareVector::copySwappingRedBlue(target, rgba, count);
    } else {
        std::memcpy(target, rgba, count * 4);
    }
}

void SoftwareBlender::blend(std::uint8_t* target, const std::uint8_t* rgba, std::size_t count) const {
    // Index of red and blue in the target's bytes; green and alpha sit at 1 and 3 in both orders.
    const int red = swapRedBlue_ ? 2 : 0;
    const int blue = swapRedBlue_ ? 0 : 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* t = target + 4 * i;
        const std::uint8_t* s = rgba + 4 * i;
        const std::uint8_t d[4] = {t[red], t[1], t[blue], t[3]};
        std::uint8_t out[4];
        for (int c = 0; c < 3; ++c) {
            out[c] = combine(rgbOperation_, s[c], factorValue(sourceRGB_, c, s, d), d[c],
                             factorValue(destinationRGB_, c, s, d));
        }
        out[3] = combine(alphaOperation_, s[3], factorValue(sourceAlpha_, 3, s, d), d[3],
                         factorValue(destinationAlpha_, 3, s, d));
        t[red] = out[0];
        t[1] = out[1];
        t[blue] = out[2];
        t[3] = out[3];
    }
}

void SoftwareBlender::blendSourceOver(std::uint8_t* target, const std::uint8_t* rgba,
                                      std::size_t count) const {
    const int red = swapRedBlue_ ? 2 : 0;
    const int blue = swapRedBlue_ ? 0 : 2;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* t = target + 4 * i;
        const std::uint8_t* s = rgba + 4 * i;
        const std::uint32_t a = s[3];
        // Most of an overlay is clear or opaque: s * 0 + d * 255 rounds back to d, and s * 255 + d * 0
        // to s, for every channel alpha included.
        if (a == 0) {
            continue;
        }
        if (a == 255) {
            t[red] = s[0];
            t[1] = s[1];
            t[blue] = s[2];
            t[3] = 255;
            continue;
        }
        const std::uint32_t inverse = 255u - a;
        // At most 255 * a + 255 * (255 - a) = 255 * 255, so no clamp is needed.
        const auto over = [&](std::uint32_t source, std::uint32_t destination) {
            return static_cast<std::uint8_t>(div255Round(source * a + destination * inverse));
        };
        const std::uint8_t r = over(s[0], t[red]);
        const std::uint8_t g = over(s[1], t[1]);
        const std::uint8_t b = over(s[2], t[blue]);
        const std::uint8_t alpha = over(a, t[3]);
        t[red] = r;
        t[1] = g;
        t[blue] = b;
        t[3] = alpha;
    }
}

std::uint32_t SoftwareBlender::clearPixel(const MTLClearColor& color, NSUInteger targetFormat) {
    std::uint8_t bytes[4] = {unormByte(color.red), unormByte(color.green), unormByte(color.blue),
                             unormByte(color.alpha)};
    if (targetFormat == MTLPixelFormatBGRA8Unorm) {
        std::swap(bytes[0], bytes[2]);
    }
    std::uint32_t pixel;
    std::memcpy(&pixel, bytes, 4);
    return pixel;
}
