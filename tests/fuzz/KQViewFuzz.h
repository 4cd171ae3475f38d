#pragma once
// Fuzz driver for the window and view layer under a live controller: window frames and backing
// scale factors, hosting-view frames and bounds, a container between window and hosting view, the
// hosting view moved between windows, taken out and put back, a drawing view or a plain view as the
// hosting view, and NaN, infinite, negative and huge geometry everywhere, interleaved with frame
// updates, cursors, size notices, marks and draws.
//
// After every step the window images must be sound (an image's bytes match its size, within the
// window's limit). The run ends by
// putting every geometry back to a plain 1:1 window; one full update must then show on screen pixel
// for pixel, whatever came before.
//
// One host per run, on the caller's thread; the device is shared by every run.

#include "KQDrawing/KQDrawingView.h"
#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowImage.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/MetalKit/MTKView.h"
#include "fuzz/KQFuzzDevice.h"
#include "fuzz/KQFuzzFindings.h"
#include "fuzz/KQFuzzInput.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class KQViewFuzz {
public:
    static KQFuzzFindings run(const uint8_t* data, size_t size) {
        static const std::shared_ptr<MTLDevice> device = KQFuzzDevice();
        MTLSetSystemDefaultDeviceFactoryForTesting([] { return device; });
        KQFuzzFindings findings;
        {
            KQViewFuzz fuzz(data, size, findings);
            fuzz.runSteps();
            if (findings.empty()) {
                fuzz.expectAPlainWindowShowsTheFrame();
            }
        }
        MTLSetSystemDefaultDeviceFactoryForTesting({});
        return findings;
    }

