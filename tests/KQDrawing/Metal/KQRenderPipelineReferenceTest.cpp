// The library's own output, byte for byte: both pipelines at the ratios clients meet, and the cursor
// blended over a frame, drawn from small crops of the bench's screen image and compared with committed
// reference images (tests/data/KQDrawing/*.pam). Invariant tests say a picture is plausible; these say
// it is the same picture as yesterday, so a nudged constant or a changed rounding shows at once.
//
// Switches:
// - KQ_REGENERATE_REFERENCE_IMAGES=1 rewrites the references from what this build draws instead of
//   comparing (`KQ_REGENERATE_REFERENCE_IMAGES=1 ctest -R PipelineReference`). Do it only after a change
//   meant to alter the output, and look at the new images before committing them. A failing case leaves
//   what it drew in the build folder as NAME.actual.pam.
// - KQ_SHADER_DISABLE=avx2, set when the shader library loads, keeps it to its 128-bit vector path, and
//   KQ_SHADER_DISABLE=avx512 to its 256-bit one. Every case here is also drawn by copies of the library
//   loaded each way, and all must agree to the byte; on a processor without AVX2 (or AVX-512) copies take
//   the same narrower path.

#include "KQDrawing/Metal/KQRenderPipelineFactory.h"
#include "KQDrawing/Metal/KQRenderPipelineSharpen.h"
#include "KQDrawing/Metal/KQVertexBufferFactory.h"
#include "KQPipelineTestSupport.h"
#include "Platform/Metal/MTLCommandBuffer.h"
#include "Platform/Metal/MTLCommandQueue.h"
#include "Support/KQNarrowShaderLibrary.h"
#include "Support/KQReferenceImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>

namespace {

const std::string kScreenImage = std::string(KQ_TEST_DATA_DIR) + "/../../bench/screen-1920x1080.png";

// Where in the screen image a case's source comes from, in pixels from its top-left corner.
struct Crop {
    std::size_t x, y, width, height;
};
// Two lines of the editor's code, with a selection and a highlighted line: enlargements.
constexpr Crop kCode{338, 226, 40, 40};
// The dialog's bold title over its body text: reductions, where aliasing shows on glyph strokes.
constexpr Crop kDialog{552, 534, 60, 60};

// A cursor of straight-alpha R, G, B, A pixels: an opaque disc with a soft edge on a half-transparent
// shadow ring, on fully transparent texels, so that every path of the cursor's filter is taken.
std::vector<std::uint32_t> cursorPixels(std::size_t side) {
    std::vector<std::uint32_t> rgba(side * side);
    const double centre = (static_cast<double>(side) - 1) / 2;
    for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) {
            const double d = std::hypot(static_cast<double>(x) - centre, static_cast<double>(y) - centre);
            const double body = std::clamp(6.0 - d, 0.0, 1.0);
            const double shadow = d < 7.5 ? 0.5 : 0.0;
            const double alpha = body + (1 - body) * shadow;
            const auto r = static_cast<std::uint32_t>(body * 250);
            const auto g = static_cast<std::uint32_t>(body * (120 + 8 * x));
            const auto b = static_cast<std::uint32_t>(body * 20 * y / side);
            const auto a = static_cast<std::uint32_t>(std::lround(alpha * 255));
            rgba[y * side + x] = a == 0 ? 0 : r | g << 8 | b << 16 | a << 24;
        }
    }
    return rgba;
}

struct ReferenceCase {
    const char* name; // the test's and the reference file's
    Crop crop;
    double factor; // the backing scale factor: above 1 one sharpen pass, otherwise three passes
    std::size_t targetWidth, targetHeight;
    bool cursor; // the cursor blended over the frame, enlarged by the frame's ratio
};

// What a failing case prints for its parameter.
void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << c.name;
}

