/*
 * Pins down the vertex data the factory puts into its buffers: sixteen floats, four corners of
 * position and texture coordinate. Each test builds a factory on a test device, asks it for a
 * buffer, copies the floats out and compares them bit for bit with a quad written by hand. The
 * device's count of buffers made shows when an allocation took place and when a request was turned
 * down before one.
 */
#include "KQDrawing/Metal/KQVertexBufferFactory.h"

#include "KQPipelineTestSupport.h"
#include "Platform/Metal/MTLBuffer.h"

#include <array>
#include <bit>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using Quad = std::array<float, 16>; // x, y, u, v of the four corners in buffer order

// The buffer must not be null, since it is dereferenced at once. The length check is an EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
Quad contents(const std::shared_ptr<MTLBuffer>& buffer) {
    Quad quad{};
    EXPECT_EQ(buffer->length(), sizeof quad);
    std::memcpy(quad.data(), buffer->contents(), sizeof quad);
    return quad;
}

// Corners bottom-left, top-left, bottom-right, top-right with the source drawn upright.
Quad quadWithEdges(float x0, float y0, float x1, float y1) {
    // Positions grow upwards while v grows downwards, so the bottom edge y0 is paired with v = 1
    // and the top edge y1 with v = 0.
    return {x0, y0, 0.0f, 1.0f, x0, y1, 0.0f, 0.0f, x1, y0, 1.0f, 1.0f, x1, y1, 1.0f, 0.0f};
}

// Comparing bit patterns leaves no tolerance for rounding and tells 0.0 from -0.0, which compare
// equal as floats.
void expectBitwiseEqual(const Quad& actual, const Quad& expected, const char* label) {
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(actual[i]), std::bit_cast<uint32_t>(expected[i]))
            << label << ": float " << i << " is " << actual[i] << ", expected " << expected[i];
    }
}

TEST(KQVertexBufferFactory, DefaultBufferHoldsTheFullTargetQuad) {
    KQTestGPU gpu;
    auto factory = KQVertexBufferFactory::create(gpu.device);
    EXPECT_EQ(factory->device(), gpu.device);
    auto buffer = factory->defaultVertexBuffer();
    ASSERT_TRUE(buffer);
    expectBitwiseEqual(contents(buffer), quadWithEdges(-1.0f, -1.0f, 1.0f, 1.0f), "full target");
    // A new buffer for every call: nothing is cached.
    EXPECT_NE(factory->defaultVertexBuffer(), buffer);
    // The count covers both calls above, so creating the factory made no buffer itself.
    EXPECT_EQ(gpu.device->counters().buffersMade, 2u);
}

TEST(KQVertexBufferFactory, InnerFrameQuadsMapEdgesWithFixedRounding) {
    struct Case {
        const char* label;
        CGRect frame;
        CGSize complete;
        Quad expected;
    };
    // The last bits come from the order of the steps: quotient and doubling in double, rounding to
    // float, subtraction in float.
    const float third = -0.3333333134651184f;
    // The edge at 2 of 3 doubles to 1.3333..., which rounds to the float 1.3333333731; subtracting
    // 1 leaves 0.3333333731, not 0.3333333433, the float nearest to a third.
    const float twoThirds = 0.3333333730697632f;
    const float fortyPercentLeft = static_cast<float>(0.6) - 1.0f; // edge 30 of 100
    // A negative frame width is normalised: 50 with width -20 spans 30 to 50, giving -0.4 and 0. A
    // negative complete width is divided by as it stands: 50 / -100 doubled, less 1, is -2. Edges
    // outside the space are not clamped.
    const Case cases[] = {
        {"whole space", CGRectMake(0, 0, 640, 480), CGSizeMake(640, 480), quadWithEdges(-1, -1, 1, 1)},
        {"centre quarter", CGRectMake(25, 50, 50, 100), CGSizeMake(100, 200),
         quadWithEdges(-0.5f, -0.5f, 0.5f, 0.5f)},
        {"middle of 3 x 3", CGRectMake(1, 1, 1, 1), CGSizeMake(3, 3),
         quadWithEdges(third, third, twoThirds, twoThirds)},
        {"negative width", CGRectMake(50, 0, -20, 100), CGSizeMake(100, 100),
         quadWithEdges(fortyPercentLeft, -1, 0, 1)},
        {"negative complete width", CGRectMake(0, 0, 50, 200), CGSizeMake(-100, 200),
         quadWithEdges(-1, -1, -2, 1)},
        {"past the space", CGRectMake(-50, 0, 200, 100), CGSizeMake(100, 100), quadWithEdges(-2, -1, 2, 1)},
    };
    KQTestGPU gpu;
    auto factory = KQVertexBufferFactory::create(gpu.device);
    for (const Case& c : cases) {
        auto buffer = factory->vertexBufferWithInnerFrame(c.frame, c.complete);
        ASSERT_TRUE(buffer) << c.label;
        expectBitwiseEqual(contents(buffer), c.expected, c.label);
    }
}

