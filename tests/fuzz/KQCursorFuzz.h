/*
 * Turns a byte string into up to 24 steps that replace the cursor image, resize the frame or draw,
 * and reports the first broken expectation. Each image builder feeds update(), which hands the
 * image to the renderer and remembers the rectangle and frame size it was given. draw() renders
 * into a pre-filled target and compares pixels only when those remembered values still describe
 * the target. The input, the findings and the renderer's state carry over from step to step, so
 * the order of the steps is part of what is tested.
 */
#pragma once
// Fuzz driver for the cursor path: cursor images from arbitrary TIFF data, from RGBA pixels of any
// dimensions, row distance and nominal size, and from bitmaps that do not match their image's size,
// each placed at an arbitrary rectangle in a frame whose size keeps changing, interleaved with draws.
//
// Every image's pixels live in an allocation of exactly the size its arguments describe, so a read
// past them is caught. After each draw the target must be untouched outside the cursor's rectangle.
//
// One device, library and renderer chain per run; one thread.

#include "KQDrawing/Metal/KQMetalCursorRenderer.h"
#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "Platform/AppKit/NSBitmapImageRep.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Foundation/NSData.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Platform/Metal/MTLDevice.h"
#include "Platform/Metal/MTLLibrary.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/Metal/MTLTextureDescriptor.h"
#include "fuzz/KQFuzzDevice.h"
#include "fuzz/KQFuzzFindings.h"
#include "fuzz/KQFuzzInput.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

class KQCursorFuzz {
public:
    static KQFuzzFindings run(const uint8_t* data, size_t size) {
        KQCursorFuzz fuzz(data, size);
        fuzz.runSteps();
        return fuzz.findings_;
    }

private:
    // Large enough for every layout a cursor has, small enough that a run stays fast.
    static constexpr size_t kLargestPixelBytes = size_t{1} << 20;
    // Frames of whole sizes up to this are drawn at their own size and checked pixel by pixel; the
    // others get a 16 x 16 target.
    static constexpr NSUInteger kLargestTarget = 96;
    static constexpr uint8_t kTargetFill[4] = {10, 20, 30, 255};

    KQCursorFuzz(const uint8_t* data, size_t size) : input_(data, size) {
        // The device and the library are static locals, made by the first run in the process and
        // reused by later ones. The queue, the factories and the renderer are new each time, so no
        // cursor is carried from one input to the next.
        static const std::shared_ptr<MTLDevice> device = KQFuzzDevice();
        device_ = device;
        static const std::shared_ptr<MTLLibrary> library =
            device->newLibraryWithFile(KQ_BUILD_DIR "/lib/KQDrawing.resources/default.metallib", nullptr);
        queue_ = device_->newCommandQueue();
        renderer_ = KQMetalCursorRenderer::create(device_, KQVertexBufferFactory::create(device_),
                                                  KQRenderPipelineFactory::create(device_, library));
        // The order matters: renderPipeline() is reached only with a renderer present. A failure
        // here is recorded as a finding, which keeps runSteps() from taking its first step.
        findings_.expect(library && renderer_ && renderer_->renderPipeline(), "no cursor pipeline to fuzz");
    }

    void runSteps() {
        // Stops at the first finding, so the context it reports is that of the step that failed.
        for (int step = 0; step < 24 && !input_.exhausted() && findings_.empty(); ++step) {
            switch (input_.byte() % 8) {
            case 0:
                update(tiffImage());
                break;
            case 1:
                update(mutatedTiffImage());
                break;
            case 2:
            case 3:
                update(rgbaImage());
                break;
            case 4:
                update(mismatchedImage());
                break;
            case 5:
                // Either removes the cursor or hands back the image the renderer already has, now
                // with a new rectangle and perhaps a new frame size.
                update(input_.flag() ? nullptr : renderer_->lastCursorImage());
                break;
            case 6:
                // Only the fuzzer's own value changes here. The renderer learns of it at the next
                // update, and until then cursorFrameSize_ differs from it and draws go unchecked.
                frameSize_ = CGSizeMake(input_.coordinate(), input_.coordinate());
                break;
            default:
                draw();
                break;
            }
        }
    }