private:
    class Processor final : public KQMetalImageBufferProcessing {
    public:
        CGSize size() const override { return size_; }
        void setSize(CGSize size) {
            willChangeValueForKey("size");
            size_ = size;
            didChangeValueForKey("size");
        }

    private:
        CGSize size_ = CGSizeMake(16, 12);
    };

    class DrawingView final : public KQDrawingView {
    public:
        DrawingView(NSRect frame, std::shared_ptr<Processor> processor)
            : KQDrawingView(frame), processor_(std::move(processor)) {}
        CGSize imageBufferSize() const override { return processor_->size(); }

    private:
        std::shared_ptr<Processor> processor_;
    };

    KQViewFuzz(const uint8_t* data, size_t size, KQFuzzFindings& findings)
        : input_(data, size), findings_(findings) {
        width_ = input_.range(1, 48);
        height_ = input_.range(1, 48);
        buffer_ = pattern(width_, height_, 1);
        processor_ = std::make_shared<Processor>();
        processor_->setSize(bufferSize());
        const NSRect frame = CGRectMake(0, 0, double(width_), double(height_));
        windows_[0] = NSWindow::create(frame, factor());
        windows_[1] = NSWindow::create(frame, factor());
        container_ = NSView::create(frame);
        windows_[0]->contentView()->addSubview(container_);
        if (input_.flag()) {
            hosting_ = std::make_shared<DrawingView>(frame, processor_);
        } else {
            hosting_ = std::make_shared<KQMetalRendererControllerDelegate>(frame);
        }
        container_->addSubview(hosting_);
        rendering_ = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting_, processor_, [this] { redraw(); }, [] { return true; }, [] {},
            std::make_shared<KQMetalCursorRendererFactory>());
        findings_.expect(rendering_ != nullptr, "no controller to fuzz");
    }

    CGSize bufferSize() const { return CGSizeMake(double(width_), double(height_)); }

    static std::vector<uint8_t> pattern(uint64_t width, uint64_t height, unsigned seed) {
        std::vector<uint8_t> bytes(width * height * 4);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = i % 4 == 3 ? 0xFF : static_cast<uint8_t>(i * 13 + seed * 71 + i / 97);
        }
        return bytes;
    }

    // Extents a window or view may be given: small ones, fractions of a pixel, and the hostile
    // values. None between a few hundred and a million, whose images or drawables would cost
    // gigabytes to fill without finding anything more.
    double extent() {
        static constexpr double kHostile[] = {
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            -0.0,
            -5.0,
            1e-17,
            0.5,
            0.9999999999999999,
            1e6,
            1e300,
            std::numeric_limits<double>::max(),
            std::numeric_limits<double>::denorm_min(),
        };
        if (input_.byte() % 4 == 0) {
            return input_.pick(kHostile);
        }
        return double(input_.range(0, 384)) / 4.0;
    }

    double factor() {
        static constexpr double kFactors[] = {
            std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(),
            -1.0,
            0.0,
            1e-300,
            0.25,
            0.5,
            1.0,
            1.0,
            1.25,
            1.5,
            2.0,
            2.0,
            3.0,
            1e300,
        };
        return input_.pick(kFactors);
    }

    NSRect rect() {
        const double x = input_.flag() ? input_.coordinate() : double(input_.range(0, 64)) / 2.0;
        const double y = input_.flag() ? input_.coordinate() : double(input_.range(0, 64)) / 2.0;
        return CGRectMake(x, y, extent(), extent());
    }

    std::shared_ptr<NSWindow>& window() { return windows_[input_.byte() % 2]; }

    void runSteps() {
        for (int step = 0; step < 48 && rendering_ && !input_.exhausted() && findings_.empty(); ++step) {
            const unsigned op = input_.byte() % 14;
            switch (op) {
            case 0:
                window()->setFrame(rect());
                break;
            case 1:
                window()->setBackingScaleFactor(factor());
                break;
            case 2:
                hosting_->setFrame(rect());
                break;
            case 3:
                hosting_->setBounds(rect());
                break;
            case 4:
                container_->setFrame(rect());
                break;
            case 5:
                container_->setBounds(rect());
                break;
            case 6:
                moveHosting();
                break;
            case 7:
            case 8:
                update();
                break;
            case 9:
                if (drawablesAreAffordable()) {
                    window()->displayIfNeeded();
                }
                break;
            case 10:
                rendering_->setNeedsDisplayInRect(rect());
                if (drawablesAreAffordable()) {
                    window()->display();
                }
                break;
            case 11:
                resize();
                break;
            case 12:
                cursor();
                break;
            default:
                window()->setContentView(input_.flag() ? container_ : NSView::create(rect()));
                break;
            }
            trace(op);
            expectSoundState();
        }
    }

    // Bounds that keep their scale through frame changes can grow a drawable to tens of megapixels,
    // which is legal and draws correctly but takes seconds a frame under the sanitizers and finds
    // nothing a smaller one does not: such draws are skipped.
    bool drawablesAreAffordable() const {
        constexpr double kMostPixels = 4.0 * 1024 * 1024;
        for (const auto& view : hosting_->subviews()) {
            if (const auto metalView = std::dynamic_pointer_cast<MTKView>(view)) {
                const CGSize size = metalView->drawableSize();
                if (size.width * size.height > kMostPixels) {
                    return false;
                }
            }
        }
        return true;
    }

    void moveHosting() {
        switch (input_.byte() % 4) {
        case 0:
            hosting_->removeFromSuperview();
            break;
        case 1:
            container_->addSubview(hosting_);
            break;
        case 2:
            // A content view taken out of its window leaves the window without one.
            if (const auto content = window()->contentView(); content && content != hosting_) {
                content->addSubview(hosting_);
            }
            break;
        default:
            // The hosting view as a window's content view: its frame follows the window's.
            window()->setContentView(hosting_);
            break;
        }
    }

    void update() {
        const double x = double(input_.range(0, width_));
        const double y = double(input_.range(0, height_));
        const CGRect changed = input_.flag() ? CGRectMake(0, 0, double(width_), double(height_))
                                             : CGRectMake(x, y, extent(), extent());
        buffer_ = pattern(width_, height_, unsigned(input_.byte()));
        rendering_->updateTextureInFrame(changed, buffer_.data(), bufferSize(), width_ * 4, 32);
    }

    void resize() {
        width_ = input_.range(1, 48);
        height_ = input_.range(1, 48);
        buffer_ = pattern(width_, height_, 3);
        processor_->setSize(bufferSize());
    }

    void cursor() {
        const uint64_t side = input_.range(1, 8);
        std::vector<uint8_t> rgba(side * side * 4, static_cast<uint8_t>(input_.byte()));
        const auto image = input_.flag() ? NSImage::imageWithRGBAPixels(rgba.data(), side, side, 0,
                                                                        CGSizeMake(extent(), extent()))
                                         : nullptr;
        rendering_->updateCursorTextureForImage(image, rect());
    }

    void redraw() {
        if (rendering_) {
            rendering_->setNeedsDisplayInRect(hosting_->bounds());
        }
    }

    void trace(unsigned op) {
        if (std::getenv("KQ_FUZZ_TRACE") != nullptr) {
            const NSRect f = hosting_->frame();
            const NSRect b = hosting_->bounds();
            std::fprintf(stderr, "op %u: hosting frame (%g, %g, %g, %g) bounds (%g, %g, %g, %g)\n", op,
                         f.origin.x, f.origin.y, f.size.width, f.size.height, b.origin.x, b.origin.y,
                         b.size.width, b.size.height);
        }
    }

    void expectSoundState() {
        for (const auto& window : windows_) {
            const NSWindowImage image = window->windowImage();
            findings_.expect(image.bytesPerRow == image.width * 4 &&
                                 image.bytes.size() == image.bytesPerRow * image.height &&
                                 image.width <= NSWindow::maximumImageDimension &&
                                 image.height <= NSWindow::maximumImageDimension,
                             "a window image whose bytes do not match its size");
        }
        // A drawable size may be NaN here while a view's bounds are: no drawable is made of it, and
        // what matters, that the view shows again once its geometry is sound, is checked at the end.
    }

    // Every geometry back to a plain window of the buffer's size at factor 1, the hosting view its
    // content view, no cursor: one full update must then show pixel for pixel.
    void expectAPlainWindowShowsTheFrame() {
        const NSRect plain = CGRectMake(0, 0, double(width_), double(height_));
        auto& window = windows_[0];
        window->setBackingScaleFactor(1.0);
        window->setFrame(plain);
        window->setContentView(hosting_);
        hosting_->setFrame(plain);
        hosting_->setBounds(plain);
        rendering_->updateCursorTextureForImage(nullptr, plain); // no cursor over the pixels compared
        buffer_ = pattern(width_, height_, 9);
        rendering_->updateTextureInFrame(plain, buffer_.data(), bufferSize(), width_ * 4, 32);
        rendering_->setNeedsDisplayInRect(hosting_->bounds());
        window->displayIfNeeded();
        const NSWindowImage image = window->windowImage();
        if (!findings_.expect(image.width == width_ && image.height == height_,
                              "the plain window's image is not the buffer's size")) {
            return;
        }
        for (uint64_t y = 0; y < height_; ++y) {
            for (uint64_t x = 0; x < width_; ++x) {
                const uint8_t* shown = image.pixelAt(x, y);
                const uint8_t* sent = &buffer_[(y * width_ + x) * 4];
                if (!findings_.expect(
                        shown[0] == sent[0] && shown[1] == sent[1] && shown[2] == sent[2],
                        describe("after everything, a plain window does not show the frame", x, y))) {
                    return;
                }
            }
        }
    }

    std::string describe(const char* what, uint64_t x, uint64_t y) const {
        std::ostringstream text;
        text << what << ": pixel (" << x << ", " << y << ") of a " << width_ << " x " << height_ << " buffer";
        return text.str();
    }

    KQFuzzInput input_;
    KQFuzzFindings& findings_;
    uint64_t width_ = 16;
    uint64_t height_ = 12;
    std::vector<uint8_t> buffer_;
    std::shared_ptr<Processor> processor_;
    std::shared_ptr<NSWindow> windows_[2];
    std::shared_ptr<NSView> container_;
    std::shared_ptr<NSView> hosting_;
    std::shared_ptr<KQMetalRendering> rendering_;
};