const ReferenceCase kCases[] = {
    {"ThreePassesAt1_5x", kCode, 1.0, 60, 60, false},
    {"ThreePassesAtTwoThirds", kDialog, 1.0, 40, 40, false},
    {"ThreePassesAt0_75x", kDialog, 1.0, 45, 45, false},
    {"ThreePassesAt0_6x", kDialog, 1.0, 36, 36, false},
    {"OnePassAt2x", kCode, 2.0, 80, 80, false},
    {"OnePassAt1_5x", kCode, 2.0, 60, 60, false},
    {"OnePassAt0_75x", kDialog, 2.0, 45, 45, false},
    {"OnePassAt0_6x", kDialog, 2.0, 36, 36, false},
    {"CursorBlendedOverThreePassesAt1_5x", kCode, 1.0, 60, 60, true},
};

// One device with the library's shaders, drawing the way the renderers do.
struct Drawer {
    std::shared_ptr<MTLDevice> device;
    std::shared_ptr<MTLLibrary> library;
    std::shared_ptr<KQRenderPipelineFactory> factory;
    std::shared_ptr<KQVertexBufferFactory> quads;
    std::shared_ptr<MTLCommandQueue> queue;

    // disabled: the vector widths the shader library is loaded without (avx2: 128 bits alone, avx512:
    // 256 bits at most), or null for the library as it is.
    explicit Drawer(const char* disabled) : device(MTLDeviceSoftware::create()) {
        if (disabled != nullptr) {
            library = KQLoadWithWideVectorsOff(
                KQTestShaderLibraryPath(),
                [this](const std::string& path) { return device->newLibraryWithFile(path, nullptr); },
                disabled);
        } else {
            library = device->newLibraryWithFile(KQTestShaderLibraryPath(), nullptr);
        }
        factory = KQRenderPipelineFactory::create(device, library);
        quads = KQVertexBufferFactory::create(device);
        queue = device->newCommandQueue();
    }

    // The case's frame drawn into a new target, with the cursor over it when the case has one, in
    // R, G, B, A order. The source's fourth bytes are not 255: the frame's colours must not depend on
    // them.
    KQReferencePixels draw(const ReferenceCase& c, const KQReferencePixels& source) const {
        std::vector<std::uint32_t> frame(source.width * source.height);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            std::memcpy(&frame[i], &source.bytes[4 * i], 4);
            frame[i] = (frame[i] & 0x00FFFFFFu) | static_cast<std::uint32_t>(i * 2654435761u) << 24;
        }
        auto target = KQTestTexture(device, c.targetWidth, c.targetHeight);
        auto commandBuffer = queue->commandBuffer();
        factory->renderPipelineWithScalingFactor(c.factor, false)
            ->drawWithDevice(device, quads->defaultVertexBuffer(), commandBuffer,
                             KQTestTexture(device, source.width, source.height, frame), target);
        if (c.cursor) {
            // In frame-image pixels from the bottom-left corner, as the cursor renderer places it: the
            // quad enlarges it by the frame's ratio.
            constexpr std::size_t kSide = 16;
            const CGSize frameSize =
                CGSizeMake(static_cast<double>(source.width), static_cast<double>(source.height));
            factory->cursorRenderPipelineWithBlendingEnabled(true)->drawWithDevice(
                device, quads->vertexBufferWithInnerFrame(CGRectMake(9, 6, kSide, kSide), frameSize),
                commandBuffer,
                KQTestTexture(device, kSide, kSide, cursorPixels(kSide), MTLPixelFormatRGBA8Unorm), target);
        }
        commandBuffer->commit();
        EXPECT_EQ(device->counters().refusedCalls, 0u);
        // The colours as the window shows them: opaque, whatever the target's fourth byte holds.
        KQReferencePixels drawn{c.targetWidth, c.targetHeight, {}};
        for (std::uint32_t p : KQTestReadPixels(target)) {
            drawn.bytes.insert(drawn.bytes.end(),
                               {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                static_cast<std::uint8_t>(p), 0xFF});
        }
        return drawn;
    }
};