    std::string context(const char* what) const {
        std::ostringstream text;
        // Seventeen significant digits are enough to restore any double exactly, so a reported
        // rectangle can be replayed as it was.
        text.precision(17);
        text << what << ": cursor (" << cursorFrame_.origin.x << ", " << cursorFrame_.origin.y << ", "
             << cursorFrame_.size.width << ", " << cursorFrame_.size.height << ") in frame "
             << frameSize_.width << " x " << frameSize_.height;
        return text.str();
    }

    // Pixels copied into an allocation of exactly the size the layout needs: the last row holds only
    // its own pixels.
    std::vector<uint8_t> exactPixels(uint64_t wide, uint64_t high, uint64_t bytesPerRow) {
        const uint64_t row = bytesPerRow == 0 ? wide * 4 : bytesPerRow;
        // For 3 x 2 pixels with rows 17 bytes apart this is 1 * 17 + 12 = 29 bytes. The test for
        // zero comes first because high - 1 would wrap.
        const uint64_t bytes = high == 0 || wide == 0 ? 0 : (high - 1) * row + wide * 4;
        std::vector<uint8_t> pixels = input_.take(bytes);
        // Input that runs short is padded, so the buffer has the full computed size whatever the
        // fuzzer supplied.
        pixels.resize(bytes, 0x7f);
        // Asks for the spare capacity to be given up, since a read past the last pixel could
        // otherwise land in memory the vector still owns.
        pixels.shrink_to_fit();
        return pixels;
    }

    uint64_t dimension() {
        // 16384 and 16385 lie on either side of the largest texture side that update() accepts. At
        // 2^62 the product wide * 4 wraps to 0 in 64 bits.
        static constexpr uint64_t kEdges[] = {0, 1, 16384, 16385, uint64_t{1} << 31, uint64_t{1} << 62};
        return input_.byte() % 8 == 0 ? input_.pick(kEdges) : input_.range(0, 40);
    }

    std::shared_ptr<NSImage> rgbaImage() {
        const uint64_t wide = dimension();
        const uint64_t high = dimension();
        const uint64_t tight = wide * 4;
        // Covers the default, packed rows, padded rows, rows one byte too short and a huge
        // distance. With a width of 0, tight - 1 wraps to the largest 64-bit value.
        const uint64_t choices[] = {0, tight, tight + input_.range(1, 9), tight - 1, uint64_t{1} << 40};
        const uint64_t bytesPerRow = input_.pick(choices);
        const CGSize size = input_.flag() ? CGSizeMake(double(wide), double(high))
                                          : CGSizeMake(input_.coordinate(), input_.coordinate());
        const uint64_t row = bytesPerRow == 0 ? tight : bytesPerRow;
        uint64_t rows = 0;
        // The dimensions are tested first because a wrapped tight of 0 would pass the byte limits,
        // and tight is tested before it is subtracted. A packed image 16384 wide has rows of 65536
        // bytes: 16 rows make exactly 2^20 bytes and get real pixels, while 17 go over. Layouts
        // beyond the limit are passed with a null pointer, so their arguments are still tried
        // without the memory.
        if (wide > (uint64_t{1} << 20) || high > (uint64_t{1} << 20) ||
            (high > 0 && __builtin_mul_overflow(high - 1, row, &rows)) || tight > kLargestPixelBytes ||
            rows > kLargestPixelBytes - tight) {
            return NSImage::imageWithRGBAPixels(nullptr, wide, high, bytesPerRow, size);
        }
        const std::vector<uint8_t> pixels = exactPixels(wide, high, bytesPerRow);
        return NSImage::imageWithRGBAPixels(pixels.empty() ? nullptr : pixels.data(), wide, high, bytesPerRow,
                                            size);
    }

    std::shared_ptr<NSImage> tiffImage() {
        const std::vector<uint8_t> bytes = input_.take(input_.range(0, 4096));
        return NSImage::create(NSData::dataWithBytes(bytes.data(), bytes.size()));
    }

