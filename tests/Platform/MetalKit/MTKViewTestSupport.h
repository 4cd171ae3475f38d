#pragma once
// What the view's tests share: a delegate that records what it is told, a device with one, and
// textures numbered by position to tell every shown pixel's origin.

#include "Platform/AppKit/NSWindowImage.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/MetalKit/MTKView.h"
#include "Platform/MetalKit/MTKViewDelegate.h"

#include <array>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace MTKViewTestSupport {

class TestDelegate : public MTKViewDelegate {
public:
    void mtkView(const std::shared_ptr<MTKView>& view, CGSize size) override {
        std::lock_guard lock(mutex);
        announced.push_back(size);
        sizeWhileAnnounced.push_back(view->drawableSize());
    }
    void drawInMTKView(const std::shared_ptr<MTKView>& view) override {
        {
            std::lock_guard lock(mutex);
            ++draws;
            drawThreads.push_back(std::this_thread::get_id());
        }
        if (onDraw) {
            onDraw(*view);
        }
    }

    std::mutex mutex;
    std::vector<CGSize> announced;
    std::vector<CGSize> sizeWhileAnnounced;
    int draws = 0;
    std::vector<std::thread::id> drawThreads;
    std::function<void(MTKView&)> onDraw;
};

inline bool sameSize(CGSize a, CGSize b) {
    return a.width == b.width && a.height == b.height;
}

struct Fixture {
    std::shared_ptr<MTLDevice> device = MTLCreateSystemDefaultDevice();
    std::shared_ptr<TestDelegate> delegate = std::make_shared<TestDelegate>();
};

// Fills the whole texture with pixels numbered by position: pixel i is (i, 100 + i, 200 - i, 255) in
// the texture's own byte order.
inline void fillNumbered(MTLTexture& texture) {
    std::vector<std::uint8_t> bytes;
    for (NSUInteger i = 0; i < texture.width() * texture.height(); ++i) {
        bytes.insert(bytes.end(), {std::uint8_t(i), std::uint8_t(100 + i), std::uint8_t(200 - i), 255});
    }
    ASSERT_TRUE(texture.replaceRegion(MTLRegionMake2D(0, 0, texture.width(), texture.height()), 0,
                                      bytes.data(), texture.width() * 4));
}

using Pixel = std::array<std::uint8_t, 4>;

inline Pixel pixelOf(const NSWindowImage& image, NSUInteger x, NSUInteger y) {
    const std::uint8_t* p = image.pixelAt(x, y);
    return p ? Pixel{p[0], p[1], p[2], p[3]} : Pixel{};
}

} // namespace MTKViewTestSupport
