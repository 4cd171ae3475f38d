// kqdrawing-render: draws one remote-screen image (with a cursor, and a second image sent as
// partial updates, if asked) through the public API into a headless window, and writes the window
// image as PNG. Errors are told in plain words; on any error nothing is written.

#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoMemoryBudget.h"
#include "examples/Support/DemoPNG.h"
#include "examples/Support/RenderOptions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "kqdrawing-render: %s\n", message.c_str());
    return 1;
}

std::string sizeText(const DemoImage& image) {
    return std::to_string(image.width) + " x " + std::to_string(image.height);
}

CGRect cgRect(const std::array<double, 4>& r) {
    return CGRectMake(r[0], r[1], r[2], r[3]);
}

int render(const RenderOptions& options) {
    std::string error;
    const auto device = MTLCreateSystemDefaultDevice();
    if (!device) {
        return fail("no GPU device is available");
    }
    // Every image goes into a texture, so none may be larger than the device holds; the header says
    // so before any pixel is read.
    const DemoPNGLimit limit{device->maxTextureDimension2D(), "this device holds", {}};
    // The run's memory is known from the input's header and the window: the screen (twice with a
    // next one), its texture, the passes' two intermediates and the window's drawables, image and
    // copy. A run that cannot have it is refused before the first pixel.
    DemoPNGLimit inputLimit = limit;
    inputLimit.check = [&options](uint64_t width, uint64_t height) {
        const double points[2] = {double(options.windowWidth > 0 ? uint64_t(options.windowWidth) : width),
                                  double(options.windowHeight > 0 ? uint64_t(options.windowHeight) : height)};
        const auto window = uint64_t(std::floor(points[0] * options.scale + 0.5)) *
                            uint64_t(std::floor(points[1] * options.scale + 0.5)) * 4;
        const uint64_t image = width * height * 4;
        const uint64_t bytes =
            image * (options.next.empty() ? 2 : 3) + 2 * std::max(image, window) + 4 * window;
        return DemoMemoryBudget::check(bytes, "drawing " + std::to_string(width) + " x " +
                                                  std::to_string(height) + " pixels into a window of " +
                                                  std::to_string(uint64_t(points[0])) + " x " +
                                                  std::to_string(uint64_t(points[1])) + " points");
    };
    DemoImage screen, cursor, next;
    if (!DemoPNG::read(options.input, screen, error, DemoPixelOrder::BGRA, inputLimit)) {
        return fail(error);
    }
    if (!options.cursor.empty() &&
        !DemoPNG::read(options.cursor, cursor, error, DemoPixelOrder::RGBA, limit)) {
        return fail(error);
    }
    if (!options.next.empty()) {
        if (!DemoPNG::read(options.next, next, error, DemoPixelOrder::BGRA, limit)) {
            return fail(error);
        }
        if (next.width != screen.width || next.height != screen.height) {
            return fail("'" + options.next + "' is " + sizeText(next) + " pixels but '" + options.input +
                        "' is " + sizeText(screen) + "; the next screen must have the same size");
        }
    }

    DemoViewer::Options viewerOptions;
    viewerOptions.windowSize = {double(options.windowWidth > 0 ? options.windowWidth : screen.width),
                                double(options.windowHeight > 0 ? options.windowHeight : screen.height)};
    viewerOptions.backingScaleFactor = options.scale;
    viewerOptions.drawsCursor = !options.cursor.empty();
    auto viewer = DemoViewer::create(viewerOptions, error);
    if (!viewer) {
        return fail(error);
    }
    KQMetalRendering& renderer = *viewer->renderer();
    const CGSize size = CGSizeMake(screen.width, screen.height);
    viewer->processor()->setSize(size);
    renderer.updateTextureInFrame(CGRectMake(0, 0, size.width, size.height), screen.pixels.data(), size,
                                  screen.bytesPerRow(), 32);
    if (!options.cursor.empty()) {
        const auto image = NSImage::imageWithRGBAPixels(cursor.pixels.data(), NSUInteger(cursor.width),
                                                        NSUInteger(cursor.height), 0,
                                                        CGSizeMake(cursor.width, cursor.height));
        cursor = DemoImage();
        // The library places the cursor in frame-image pixels counted from the bottom-left.
        const auto& at = *options.cursorFrame;
        renderer.updateCursorTextureForImage(image,
                                             CGRectMake(at[0], size.height - at[1] - at[3], at[2], at[3]));
    }
    // The texture holds the screen now; the host's copy is needed again only for the next one.
    if (options.next.empty()) {
        std::lock_guard lock(viewer->bufferLock());
        screen = DemoImage();
    }
    renderer.setNeedsDisplayInRect(viewer->viewBounds());
    if (viewer->displayIfNeeded() != DemoViewer::Frame::Drawn) {
        return fail("the renderer drew nothing for a " + std::to_string(int(size.width)) + " x " +
                    std::to_string(int(size.height)) + " image in a window of " +
                    std::to_string(int(viewerOptions.windowSize.width)) + " x " +
                    std::to_string(int(viewerOptions.windowSize.height)) +
                    " points: the device could not make what drawing it takes (too little memory?)");
    }

    if (!options.next.empty()) {
        {
            // The host's buffer changes under its lock, then only the given rectangles are sent.
            std::lock_guard lock(viewer->bufferLock());
            screen.pixels = std::move(next.pixels);
        }
        for (const auto& r : options.updates) {
            renderer.updateTextureInFrame(cgRect(r), screen.pixels.data(), size, screen.bytesPerRow(), 32);
        }
        {
            std::lock_guard lock(viewer->bufferLock());
            screen = DemoImage();
        }
        renderer.setNeedsDisplayInRect(viewer->viewBounds());
        viewer->displayIfNeeded();
    }

    // The picture is in the window now; what drew it is given back before the window image is copied
    // out, so the two never take memory at once.
    const std::string deviceName = viewer->deviceName(); // the view lets go of its device with the session
    viewer->endSession();
    const NSWindowImage windowImage = viewer->window()->windowImage();
    if (!DemoPNG::write(options.output, windowImage.bytes.data(), windowImage.width, windowImage.height,
                        windowImage.bytesPerRow, error)) {
        return fail(error);
    }
    if (options.output != "-") {
        std::printf("kqdrawing-render: drawn on the %s device\n", deviceName.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = RenderOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        return fail(error + " (kqdrawing-render --help lists the options)");
    }
    if (options->help) {
        std::fputs(RenderOptions::usage(), stdout);
        return 0;
    }
    try {
        return render(*options);
    } catch (const std::bad_alloc&) {
        // The images are within the device's limit, but this machine (or the address space the tool
        // was given) cannot hold all the copies that drawing them takes.
        return fail("not enough memory to draw '" + options->input + "' into a window of " +
                    (options->windowWidth > 0 ? std::to_string(options->windowWidth) + " x " +
                                                    std::to_string(options->windowHeight) + " points"
                                              : std::string("its size")));
    }
}
