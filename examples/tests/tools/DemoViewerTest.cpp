// What the example host tells of a display cycle: whether the library drew a frame, or was asked to
// and drew nothing, so that the demo's figures show frames the library refused.

#include "examples/Client/DemoViewer.h"

#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Metal/MTLDevice.h"
#include "examples/Client/DemoImageBufferProcessor.h"
#include "examples/Support/DemoStatistics.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

void send(DemoViewer& viewer, int width, int height, uint8_t value) {
    const std::vector<uint8_t> buffer(size_t(width) * size_t(height) * 4, value);
    const CGSize size = CGSizeMake(width, height);
    viewer.processor()->setSize(size);
    viewer.renderer()->updateTextureInFrame(CGRectMake(0, 0, width, height), buffer.data(), size,
                                            NSUInteger(width) * 4, 32);
    viewer.renderer()->setNeedsDisplayInRect(viewer.viewBounds());
}

TEST(DemoViewer, TellsDrawnFramesFromFramesTheLibraryRefused) {
    std::string error;
    DemoViewer::Options options;
    options.windowSize = {64, 32};
    auto viewer = DemoViewer::create(options, error);
    ASSERT_TRUE(viewer) << error;
    EXPECT_EQ(DemoViewer::Frame::None, viewer->displayIfNeeded());

    // A remote screen one pixel wider than the device's largest texture: no frame texture, nothing
    // drawn, though the view was marked.
    const auto over = int(MTLCreateSystemDefaultDevice()->maxTextureDimension2D() + 1);
    send(*viewer, over, 4, 0x80);
    EXPECT_EQ(DemoViewer::Frame::Refused, viewer->displayIfNeeded());

    send(*viewer, 64, 32, 0x80);
    EXPECT_EQ(DemoViewer::Frame::Drawn, viewer->displayIfNeeded());
    EXPECT_EQ(0x80, viewer->window()->windowImage().pixelAt(10, 10)[1]);
    EXPECT_EQ(DemoViewer::Frame::None, viewer->displayIfNeeded());

    DemoStatistics statistics;
    statistics.recordRefusedFrame();
    statistics.recordFrame(0.001);
    const DemoFigures figures = statistics.figures(1.0);
    EXPECT_EQ(1u, figures.framesRefused);
    EXPECT_NE(std::string::npos, figures.report().find("frames refused     1")) << figures.report();
    EXPECT_NE(std::string::npos, figures.progressLine().find("1 refused")) << figures.progressLine();
}

} // namespace
