#include "bench/KQBenchHost.h"

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The buffer never changes size while a benchmark runs, so no change is ever announced.
class FixedSizeProcessor final : public KQMetalImageBufferProcessing {
public:
    explicit FixedSizeProcessor(CGSize size) : size_(size) {}
    CGSize size() const override { return size_; }

private:
    CGSize size_;
};

} // namespace

std::unique_ptr<KQBenchHost> KQBenchHost::create(KQBenchScreen screen, CGSize points,
                                                 double backingScaleFactor,
                                                 std::shared_ptr<MTLDevice> device) {
    std::unique_ptr<KQBenchHost> host(new KQBenchHost());
    host->screen_ = std::move(screen);
    host->device_ = device ? std::move(device) : MTLCreateSystemDefaultDevice();
    const NSRect frame = CGRectMake(0, 0, points.width, points.height);
    host->window_ = NSWindow::create(frame, backingScaleFactor);
    host->hosting_ = std::make_shared<KQMetalRendererControllerDelegate>(frame);
    host->window_->setContentView(host->hosting_);
    host->processor_ = std::make_shared<FixedSizeProcessor>(
        CGSizeMake(static_cast<double>(host->screen_.width), static_cast<double>(host->screen_.height)));

    // The controller asks for the system's default device; it gets the one the host keeps.
    MTLSetSystemDefaultDeviceFactoryForTesting([device = host->device_] { return device; });
    KQBenchHost* self = host.get();
    host->rendering_ = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
        host->hosting_, host->processor_,
        [self] { self->rendering_->setNeedsDisplayInRect(self->hosting_->bounds()); }, [] { return true; },
        [] {}, std::make_shared<KQMetalCursorRendererFactory>());
    MTLSetSystemDefaultDeviceFactoryForTesting({});
    return host->rendering_ ? std::move(host) : nullptr;
}

void KQBenchHost::updateWholeFrame() {
    const CGSize size = CGSizeMake(static_cast<double>(screen_.width), static_cast<double>(screen_.height));
    rendering_->updateTextureInFrame(CGRectMake(0, 0, size.width, size.height), screen_.bgra.data(), size,
                                     screen_.bytesPerRow, 32);
}

void KQBenchHost::displayFrame() {
    rendering_->setNeedsDisplayInRect(hosting_->bounds());
    window_->displayIfNeeded();
}

void KQBenchHost::update(CGRect bufferRect) {
    const CGSize size = CGSizeMake(static_cast<double>(screen_.width), static_cast<double>(screen_.height));
    rendering_->updateTextureInFrame(bufferRect, screen_.bgra.data(), size, screen_.bytesPerRow, 32);
}

void KQBenchHost::markBufferRect(CGRect bufferRect) {
    // The hosting view shows the whole buffer; its y grows upward from the buffer's last row.
    const NSRect bounds = hosting_->bounds();
    const double sx = bounds.size.width / static_cast<double>(screen_.width);
    const double sy = bounds.size.height / static_cast<double>(screen_.height);
    rendering_->setNeedsDisplayInRect(CGRectMake(
        bufferRect.origin.x * sx, (static_cast<double>(screen_.height) - CGRectGetMaxY(bufferRect)) * sy,
        bufferRect.size.width * sx, bufferRect.size.height * sy));
}

void KQBenchHost::displayMarked() {
    window_->displayIfNeeded();
}

std::shared_ptr<NSImage> KQBenchHost::cursorImage(int shape) {
    constexpr int kSide = 64;
    std::vector<std::uint8_t> rgba(kSide * kSide * 4, 0);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const double px = x + 0.5;
            const double py = y + 0.5;
            // The signed distance from the pixel's centre to the black body (negative inside) and the
            // width of the white rim around it.
            double distance = 0;
            double rim = 0;
            if (shape == 0) {
                // An arrow: the triangle between the tip (4, 4), (4, 52) and (38, 38).
                const double left = 4 - px;
                const double diagonal = (px - py) / std::sqrt(2.0);
                const double lower = ((px - 4) * 14 + (py - 52) * 34) / std::hypot(14.0, 34.0);
                distance = std::max({left, diagonal, lower}) + 1.0;
                rim = 2.0;
            } else {
                // A text beam: a vertical stroke with serifs.
                const double stem = std::max(std::fabs(px - 32) - 1.5, std::fabs(py - 32) - 24);
                const double top = std::max(std::fabs(px - 32) - 7, std::fabs(py - 8) - 1.5);
                const double bottom = std::max(std::fabs(px - 32) - 7, std::fabs(py - 56) - 1.5);
                distance = std::min({stem, top, bottom});
                rim = 1.0;
            }
            // Each part covers a pixel by how far inside its edge the centre lies: a pixel-wide soft edge.
            const double body = std::clamp(0.5 - distance, 0.0, 1.0);
            const double all = std::clamp(0.5 - (distance - rim), 0.0, 1.0);
            std::uint8_t* p = &rgba[(y * kSide + x) * 4];
            if (all > 0) {
                // Straight alpha: the colour of the covered part alone, white rim over black body.
                const auto grey = static_cast<std::uint8_t>(255 * (all - body) / all + 0.5);
                p[0] = p[1] = p[2] = grey;
                p[3] = static_cast<std::uint8_t>(255 * all + 0.5);
            }
        }
    }
    return NSImage::imageWithRGBAPixels(rgba.data(), kSide, kSide, 0, CGSizeMake(kSide, kSide));
}
