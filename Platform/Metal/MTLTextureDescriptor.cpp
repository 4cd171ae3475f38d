#include "Platform/Metal/MTLTextureDescriptor.h"

#include <algorithm>
#include <bit>

std::shared_ptr<MTLTextureDescriptor>
MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(NSUInteger pixelFormat, NSUInteger width,
                                                         NSUInteger height, bool mipmapped) {
    auto descriptor = create();
    descriptor->setPixelFormat(pixelFormat);
    descriptor->setWidth(width);
    descriptor->setHeight(height);
    if (mipmapped) {
        // A full chain down to 1 x 1: one level more than the bit length of the longer side, less one.
        descriptor->setMipmapLevelCount(std::bit_width(std::max<NSUInteger>({width, height, 1})));
    }
    return descriptor;
}
