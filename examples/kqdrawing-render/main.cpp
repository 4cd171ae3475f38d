// kqdrawing-render: draws one remote-screen image (with a cursor, and a second image sent as
// partial updates, if asked) through the public API into a headless window, and writes the window
// image as PNG. Errors are told in plain words; on any error nothing is written.

#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Client/DemoViewer.h"
#include "examples/Support/DemoPNG.h"
#include "examples/Support/RenderOptions.h"

#include <cstdio>
#include <mutex>

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "kqdrawing-render: %s\n", message.c_str());
    return 1;
}

std::string sizeText(const DemoImage& image) {
    return std::to_string(image.width) + " x " + std::to_string(image.height);
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = RenderOptions::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "kqdrawing-render: %s\n%s", error.c_str(), RenderOptions::usage());
        return 1;
    }
    if (options->help) {
        std::fputs(RenderOptions::usage(), stdout);
        return 0;
    }

    DemoImage screen, cursor, next;
    if (!DemoPNG::read(options->input, screen, error)) {
        return fail(error);
    }
    if (!options->cursor.empty() && !DemoPNG::read(options->cursor, cursor, error, DemoPixelOrder::RGBA)) {
        return fail(error);
    }
    if (!options->next.empty()) {
        if (!DemoPNG::read(options->next, next, error)) {
            return fail(error);
        }
        if (next.width != screen.width || next.height != screen.height) {
            return fail("'" + options->next + "' is " + sizeText(next) + " pixels but '" + options->input +
                        "' is " + sizeText(screen) + "; the next screen must have the same size");
        }
    }
    const auto device = MTLCreateSystemDefaultDevice();
    if (!device) {
        return fail("no GPU device is available");
    }
    const auto limit = int64_t(device->maxTextureDimension2D());
    for (const auto& [image, name] :
         {std::pair{&screen, &options->input}, std::pair{&cursor, &options->cursor}}) {
        if (image->width > limit || image->height > limit) {
            return fail("'" + *name + "' is " + sizeText(*image) +
                        " pixels; the GPU device takes images of at most " + std::to_string(limit) +
                        " pixels on a side");
        }
    }

    DemoViewer::Options viewerOptions;
    viewerOptions.windowSize = {double(options->windowWidth > 0 ? options->windowWidth : screen.width),
                                double(options->windowHeight > 0 ? options->windowHeight : screen.height)};
    viewerOptions.backingScaleFactor = options->scale;
    viewerOptions.drawsCursor = !options->cursor.empty();
    auto viewer = DemoViewer::create(viewerOptions, error);
    if (!viewer) {
        return fail(error);
    }
    KQMetalRendering& renderer = *viewer->renderer();
    const CGSize size = CGSizeMake(screen.width, screen.height);
    viewer->processor()->setSize(size);
    renderer.updateTextureInFrame(CGRectMake(0, 0, size.width, size.height), screen.pixels.data(), size,
                                  screen.bytesPerRow(), 32);
    if (!options->cursor.empty()) {
        const auto image = NSImage::imageWithRGBAPixels(cursor.pixels.data(), NSUInteger(cursor.width),
                                                        NSUInteger(cursor.height), 0,
                                                        CGSizeMake(cursor.width, cursor.height));
        const auto& at = *options->cursorFrame;
        renderer.updateCursorTextureForImage(image, CGRectMake(at[0], at[1], at[2], at[3]));
    }
    renderer.setNeedsDisplayInRect(viewer->viewBounds());
    if (!viewer->displayIfNeeded()) {
        return fail("the renderer drew nothing for a " + sizeText(screen) + " image in a window of " +
                    std::to_string(int(viewerOptions.windowSize.width)) + " x " +
                    std::to_string(int(viewerOptions.windowSize.height)) + " points");
    }

    if (!options->next.empty()) {
        {
            // The host's buffer changes under its lock, then only the given rectangles are sent.
            std::lock_guard lock(viewer->bufferLock());
            screen.pixels = next.pixels;
        }
        for (const auto& r : options->updates) {
            renderer.updateTextureInFrame(CGRectMake(r[0], r[1], r[2], r[3]), screen.pixels.data(), size,
                                          screen.bytesPerRow(), 32);
        }
        renderer.setNeedsDisplayInRect(viewer->viewBounds());
        viewer->displayIfNeeded();
    }

    const NSWindowImage windowImage = viewer->window()->windowImage();
    DemoImage out(int(windowImage.width), int(windowImage.height));
    out.pixels = windowImage.bytes;
    if (!DemoPNG::write(options->output, out, error)) {
        return fail(error);
    }
    if (options->output != "-") {
        std::printf("kqdrawing-render: drawn on the %s device\n", viewer->deviceName().c_str());
    }
    return 0;
}
