#pragma once
// Fuzz driver for the update path, through the public API as a host drives it: a hosting view in a
// headless window, a controller from the factory, and a sequence of frame updates whose rectangle,
// buffer size, bytes per row, bits per pixel, null buffer and lock answers all come from the input,
// interleaved with draws, size notices, window changes and cursors.
//
// Each update gets a new buffer allocated to exactly the size its arguments promise, readable only
// between a granted lock and its unlock (AddressSanitizer catches a read outside it, in space or in
// time) and freed when the update returns, as a host that shrinks its buffer would. A promise no
// memory can keep (past PTRDIFF_MAX, or a size no texture can hold) gets an empty allocation:
// nothing may be read from it. The callbacks check that lock and unlock pair up. The run ends with
// one sound update, which must show on screen pixel for pixel whatever came before.
//
// One host per run, on the caller's thread; the device is shared by every run.

#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowImage.h"
#include "Platform/Metal/MTLDevice.h"
#include "fuzz/KQFuzzDevice.h"
#include "fuzz/KQFuzzFindings.h"
#include "fuzz/KQFuzzInput.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sanitizer/asan_interface.h>
#include <sstream>
#include <string>
#include <vector>

class KQUpdateFuzz {
public:
    static KQFuzzFindings run(const uint8_t* data, size_t size) {
        static const std::shared_ptr<MTLDevice> device = KQFuzzDevice();
        MTLSetSystemDefaultDeviceFactoryForTesting([] { return device; });
        KQFuzzFindings findings;
        {
            KQUpdateFuzz fuzz(data, size, findings);
            fuzz.runSteps();
            fuzz.expectASoundUpdateShows();
        }
        MTLSetSystemDefaultDeviceFactoryForTesting({});
        return findings;
    }

private:
    // Buffers up to this size are really allocated; a larger promise that memory could still keep
    // is not made at all.
    static constexpr uint64_t kLargestBuffer = uint64_t{1} << 20;
    static constexpr uint64_t kLargestTexture = 16384;

    class Processor final : public KQMetalImageBufferProcessing {
    public:
        CGSize size() const override { return size_; }
        void setSize(CGSize size) {
            willChangeValueForKey("size");
            size_ = size;
            didChangeValueForKey("size");
        }

    private:
        CGSize size_ = CGSizeMake(32, 24);
    };

    enum class LockPlan { Grant, Refuse, EveryOther, FromInput };

    // The host's buffer for one update: exactly `length` bytes, poisoned while unlocked. An empty
    // buffer still has an address, of one byte that is never readable.
    struct Buffer {
        uint64_t length = 0;
        uint8_t* bytes = nullptr;

        explicit Buffer(uint64_t length)
            : length(length), bytes(static_cast<uint8_t*>(std::malloc(length ? length : 1))) {
            lock(false);
        }
        ~Buffer() {
            ASAN_UNPOISON_MEMORY_REGION(bytes, length ? length : 1);
            std::free(bytes);
        }
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        void lock(bool readable) {
            if (readable) {
                ASAN_UNPOISON_MEMORY_REGION(bytes, length);
            } else {
                ASAN_POISON_MEMORY_REGION(bytes, length ? length : 1);
            }
        }
    };

    KQUpdateFuzz(const uint8_t* data, size_t size, KQFuzzFindings& findings)
        : input_(data, size), findings_(findings) {
        window_ = NSWindow::create(CGRectMake(0, 0, 32, 24), 1.0);
        hosting_ = std::make_shared<KQMetalRendererControllerDelegate>(CGRectMake(0, 0, 32, 24));
        window_->setContentView(hosting_);
        processor_ = std::make_shared<Processor>();
        rendering_ = std::make_shared<KQMetalRendererControllerFactory>()->metalRendererWithDelegate(
            hosting_, processor_, [this] { redraw(); }, [this] { return lock(); }, [this] { unlock(); },
            std::make_shared<KQMetalCursorRendererFactory>());
        findings_.expect(rendering_ != nullptr, "no controller to fuzz");
    }

    void runSteps() {
        for (int step = 0; step < 32 && rendering_ && !input_.exhausted() && findings_.empty(); ++step) {
            switch (input_.byte() % 8) {
            case 0:
            case 1:
            case 2:
                update();
                break;
            case 3:
            case 4:
                draw();
                break;
            case 5:
                processor_->setSize(CGSizeMake(input_.coordinate(), input_.coordinate()));
                break;
            case 6:
                changeWindow();
                break;
            default:
                plan_ = static_cast<LockPlan>(input_.byte() % 4);
                break;
            }
        }
    }