    // A well-formed TIFF of a small cursor with a few bytes changed, to reach deep into the decoder.
    std::shared_ptr<NSImage> mutatedTiffImage() {
        const uint64_t wide = input_.range(1, 12);
        const uint64_t high = input_.range(1, 12);
        const std::vector<uint8_t> pixels = exactPixels(wide, high, 0);
        const auto source = NSImage::imageWithRGBAPixels(pixels.data(), wide, high, 0,
                                                         CGSizeMake(double(wide), double(high)));
        const auto tiff = source ? source->TIFFRepresentation() : nullptr;
        // A null result goes on to update(), which then treats the step as the removal of the
        // cursor.
        if (!tiff) {
            return nullptr;
        }
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(tiff->bytes()),
                                   static_cast<const uint8_t*>(tiff->bytes()) + tiff->length());
        // Overwrites up to eight bytes in place, possibly the same one twice, and leaves the
        // length alone.
        for (uint64_t changes = input_.range(0, 8); changes > 0 && !bytes.empty(); --changes) {
            bytes[input_.range(0, bytes.size() - 1)] = input_.byte();
        }
        if (input_.flag()) {
            // Cutting off the tail can leave offsets within the TIFF pointing past its end. The
            // new length may be anything from 0 to the full size.
            bytes.resize(input_.range(0, bytes.size()));
        }
        return NSImage::create(NSData::dataWithBytes(bytes.data(), bytes.size()));
    }

    // An image whose nominal size says nothing about its bitmap: larger, smaller, or any double.
    std::shared_ptr<NSImage> mismatchedImage() {
        auto image = NSImage::create(CGSizeMake(input_.coordinate(), input_.coordinate()));
        // May add no bitmap at all, which leaves an image with a size and nothing to draw, or two
        // bitmaps that differ in size and format.
        for (uint64_t reps = input_.range(0, 2); reps > 0; --reps) {
            const uint64_t wide = input_.range(1, 24);
            const uint64_t high = input_.range(1, 24);
            static constexpr NSInteger kSamples[] = {1, 2, 3, 4};
            const NSInteger samples = input_.pick(kSamples);
            const NSInteger bitsPerSample = input_.flag() ? 8 : 16;
            const bool alpha = samples == 2 || samples == 4;
            const std::vector<uint8_t> bytes = input_.take(wide * high * samples * bitsPerSample / 8);
            // A 5 x 3 bitmap of 2 samples at 16 bits takes 15 * 2 * 16 / 8 = 60 bytes. Whatever
            // the input does not fill stays 0x40.
            std::vector<uint8_t> pixels(wide * high * samples * bitsPerSample / 8, 0x40);
            std::copy(bytes.begin(), bytes.end(), pixels.begin());
            auto rep = NSBitmapImageRep::create(
                pixels.data(), NSInteger(wide), NSInteger(high), bitsPerSample, samples, alpha,
                alpha ? NSBitmapFormatAlphaNonpremultiplied : NSBitmapFormat{}, 0);
            if (rep) {
                image->addRepresentation(rep);
            }
        }
        return image;
    }

    void update(const std::shared_ptr<NSImage>& image) {
        cursorFrame_ =
            CGRectMake(input_.coordinate(), input_.coordinate(), input_.coordinate(), input_.coordinate());
        // Recorded with every update, because draw() may compare pixels only while the frame still
        // has the size the renderer was told.
        cursorFrameSize_ = frameSize_;
        renderer_->updateCursorTextureForImage(image, cursorFrame_, frameSize_);
        const auto texture = renderer_->cursorTexture();
        // Only a null image has a required outcome. A real image may end up without a texture, as
        // malformed data can, but a texture that does exist must have sides from 1 to 16384.
        if (!image) {
            findings_.expect(!texture, context("a cursor texture without an image"));
        }
        if (texture) {
            const auto raw = texture->rawTexture();
            findings_.expect(raw && raw->width() > 0 && raw->height() > 0 && raw->width() <= 16384 &&
                                 raw->height() <= 16384,
                             context("a cursor texture without usable dimensions"));
        }
    }

    // The target is the frame itself when the frame is a small whole size; otherwise a small
    // stand-in that only has to survive the draw.
    void draw() {
        const bool exact = frameSize_.width >= 1 && frameSize_.width <= kLargestTarget &&
                           frameSize_.height >= 1 && frameSize_.height <= kLargestTarget &&
                           std::floor(frameSize_.width) == frameSize_.width &&
                           std::floor(frameSize_.height) == frameSize_.height;
        const NSUInteger wide = exact ? NSUInteger(frameSize_.width) : 16;
        const NSUInteger high = exact ? NSUInteger(frameSize_.height) : 16;
        auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatBGRA8Unorm,
                                                                                   wide, high, false);
        descriptor->setUsage(MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget);
        const auto target = device_->newTextureWithDescriptor(descriptor);
        std::vector<uint8_t> pixels(wide * high * 4);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = kTargetFill[i % 4];
        }
        // Every pixel starts as the fill, so a later difference must come from the draw.
        target->replaceRegion(MTLRegionMake2D(0, 0, wide, high), 0, pixels.data(), wide * 4);

        const auto commandBuffer = queue_->commandBuffer();
        renderer_->drawWithCommandBuffer(commandBuffer, target);
        commandBuffer->commit();
        // The pixels are read back on this thread, so the passes have to be finished first.
        commandBuffer->waitUntilCompleted();
        // The quad was made for the frame size of the last update; only a target of that size
        // shows the rectangle pixel for pixel.
        if (exact && CGSizeEqualToSize(frameSize_, cursorFrameSize_)) {
            expectUntouchedOutsideCursor(target, wide, high);
        }
    }

    // A pixel whose whole square lies a pixel or more outside the cursor rectangle keeps the fill.
    void expectUntouchedOutsideCursor(const std::shared_ptr<MTLTexture>& target, NSUInteger wide,
                                      NSUInteger high) {
        const CGRect frame = cursorFrame_;
        // Without finite edges there is no rectangle to compare against, and without a texture
        // there is no cursor to check. Such draws only have to complete.
        if (!std::isfinite(frame.origin.x) || !std::isfinite(frame.origin.y) ||
            !std::isfinite(frame.size.width) || !std::isfinite(frame.size.height) ||
            !renderer_->cursorTexture()) {
            return;
        }
        const double minX = CGRectGetMinX(frame), maxX = CGRectGetMaxX(frame);
        const double minY = CGRectGetMinY(frame), maxY = CGRectGetMaxY(frame);
        std::vector<uint8_t> pixels(wide * high * 4);
        target->getBytes(pixels.data(), wide * 4, MTLRegionMake2D(0, 0, wide, high), 0);
        for (NSUInteger row = 0; row < high; ++row) {
            // Frame-image y grows upward from the bottom row.
            const double y0 = double(high - 1 - row), y1 = y0 + 1;
            for (NSUInteger column = 0; column < wide; ++column) {
                const double x0 = double(column), x1 = x0 + 1;
                // The margin of one pixel leaves room for rounding at the edges. For a rectangle
                // from x = 10 to 20, column 8 ends at 9 and is checked, columns 9 to 20 are not,
                // and column 21 is checked again. Vertically, row 0 of a target 24 high spans y =
                // 23 to 24.
                const bool outside = x1 <= minX - 1 || x0 >= maxX + 1 || y1 <= minY - 1 || y0 >= maxY + 1;
                const uint8_t* p = &pixels[(row * wide + column) * 4];
                if (outside && (p[0] != kTargetFill[0] || p[1] != kTargetFill[1] || p[2] != kTargetFill[2] ||
                                p[3] != kTargetFill[3])) {
                    std::ostringstream what;
                    // Setting this variable prints the whole target to stderr, with a dot wherever
                    // the first byte of a pixel still equals the fill.
                    if (std::getenv("KQ_FUZZ_DUMP")) {
                        for (NSUInteger r = 0; r < high; ++r) {
                            for (NSUInteger c = 0; c < wide; ++c) {
                                fputc(pixels[(r * wide + c) * 4] == kTargetFill[0] ? '.' : '#', stderr);
                            }
                            fputc('\n', stderr);
                        }
                    }
                    what << "cursor drew outside its rectangle at column " << column << ", row " << row;
                    findings_.expect(false, context(what.str().c_str()));
                    // One stray pixel is enough; going on would report the same draw many times
                    // over.
                    return;
                }
            }
        }
    }

    KQFuzzInput input_;
    KQFuzzFindings findings_;
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLCommandQueue> queue_;
    std::shared_ptr<KQMetalCursorRenderer> renderer_;
    // A whole size within kLargestTarget, so pixels can be checked after the first update even if
    // the input never resizes the frame.
    CGSize frameSize_ = CGSizeMake(32, 24);
    CGRect cursorFrame_ = CGRectZero;
    // Zero until the first update, which no exact frame size equals, so draws before it are never
    // compared.
    CGSize cursorFrameSize_ = CGSizeZero;
};