class PipelineReference : public ::testing::TestWithParam<ReferenceCase> {
protected:
    static void SetUpTestSuite() {
        wide_ = new Drawer(nullptr);
        halfWide_ = new Drawer("avx512");
        narrow_ = new Drawer("avx2");
    }
    static void TearDownTestSuite() {
        delete wide_;
        delete halfWide_;
        delete narrow_;
        wide_ = halfWide_ = narrow_ = nullptr;
    }
    static Drawer* wide_;
    static Drawer* halfWide_; // 256 bits at most: the same as wide_ on a processor without AVX-512
    static Drawer* narrow_;
};

Drawer* PipelineReference::wide_ = nullptr;
Drawer* PipelineReference::halfWide_ = nullptr;
Drawer* PipelineReference::narrow_ = nullptr;

TEST_P(PipelineReference, DrawsTheReferenceImageByteForByte) {
    const ReferenceCase& c = GetParam();
    ASSERT_TRUE(wide_->library && halfWide_->library && narrow_->library)
        << "the shader library is built beside libKQDrawing.so";
    const KQReferencePixels source =
        KQLoadCrop(kScreenImage, c.crop.x, c.crop.y, c.crop.width, c.crop.height);
    ASSERT_EQ(source.width, c.crop.width) << "no crop of " << kScreenImage;
    const KQReferencePixels drawn = wide_->draw(c, source);
    EXPECT_TRUE(drawn.bytes == narrow_->draw(c, source).bytes)
        << "the 128-bit and the wide vector paths differ";
    EXPECT_TRUE(drawn.bytes == halfWide_->draw(c, source).bytes)
        << "the 256-bit and the 512-bit vector paths differ";
    EXPECT_TRUE(KQMatchesReference(drawn, std::string(KQ_TEST_DATA_DIR) + "/KQDrawing/" + c.name + ".pam",
                                   std::string(KQ_BUILD_DIR) + "/" + c.name + ".actual.pam"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

// Beyond the references: odd sizes that leave every vector loop its tails, more ratios, and noise, which
// leaves no two neighbouring texels alike, through both pipelines, a narrower vector path against the
// library as it is.
void expectSameBytes(const Drawer& wide, const Drawer& narrower, const char* what) {
    std::mt19937 random(7);
    KQReferencePixels noiseImage{97, 61, std::vector<std::uint8_t>(97 * 61 * 4)};
    for (std::uint8_t& b : noiseImage.bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    const KQReferencePixels& noise = noiseImage;
    const KQReferencePixels screen = KQLoadCrop(kScreenImage, 1000, 100, 97, 61);
    ASSERT_EQ(screen.width, 97u);
    const std::pair<std::size_t, std::size_t> sizes[] = {{145, 91}, {133, 84}, {73, 46}, {58, 37},
                                                         {65, 41},  {121, 49}, {97, 61}, {194, 122}};
    for (const KQReferencePixels* source : {&noise, &screen}) {
        for (double factor : {1.0, 2.0}) {
            for (auto [width, height] : sizes) {
                const ReferenceCase c{"", {}, factor, width, height, width == 121};
                EXPECT_TRUE(wide.draw(c, *source).bytes == narrower.draw(c, *source).bytes)
                    << what << ": " << (source == &noise ? "noise" : "screen") << " at factor " << factor
                    << " into " << width << " x " << height;
            }
        }
    }
}

TEST_F(PipelineReference, TheNarrowVectorPathGivesTheWidePathsBytes) {
    expectSameBytes(*wide_, *narrow_, "128 bits");
}

TEST_F(PipelineReference, The256BitPathGivesThe512BitPathsBytes) {
    if (!KQProcessorHas512BitVectors()) {
        GTEST_SKIP()
            << "this processor lacks AVX-512BW or VNNI, so the library's widest path is its 256-bit one";
    }
    expectSameBytes(*wide_, *halfWide_, "256 bits");
}

} // namespace