    // What a host does when asked to redraw, also from inside a call of the controller.
    void redraw() {
        if (rendering_) {
            rendering_->setNeedsDisplayInRect(hosting_->bounds());
        }
    }

    bool lock() {
        findings_.expect(!locked_, context("the lock was asked again before the unlock"));
        bool grant = true;
        switch (plan_) {
        case LockPlan::Grant:
            break;
        case LockPlan::Refuse:
            grant = false;
            break;
        case LockPlan::EveryOther:
            grant = (locksAsked_ % 2) == 0;
            break;
        case LockPlan::FromInput:
            grant = input_.flag();
            break;
        }
        ++locksAsked_;
        if (grant) {
            locked_ = true;
            if (buffer_) {
                buffer_->lock(true);
            }
        }
        return grant;
    }

    void unlock() {
        findings_.expect(locked_, context("an unlock without a granted lock"));
        locked_ = false;
        if (buffer_) {
            buffer_->lock(false);
        }
    }

    std::string context(const char* what) const {
        std::ostringstream text;
        text.precision(17);
        text << what << ": update (" << frame_.origin.x << ", " << frame_.origin.y << ", "
             << frame_.size.width << ", " << frame_.size.height << ") of a " << bufferSize_.width << " x "
             << bufferSize_.height << " buffer, " << bytesPerRow_ << " bytes per row, " << bitsPerPixel_
             << " bits per pixel";
        return text.str();
    }

    double extent() {
        switch (input_.byte() % 4) {
        case 0:
            return input_.coordinate();
        case 1:
            return static_cast<double>(input_.range(16380, 16388));
        default:
            return static_cast<double>(input_.range(0, 40));
        }
    }

    // The bytes the arguments say the buffer holds: rows bytesPerRow apart, the last one only as long
    // as its pixels; or nothing when no such buffer can exist.
    static bool promisedLength(CGSize size, uint64_t bytesPerRow, uint64_t bitsPerPixel, uint64_t* length) {
        const auto whole = [](double v) -> uint64_t {
            return v >= 1 && v < 18446744073709551616.0 ? static_cast<uint64_t>(v) : 0;
        };
        const uint64_t wide = whole(size.width), high = whole(size.height);
        if (wide == 0 || high == 0) {
            *length = 0;
            return true;
        }
        uint64_t rows = 0, row = 0;
        if (__builtin_mul_overflow(high - 1, bytesPerRow, &rows) ||
            __builtin_mul_overflow(wide, bitsPerPixel / 8, &row) ||
            __builtin_add_overflow(rows, row, length)) {
            return false;
        }
        return *length <= static_cast<uint64_t>(PTRDIFF_MAX);
    }

    void update() {
        frame_ =
            CGRectMake(input_.coordinate(), input_.coordinate(), input_.coordinate(), input_.coordinate());
        if (input_.byte() % 4 == 0) {
            bufferSize_ = CGSizeMake(extent(), extent());
        }
        const uint64_t tight = static_cast<uint64_t>(std::fmin(std::fmax(bufferSize_.width, 0.0), 1e6)) * 4;
        const uint64_t rows[] = {tight,      tight,          tight + input_.range(1, 64), tight - 1,
                                 0,          tight * 2,      uint64_t{1} << 62,           uint64_t{1} << 63,
                                 UINT64_MAX, input_.bits(32)};
        bytesPerRow_ = input_.pick(rows);
        const uint64_t depths[] = {32, 32, 32, 32, 0, 8, 24, 64, input_.byte()};
        bitsPerPixel_ = input_.pick(depths);
        const bool nullBuffer = input_.byte() % 16 == 0;

        uint64_t length = 0;
        const bool canExist = promisedLength(bufferSize_, bytesPerRow_, bitsPerPixel_, &length);
        const bool textureFits =
            bufferSize_.width < kLargestTexture + 1 && bufferSize_.height < kLargestTexture + 1;
        if (canExist && textureFits && length > kLargestBuffer) {
            return;
        }
        // A buffer that cannot exist, or that no texture can take, must not be read at all.
        const uint64_t allocation = canExist && length <= kLargestBuffer ? length : 0;
        buffer_ = std::make_unique<Buffer>(allocation);
        buffer_->lock(true);
        const std::vector<uint8_t> bytes = input_.take(allocation);
        for (uint64_t i = 0; i < allocation; ++i) {
            buffer_->bytes[i] = i < bytes.size() ? bytes[i] : static_cast<uint8_t>(i * 7);
        }
        buffer_->lock(false);

        if (std::getenv("KQ_FUZZ_TRACE")) {
            std::fprintf(stderr, "%s, %s\n", context("update").c_str(),
                         nullBuffer ? "null buffer" : (std::to_string(allocation) + " bytes").c_str());
        }
        rendering_->updateTextureInFrame(frame_, nullBuffer ? nullptr : buffer_->bytes, bufferSize_,
                                         bytesPerRow_, bitsPerPixel_);
        findings_.expect(!locked_, context("the update returned with the buffer locked"));
        buffer_.reset();
    }