// Part of the source in a rectangle: the same corners as the whole source's quad, with the texture
// coordinates of that part, its first row still along the top edge.
TEST(KQVertexBufferFactory, InnerFrameQuadsShowThePartOfTheSourceTheyAreGiven) {
    KQTestGPU gpu;
    auto factory = KQVertexBufferFactory::create(gpu.device);
    const CGRect frame = CGRectMake(25, 50, 50, 100);
    const CGSize complete = CGSizeMake(100, 200);
    // u runs from 0.25 to 0.25 + 0.5 = 0.75 and v from 0.125 to 0.125 + 0.75 = 0.875, with the
    // larger v at the bottom corners.
    auto part = factory->vertexBufferWithInnerFrame(frame, complete, CGRectMake(0.25, 0.125, 0.5, 0.75));
    ASSERT_TRUE(part);
    expectBitwiseEqual(contents(part),
                       {-0.5f, -0.5f, 0.25f, 0.875f, -0.5f, 0.5f, 0.25f, 0.125f, 0.5f, -0.5f, 0.75f, 0.875f,
                        0.5f, 0.5f, 0.75f, 0.125f},
                       "a part");
    auto whole = factory->vertexBufferWithInnerFrame(frame, complete, CGRectMake(0, 0, 1, 1));
    ASSERT_TRUE(whole);
    expectBitwiseEqual(contents(whole), contents(factory->vertexBufferWithInnerFrame(frame, complete)),
                       "the whole source");
    EXPECT_FALSE(factory->vertexBufferWithInnerFrame(frame, CGSizeMake(0, 200), CGRectMake(0, 0, 1, 1)));
}

TEST(KQVertexBufferFactory, DegenerateCompleteSizesOrNoDeviceMakeNoBuffer) {
    KQTestGPU gpu;
    auto factory = KQVertexBufferFactory::create(gpu.device);
    // A size within 1e-17 of zero counts as zero whatever its sign, and one such dimension is
    // enough to get no buffer.
    const CGSize degenerate[] = {CGSizeMake(0, 100), CGSizeMake(100, 1e-17), CGSizeMake(-1e-17, 100),
                                 CGSizeMake(100, 0)};
    for (CGSize size : degenerate) {
        EXPECT_FALSE(factory->vertexBufferWithInnerFrame(CGRectMake(0, 0, 10, 10), size))
            << size.width << " x " << size.height;
    }
    EXPECT_EQ(gpu.device->counters().buffersMade, 0u);

    // A factory is still made without a device. The sizes asked of it are valid, so only the
    // absent device can account for the empty results.
    auto orphan = KQVertexBufferFactory::create(nullptr);
    EXPECT_FALSE(orphan->defaultVertexBuffer());
    EXPECT_FALSE(orphan->vertexBufferWithInnerFrame(CGRectMake(0, 0, 10, 10), CGSizeMake(10, 10)));
}

} // namespace