    void draw() {
        rendering_->setNeedsDisplayInRect(hosting_->bounds());
        window_->displayIfNeeded();
    }

    // The window moves, resizes, or the host hands a cursor over whatever frame there is.
    void changeWindow() {
        switch (input_.byte() % 3) {
        case 0:
            window_->setFrame(CGRectMake(0, 0, static_cast<double>(input_.range(0, 48)),
                                         static_cast<double>(input_.range(0, 48))));
            break;
        case 1: {
            static constexpr double kFactors[] = {1.0, 2.0, 1.5, 0.5, 3.0};
            window_->setBackingScaleFactor(input_.pick(kFactors));
            break;
        }
        default: {
            const uint64_t wide = input_.range(1, 8), high = input_.range(1, 8);
            std::vector<uint8_t> pixels = input_.take(wide * high * 4);
            pixels.resize(wide * high * 4, 0x80);
            const CGSize size = input_.flag() ? CGSizeMake(double(wide), double(high))
                                              : CGSizeMake(input_.coordinate(), input_.coordinate());
            rendering_->updateCursorTextureForImage(
                NSImage::imageWithRGBAPixels(pixels.data(), wide, high, 0, size),
                CGRectMake(input_.coordinate(), input_.coordinate(), input_.coordinate(),
                           input_.coordinate()));
            break;
        }
        }
    }

    // Whatever the steps did, one sound update of the window's size shows exactly on screen.
    void expectASoundUpdateShows() {
        if (!rendering_ || !findings_.empty()) {
            return;
        }
        constexpr uint64_t kWide = 12, kHigh = 10;
        plan_ = LockPlan::Grant;
        rendering_->updateCursorTextureForImage(nullptr, CGRectZero);
        window_->setBackingScaleFactor(1.0);
        window_->setFrame(CGRectMake(0, 0, kWide, kHigh));
        frame_ = CGRectMake(0, 0, kWide, kHigh);
        bufferSize_ = CGSizeMake(kWide, kHigh);
        bytesPerRow_ = kWide * 4;
        bitsPerPixel_ = 32;
        buffer_ = std::make_unique<Buffer>(kWide * kHigh * 4);
        buffer_->lock(true);
        for (uint64_t i = 0; i < buffer_->length; ++i) {
            buffer_->bytes[i] = i % 4 == 3 ? 0xFF : static_cast<uint8_t>(i * 13 + 5);
        }
        std::vector<uint8_t> expected(buffer_->bytes, buffer_->bytes + buffer_->length);
        buffer_->lock(false);
        rendering_->updateTextureInFrame(frame_, buffer_->bytes, bufferSize_, bytesPerRow_, bitsPerPixel_);
        buffer_.reset();
        draw();
        const NSWindowImage image = window_->windowImage();
        if (!findings_.expect(image.width == kWide && image.height == kHigh,
                              context("the window image is not the window's size"))) {
            return;
        }
        for (uint64_t y = 0; y < kHigh; ++y) {
            for (uint64_t x = 0; x < kWide; ++x) {
                const uint8_t* shown = image.pixelAt(x, y);
                if (!shown || std::memcmp(shown, &expected[(y * kWide + x) * 4], 4) != 0) {
                    std::ostringstream what;
                    what << "after hostile updates a sound one does not show: pixel (" << x << ", " << y
                         << ")";
                    findings_.expect(false, context(what.str().c_str()));
                    return;
                }
            }
        }
    }

    KQFuzzInput input_;
    KQFuzzFindings& findings_;
    std::shared_ptr<NSWindow> window_;
    std::shared_ptr<KQMetalRendererControllerDelegate> hosting_;
    std::shared_ptr<Processor> processor_;
    std::shared_ptr<KQMetalRendering> rendering_;
    std::unique_ptr<Buffer> buffer_;
    LockPlan plan_ = LockPlan::Grant;
    uint64_t locksAsked_ = 0;
    bool locked_ = false;
    CGRect frame_ = CGRectZero;
    CGSize bufferSize_ = CGSizeMake(32, 24);
    uint64_t bytesPerRow_ = 0;
    uint64_t bitsPerPixel_ = 0;
};
