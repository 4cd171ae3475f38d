// The shader library's functions called directly, the way the software device calls them: spans of
// target pixels with interpolated texture coordinates, on small images whose right answers are known.

#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"
#include "Support/KQNarrowShaderLibrary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Pixel = std::array<uint8_t, 4>; // R, G, B, A

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;

    Image(int w, int h, Pixel fill = {0, 0, 0, 255})
        : width(w), height(h), pixels(static_cast<size_t>(w * h), fill) {}
    Pixel& at(int x, int y) { return pixels[static_cast<size_t>(y * width + x)]; }
    const Pixel& at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

Image noise(int w, int h, unsigned seed) {
    std::mt19937 random(seed);
    Image image(w, h);
    for (Pixel& p : image.pixels) {
        p = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
             255};
    }
    return image;
}

// Where on the target the quad lies, in target pixels from the top-left corner; the texture
// coordinate runs from 0 to 1 across it, as the vertex buffers lay it out.
struct Quad {
    double x, y, width, height;
};

class ShaderLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string path = std::string(KQ_BUILD_DIR) + "/lib/KQDrawing.resources/default.metallib";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        library_ = static_cast<const KQShaderLibrary*>(dlsym(handle_, KQ_SHADER_LIBRARY_SYMBOL));
        ASSERT_NE(library_, nullptr);
        ordinary_ = library_;
        narrowHandle_ = KQLoadWithWideVectorsOff(
            path, [](const std::string& copy) { return dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL); });
        ASSERT_NE(narrowHandle_, nullptr) << dlerror();
        narrow_ = static_cast<const KQShaderLibrary*>(dlsym(narrowHandle_, KQ_SHADER_LIBRARY_SYMBOL));
        ASSERT_NE(narrow_, nullptr);
    }
    // Tests draw with the ordinary library; this switches them to the one with its wide vector path off.
    static void useNarrowVectors(bool narrow) { library_ = narrow ? narrow_ : ordinary_; }

    static const KQShaderFunctionEntry* entry(const std::string& name) {
        for (uint32_t i = 0; i < library_->functionCount; ++i) {
            if (name == library_->functions[i].name) {
                return &library_->functions[i];
            }
        }
        return nullptr;
    }

    static KQShaderFragmentFunction fragment(const std::string& name) {
        const KQShaderFunctionEntry* e = entry(name);
        return e ? e->fragment : nullptr;
    }

    static const KQShaderFragmentDirectEntry* direct(const std::string& name) {
        const KQShaderFunctionEntry* e = entry(name);
        return e && library_->direct ? &library_->direct[e - library_->functions] : nullptr;
    }

    // Runs a fragment function over the quad on a target of targetWidth x targetHeight, cutting each
    // row into spans of at most spanLength pixels, and answers the target (pixels outside the quad
    // stay zero). The source is laid out in the given format with a padded row. With coverAll every
    // target pixel is shaded, as if the quad's coordinates ran on past its edges. A directFormat calls
    // the function's direct entry for a target of that format instead, and answers its pixels turned
    // back to R, G, B, A. A drawSerial tells the function that the spans belong to one draw, as the
    // device says it, a rowOrderSeed visits the rows in an order of its own instead of top to bottom, and
    // a clip (x0, y0, x1, y1) shades only the pixels of the quad inside it, as a band or a scissor would.
    // sourceBytes, when given, holds the laid-out source: the same storage again for a source of the
    // same size, as a texture whose bytes change in place.
    static Image draw(const std::string& function, const Image& source, int targetWidth, int targetHeight,
                      Quad quad, uint32_t format = KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM,
                      int spanLength = 1 << 20, bool coverAll = false, uint32_t directFormat = 0,
                      uint64_t drawSerial = 0, unsigned rowOrderSeed = 0,
                      std::array<int, 4> clip = {0, 0, 1 << 20, 1 << 20},
                      std::vector<uint8_t>* sourceBytes = nullptr) {
        const uint64_t bytesPerRow = 4 * static_cast<uint64_t>(source.width) + 12;
        std::vector<uint8_t> ownBytes;
        std::vector<uint8_t>& bytes = sourceBytes ? *sourceBytes : ownBytes;
        bytes.assign(bytesPerRow * static_cast<uint64_t>(source.height), 0xCD);
        for (int y = 0; y < source.height; ++y) {
            for (int x = 0; x < source.width; ++x) {
                const Pixel& p = source.at(x, y);
                uint8_t* out = bytes.data() + y * bytesPerRow + 4 * x;
                const bool bgra = format == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM;
                out[0] = bgra ? p[2] : p[0];
                out[1] = p[1];
                out[2] = bgra ? p[0] : p[2];
                out[3] = p[3];
            }
        }
        const KQShaderTexture texture{bytes.data(), bytesPerRow, static_cast<uint32_t>(source.width),
                                      static_cast<uint32_t>(source.height), format};
        const float parameters[4] = {static_cast<float>(targetWidth), static_cast<float>(targetHeight),
                                     1.0f / static_cast<float>(source.width),
                                     1.0f / static_cast<float>(source.height)};
        KQShaderFragmentResources resources{};
        resources.textures[0] = &texture;
        resources.buffers[1] = parameters;
        resources.bufferLengths[1] = sizeof parameters;
        resources.targetWidth = static_cast<uint32_t>(targetWidth);
        resources.targetHeight = static_cast<uint32_t>(targetHeight);
        resources.drawSerial = drawSerial;

        Image target(targetWidth, targetHeight, {0, 0, 0, 0});
        const KQShaderFragmentFunction run = fragment(function);
        const KQShaderFragmentDirectEntry* runDirect = direct(function);
        if (run == nullptr ||
            (directFormat != 0 && (runDirect == nullptr || runDirect->fragment == nullptr))) {
            ADD_FAILURE() << function << " is missing";
            return target;
        }
        const int x0 = coverAll ? 0 : std::max(0, static_cast<int>(std::ceil(quad.x - 0.5)));
        const int x1 = coverAll
                           ? targetWidth
                           : std::min(targetWidth, static_cast<int>(std::ceil(quad.x + quad.width - 0.5)));
        const int y0 = coverAll ? 0 : std::max(0, static_cast<int>(std::ceil(quad.y - 0.5)));
        const int y1 = coverAll
                           ? targetHeight
                           : std::min(targetHeight, static_cast<int>(std::ceil(quad.y + quad.height - 0.5)));
        std::vector<uint8_t> out;
        std::vector<int> rows;
        for (int y = std::max(y0, clip[1]); y < std::min(y1, clip[3]); ++y) {
            rows.push_back(y);
        }
        if (rowOrderSeed != 0) {
            std::shuffle(rows.begin(), rows.end(), std::mt19937(rowOrderSeed));
        }
        const int left = std::max(x0, clip[0]);
        const int right = std::min(x1, clip[2]);
        for (int y : rows) {
            for (int x = left; x < right; x += spanLength) {
                KQShaderFragmentSpan span{};
                span.x = x;
                span.y = y;
                span.count = static_cast<uint32_t>(std::min(spanLength, right - x));
                span.varyings[0] = static_cast<float>((x + 0.5 - quad.x) / quad.width);
                span.varyings[1] = static_cast<float>((y + 0.5 - quad.y) / quad.height);
                span.ddx[0] = static_cast<float>(1.0 / quad.width);
                span.ddy[1] = static_cast<float>(1.0 / quad.height);
                // Bytes past the span's own catch a direct entry writing beyond it into the row.
                constexpr size_t kGuard = 64;
                out.assign(4 * span.count + kGuard, 0xA5);
                if (directFormat == 0) {
                    run(&resources, &span, out.data());
                } else {
                    runDirect->fragment(&resources, &span, directFormat, out.data());
                    if (directFormat == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM) {
                        for (uint32_t i = 0; i < span.count; ++i) {
                            std::swap(out[4 * i], out[4 * i + 2]);
                        }
                    }
                }
                if (std::any_of(out.end() - kGuard, out.end(), [](uint8_t b) { return b != 0xA5; })) {
                    ADD_FAILURE() << function << " wrote past the span at (" << x << ", " << y << ")";
                }
                for (uint32_t i = 0; i < span.count; ++i) {
                    std::memcpy(target.at(x + static_cast<int>(i), y).data(), out.data() + 4 * i, 4);
                }
            }
        }
        return target;
    }

    static Image drawFull(const std::string& function, const Image& source, int targetWidth, int targetHeight,
                          uint32_t format = KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM) {
        return draw(function, source, targetWidth, targetHeight,
                    Quad{0, 0, static_cast<double>(targetWidth), static_cast<double>(targetHeight)}, format);
    }

    static void* handle_;
    static void* narrowHandle_;
    static const KQShaderLibrary* library_;
    static const KQShaderLibrary* ordinary_;
    static const KQShaderLibrary* narrow_;
};

void* ShaderLibrary::handle_ = nullptr;
void* ShaderLibrary::narrowHandle_ = nullptr;
const KQShaderLibrary* ShaderLibrary::library_ = nullptr;
const KQShaderLibrary* ShaderLibrary::ordinary_ = nullptr;
const KQShaderLibrary* ShaderLibrary::narrow_ = nullptr;

const char* const kFragmentFunctions[] = {"fragment_shader_x", "fragment_shader_y",
                                          "fragment_shader_sharpen"};

::testing::AssertionResult samePixels(const Image& actual, const Image& expected) {
    if (actual.width != expected.width || actual.height != expected.height) {
        return ::testing::AssertionFailure() << "sizes differ";
    }
    for (int y = 0; y < actual.height; ++y) {
        for (int x = 0; x < actual.width; ++x) {
            if (actual.at(x, y) != expected.at(x, y)) {
                const Pixel& a = actual.at(x, y);
                const Pixel& e = expected.at(x, y);
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << +a[0] << ","
                                                     << +a[1] << "," << +a[2] << "," << +a[3] << ", expected "
                                                     << +e[0] << "," << +e[1] << "," << +e[2] << "," << +e[3];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Each target pixel's value computed from the source by a rule of (target x, target y).
template <typename Rule> Image expectedImage(int width, int height, Rule rule) {
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.at(x, y) = rule(x, y);
        }
    }
    return image;
}

TEST_F(ShaderLibrary, ExportsTheFourFunctionsWithTheirStages) {
    EXPECT_EQ(library_->abiVersion, KQ_SHADER_ABI_VERSION);
    ASSERT_NE(entry("vertex_shader"), nullptr);
    EXPECT_EQ(entry("vertex_shader")->stage, static_cast<uint32_t>(KQShaderStageVertex));
    EXPECT_NE(entry("vertex_shader")->vertex, nullptr);
    for (const char* name : kFragmentFunctions) {
        ASSERT_NE(entry(name), nullptr) << name;
        EXPECT_EQ(entry(name)->stage, static_cast<uint32_t>(KQShaderStageFragment)) << name;
        EXPECT_NE(entry(name)->fragment, nullptr) << name;
    }
}

// The device takes the direct entry for passes that do not blend; the bytes in the target must be the
// plain entry's in the target's order, on every filter path: copies, replications, block averages, the
// fixed-point kernel (narrow and wide, one row or several) and the alpha-weighted one.
TEST_F(ShaderLibrary, DirectEntriesWriteThePlainEntriesColoursInTheTargetsOrder) {
    const Image opaque = noise(41, 23, 11);
    Image cursor = noise(41, 23, 12);
    for (size_t i = 0; i < cursor.pixels.size(); ++i) {
        cursor.pixels[i][3] = static_cast<uint8_t>(i % 7 == 0 ? 0 : i % 3 == 0 ? 128 : 255);
    }
    struct Case {
        const char* what;
        int width, height;
        Quad quad;
        int spanLength;
    };
    const Case cases[] = {
        {"1:1", 41, 23, {0, 0, 41, 23}, 1 << 20},
        {"1.5x", 62, 35, {0, 0, 62, 35}, 1 << 20},
        {"1.5x in short spans", 62, 35, {0, 0, 62, 35}, 5},
        {"2x", 82, 46, {0, 0, 82, 46}, 1 << 20},
        {"two thirds", 27, 15, {0, 0, 27, 15}, 1 << 20},
        {"a third", 14, 8, {0, 0, 41.0 / 3, 23.0 / 3}, 1 << 20},
        {"inner quad at 1.3x", 80, 50, {6.25, 3.5, 53.3, 29.9}, 1 << 20},
    };
    for (const char* function : kFragmentFunctions) {
        ASSERT_NE(direct(function), nullptr) << function;
        EXPECT_EQ(direct(function)->targetFormats, KQ_SHADER_TARGET_RGBA8UNORM | KQ_SHADER_TARGET_BGRA8UNORM);
        for (const Image* source : {&opaque, static_cast<const Image*>(&cursor)}) {
            for (uint32_t sourceFormat :
                 {KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM}) {
                for (const Case& c : cases) {
                    const Image plain =
                        draw(function, *source, c.width, c.height, c.quad, sourceFormat, c.spanLength);
                    for (uint32_t targetFormat :
                         {KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM}) {
                        EXPECT_TRUE(samePixels(draw(function, *source, c.width, c.height, c.quad,
                                                    sourceFormat, c.spanLength, false, targetFormat),
                                               plain))
                            << function << ", " << c.what << (source == &cursor ? ", varying alpha" : "")
                            << ", source " << sourceFormat << ", target " << targetFormat;
                    }
                }
            }
        }
    }
}

TEST_F(ShaderLibrary, VertexFunctionPassesPositionAndTextureCoordinateThrough) {
    KQShaderVertexIn in{};
    const float attributes[2][4] = {{-0.25f, 0.75f, 0.0f, 1.0f}, {0.125f, 0.875f, 0.0f, 1.0f}};
    std::memcpy(in.attributes, attributes, sizeof attributes);
    KQShaderVertexOut out{};
    entry("vertex_shader")->vertex(&in, &out);
    EXPECT_EQ(out.position[0], -0.25f);
    EXPECT_EQ(out.position[1], 0.75f);
    EXPECT_EQ(out.position[2], 0.0f);
    EXPECT_EQ(out.position[3], 1.0f);
    EXPECT_EQ(out.varyings[0], 0.125f);
    EXPECT_EQ(out.varyings[1], 0.875f);
}

TEST_F(ShaderLibrary, EqualSizesGiveTheSourceBackInEitherByteOrder) {
    const Image source = noise(13, 7, 1);
    for (const char* function : kFragmentFunctions) {
        for (uint32_t format : {KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM}) {
            EXPECT_TRUE(samePixels(drawFull(function, source, 13, 7, format), source))
                << function << " " << format;
        }
    }
}

TEST_F(ShaderLibrary, IntegerEnlargementsReplicateEachTexel) {
    const Image source = noise(5, 4, 2);
    struct Case {
        const char* function;
        int sx, sy; // enlargement per axis
    };
    const Case cases[] = {{"fragment_shader_x", 2, 1},       {"fragment_shader_x", 3, 1},
                          {"fragment_shader_y", 1, 2},       {"fragment_shader_y", 1, 3},
                          {"fragment_shader_sharpen", 2, 2}, {"fragment_shader_sharpen", 3, 3},
                          {"fragment_shader_sharpen", 3, 2}};
    for (const Case& c : cases) {
        const Image expected =
            expectedImage(5 * c.sx, 4 * c.sy, [&](int x, int y) { return source.at(x / c.sx, y / c.sy); });
        EXPECT_TRUE(samePixels(drawFull(c.function, source, 5 * c.sx, 4 * c.sy), expected))
            << c.function << " " << c.sx << "x" << c.sy;
    }
}

Pixel blockAverage(const Image& source, int x0, int y0, int bw, int bh) {
    Pixel result{};
    for (int ch = 0; ch < 4; ++ch) {
        int sum = 0;
        for (int y = y0; y < y0 + bh; ++y) {
            for (int x = x0; x < x0 + bw; ++x) {
                sum += source.at(x, y)[ch];
            }
        }
        const int n = bw * bh;
        result[ch] = static_cast<uint8_t>((sum + n / 2) / n);
    }
    return result;
}

TEST_F(ShaderLibrary, IntegerReductionsGiveTheRoundedAverageOfEachBlock) {
    const Image source = noise(12, 12, 3);
    struct Case {
        const char* function;
        int bx, by; // block per axis
    };
    const Case cases[] = {{"fragment_shader_x", 2, 1},
                          {"fragment_shader_x", 3, 1},
                          {"fragment_shader_y", 1, 2},
                          {"fragment_shader_sharpen", 2, 2},
                          {"fragment_shader_sharpen", 4, 3}};
    for (const Case& c : cases) {
        const Image expected = expectedImage(12 / c.bx, 12 / c.by, [&](int x, int y) {
            return blockAverage(source, x * c.bx, y * c.by, c.bx, c.by);
        });
        EXPECT_TRUE(samePixels(drawFull(c.function, source, 12 / c.bx, 12 / c.by), expected))
            << c.function << " " << c.bx << "x" << c.by;
    }
}

TEST_F(ShaderLibrary, FlatAreasStayExactlyFlatAtFractionalRatios) {
    const Pixel flat{37, 141, 222, 255};
    const Image source(16, 12, flat);
    for (const char* function : kFragmentFunctions) {
        for (double ratio : {1.5, 0.75, 1.37}) {
            const int w = static_cast<int>(16 * ratio);
            const int h = static_cast<int>(12 * ratio);
            EXPECT_TRUE(samePixels(drawFull(function, source, w, h), Image(w, h, flat)))
                << function << " " << ratio;
        }
    }
}

// A grey step, dark on the left, light on the right: at 1.5x the result overshoots either level by
// no more than 5% of the step (no halo anyone sees), climbs most of the step within two pixels, and
// is back at both levels three pixels either side of the edge.
TEST_F(ShaderLibrary, EdgesAtFractionalRatiosNeitherRingNorBlurAway) {
    const int dark = 40;
    const int light = 215;
    const int bound = (light - dark) * 5 / 100;
    Image source(20, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 20; ++x) {
            const auto v = static_cast<uint8_t>(x < 10 ? dark : light);
            source.at(x, y) = {v, v, v, 255};
        }
    }
    for (const char* function : {"fragment_shader_x", "fragment_shader_sharpen"}) {
        const Image target = drawFull(function, source, 30, 4);
        int lowest = 255;
        int highest = 0;
        for (int x = 0; x < 30; ++x) {
            lowest = std::min<int>(lowest, target.at(x, 1)[0]);
            highest = std::max<int>(highest, target.at(x, 1)[0]);
        }
        EXPECT_GE(lowest, dark - bound) << function;
        EXPECT_LE(highest, light + bound) << function;
        // The edge sits at target x = 15.
        EXPECT_LT(target.at(14, 1)[0], target.at(15, 1)[0]) << function;
        EXPECT_LT(target.at(15, 1)[0], target.at(16, 1)[0]) << function;
        EXPECT_GT(target.at(16, 1)[0] - target.at(14, 1)[0], (light - dark) * 3 / 4) << function;
        EXPECT_NEAR(target.at(12, 1)[0], dark, bound) << function;
        EXPECT_NEAR(target.at(18, 1)[0], light, bound) << function;
    }
}

// The cursor's case (the one R, G, B, A source): an opaque white shape on fully transparent black
// texels, enlarged by 1.5 into an inner rectangle. Wherever the result shows any coverage its colour is
// the shape's white, not a grey made of the transparent texels' black.
TEST_F(ShaderLibrary, TransparentTexelsLendNoColourToTheirNeighbours) {
    Image cursor(12, 12, {0, 0, 0, 0});
    for (int y = 3; y < 9; ++y) {
        for (int x = 3; x < 9; ++x) {
            cursor.at(x, y) = {255, 255, 255, 255};
        }
    }
    const Image target = draw("fragment_shader_sharpen", cursor, 40, 40, Quad{5, 7, 18, 18},
                              KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM);
    int partlyCovered = 0;
    for (const Pixel& p : target.pixels) {
        if (p[3] > 0) {
            EXPECT_EQ(p[0], 255);
            EXPECT_EQ(p[1], 255);
            EXPECT_EQ(p[2], 255);
            partlyCovered += p[3] < 255 ? 1 : 0;
        }
    }
    EXPECT_GT(partlyCovered, 0) << "the shape's edge is filtered, not cut";
}

// A B, G, R, A source is the frame or an intermediate: its fourth byte is whatever the remote server
// left there. Random fourth bytes give the colours of the same image with 255 on every filter path,
// however rows are cut into spans (the byte itself rides along, meaning nothing); a flat area whose
// fourth byte is zero stays its colour.
TEST_F(ShaderLibrary, TheFramesFourthByteIsNeverAlpha) {
    auto colours = [](Image image) {
        for (Pixel& p : image.pixels) {
            p[3] = 0;
        }
        return image;
    };
    const Image opaque = noise(41, 23, 13);
    Image anyFourthByte = opaque;
    std::mt19937 random(14);
    for (Pixel& p : anyFourthByte.pixels) {
        p[3] = static_cast<uint8_t>(random());
    }
    struct Case {
        const char* what;
        int width, height;
    };
    const Case cases[] = {{"1:1", 41, 23},   {"2x", 82, 46},     {"a half", 20, 11},
                          {"1.5x", 62, 35},  {"0.75x", 31, 17},  {"0.6x", 25, 14},
                          {"1.37x", 56, 32}, {"x only", 62, 23}, {"y only", 41, 14}};
    for (const char* function : kFragmentFunctions) {
        for (const Case& c : cases) {
            const Quad full{0, 0, static_cast<double>(c.width), static_cast<double>(c.height)};
            const Image expected = colours(draw(function, opaque, c.width, c.height, full));
            for (int spanLength : {1 << 20, 5}) {
                EXPECT_TRUE(samePixels(colours(draw(function, anyFourthByte, c.width, c.height, full,
                                                    KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, spanLength)),
                                       expected))
                    << function << ", " << c.what << ", spans of " << spanLength;
            }
        }
        const Image flat(8, 8, {90, 160, 30, 0});
        EXPECT_TRUE(samePixels(colours(drawFull(function, flat, 12, 12)), Image(12, 12, {90, 160, 30, 0})))
            << function;
    }
}

TEST_F(ShaderLibrary, InnerQuadsTakeTheirRatioFromTheTextureCoordinate) {
    const Image source = noise(6, 5, 4);
    // 1:1 at an offset copies, 2x replicates, inside a larger target.
    Image copy =
        draw("fragment_shader_sharpen", source, 20, 20, Quad{7, 3, 6, 5}, KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM);
    Image twice = draw("fragment_shader_sharpen", source, 20, 20, Quad{2, 4, 12, 10},
                       KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(copy.at(7 + x, 3 + y), source.at(x, y)) << x << "," << y;
        }
    }
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 12; ++x) {
            EXPECT_EQ(twice.at(2 + x, 4 + y), source.at(x / 2, y / 2)) << x << "," << y;
        }
    }
}

// A quad that does not cover its target (a cursor) keeps the tap tables of its rows from one frame to
// the next, found by what fills them. Quads that share an origin but not a ratio, a ratio but not a
// source, or a row but not a span length, drawn in turn on one thread, must each give what a thread
// that never drew anything else gives: a table kept under too few of its inputs answers for another.
TEST_F(ShaderLibrary, KeptTablesOfInnerQuadsAnswerOnlyForTheirOwnQuad) {
    struct InnerCase {
        const char* name;
        Image source;
        Quad quad;
        int spanLength;
    };
    const Image arrow = noise(16, 16, 31);
    const Image taller = noise(16, 24, 32);
    std::vector<InnerCase> cases = {
        {"1.5x in spans of 5", arrow, Quad{3, 2, 24, 24}, 5},
        {"the same quad in whole rows", arrow, Quad{3, 2, 24, 24}, 1 << 20},
        {"the same origin at 1.25x", arrow, Quad{3, 2, 20, 20}, 1 << 20},
        {"the same quad on a taller source", taller, Quad{3, 2, 24, 24}, 1 << 20},
        {"a reduction", arrow, Quad{1, 1, 11, 11}, 1 << 20},
    };
    for (InnerCase& c : cases) {
        // Alpha that varies, so that the float filter's tables are read as well as the fixed ones.
        for (int i = 0; i < static_cast<int>(c.source.pixels.size()); ++i) {
            c.source.pixels[static_cast<size_t>(i)][3] = static_cast<uint8_t>(i % 5 == 0 ? 0 : 40 * (i % 7));
        }
    }
    auto drawCase = [](const InnerCase& c) {
        return draw("fragment_shader_sharpen", c.source, 40, 40, c.quad, KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM,
                    c.spanLength);
    };
    std::vector<Image> alone;
    for (const InnerCase& c : cases) {
        // A new thread starts with no tables at all.
        std::thread([&] { alone.push_back(drawCase(c)); }).join();
    }
    for (int frame = 0; frame < 3; ++frame) {
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_TRUE(samePixels(drawCase(cases[i]), alone[i])) << cases[i].name << ", frame " << frame;
        }
    }
}

// Short spans reach the filter's one-pixel and four-pixel steps where long ones take its widest, so
// this also holds the vector widths to the same bytes. A target as wide as the source resamples the
// rows alone, straight into the span.
TEST_F(ShaderLibrary, ResultsDoNotDependOnHowRowsAreCutIntoSpans) {
    const Image source = noise(23, 17, 5);
    for (const char* function : kFragmentFunctions) {
        // Enlarged (eight taps a pixel), copied, and reduced (ten taps); spans that end in every
        // position of the filters' groups of four and two pixels, and at the row's right end.
        for (int width : {37, 23, 15}) {
            const Quad full{0, 0, static_cast<double>(width), 29};
            const Image whole = draw(function, source, width, 29, full);
            for (int spanLength : {1, 3, 5, 6, 16}) {
                EXPECT_TRUE(samePixels(
                    draw(function, source, width, 29, full, KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, spanLength),
                    whole))
                    << function << " " << width << " wide, spans of " << spanLength;
            }
        }
    }
}

// Drawn in one pass, the frame's rows are filtered along x once and kept for the target rows after
// them while the draw lasts. What is kept must be what would be computed again: the same bytes whether
// the rows come in order (a band), in any order (workers taking bands), cut into spans anywhere or over
// part of the target only (a band or a scissor); and a new draw reads the texture again, even when its
// bytes changed in place.
TEST_F(ShaderLibrary, RowsKeptWithinADrawGiveTheBytesOfEverySpanAlone) {
    Image source = noise(61, 37, 41);
    struct Cut {
        const char* name;
        Quad quad;
        int spanLength;
        unsigned rowOrderSeed;
    };
    const Cut cuts[] = {
        {"whole rows top to bottom", Quad{0, 0, 92, 56}, 1 << 20, 0},
        {"whole rows in any order", Quad{0, 0, 92, 56}, 1 << 20, 7},
        {"spans of 17 in any order", Quad{0, 0, 92, 56}, 17, 8},
        {"spans of 1", Quad{0, 0, 92, 56}, 1, 0},
    };
    // At 1.5x (eight taps a pixel) and at 0.75x (ten), as clients meet them.
    for (auto [width, height] : {std::pair{92, 56}, std::pair{46, 28}}) {
        const Quad full{0, 0, static_cast<double>(width), static_cast<double>(height)};
        const Image alone = draw("fragment_shader_sharpen", source, width, height, full);
        uint64_t serial = 1000;
        for (const Cut& cut : cuts) {
            EXPECT_TRUE(samePixels(draw("fragment_shader_sharpen", source, width, height, full,
                                        KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, cut.spanLength, false, 0, ++serial,
                                        cut.rowOrderSeed),
                                   alone))
                << width << " x " << height << ", " << cut.name;
        }
        // Part of the target only, the middle third each way, after a draw of the whole: the pixels it
        // shades are the whole draw's.
        const std::array<int, 4> middle = {width / 3, height / 3, 2 * width / 3, 2 * height / 3};
        const Image clipped = draw("fragment_shader_sharpen", source, width, height, full,
                                   KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, 1 << 20, false, 0, ++serial, 5, middle);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool inside = x >= middle[0] && x < middle[2] && y >= middle[1] && y < middle[3];
                const Pixel expected = inside ? alone.at(x, y) : Pixel{0, 0, 0, 0};
                ASSERT_EQ(clipped.at(x, y), expected) << "at " << x << ", " << y;
            }
        }
        // The same bytes changed in place: a new draw must not answer with the rows of the old one. The
        // sources are short enough that every row of the first draw is still kept for the second.
        const Image before = noise(61, 9, 42);
        const Image after = noise(61, 9, 43);
        const int shortHeight = height * 9 / 37;
        const Quad shortFull{0, 0, static_cast<double>(width), static_cast<double>(shortHeight)};
        const Image afterAlone = draw("fragment_shader_sharpen", after, width, shortHeight, shortFull);
        std::vector<uint8_t> texture;
        const std::array<int, 4> everything = {0, 0, 1 << 20, 1 << 20};
        draw("fragment_shader_sharpen", before, width, shortHeight, shortFull,
             KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, 1 << 20, false, 0, ++serial, 0, everything, &texture);
        EXPECT_TRUE(samePixels(draw("fragment_shader_sharpen", after, width, shortHeight, shortFull,
                                    KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, 1 << 20, false, 0, ++serial, 0,
                                    everything, &texture),
                               afterAlone))
            << width << " x " << shortHeight << ", a new draw over changed bytes";
    }
}

// The 128-bit path gives the wide path's bytes, span by span: every function, enlarged and reduced,
// the cursor's varying alpha and the frame's meaningless one, and spans that end in every position of
// the vector loops' groups, where their tails take over.
TEST_F(ShaderLibrary, TheNarrowVectorPathGivesTheWidePathsBytes) {
    const Image opaque = noise(53, 29, 21);
    Image cursor = noise(53, 29, 22);
    for (size_t i = 0; i < cursor.pixels.size(); ++i) {
        cursor.pixels[i][3] = static_cast<uint8_t>(i % 5 == 0 ? 0 : i % 3 == 0 ? 128 : 255);
    }
    const std::pair<int, int> sizes[] = {{80, 44}, {73, 40}, {40, 22}, {32, 17}, {53, 29}, {106, 58}};
    for (const char* function : kFragmentFunctions) {
        for (const Image* source : {&opaque, static_cast<const Image*>(&cursor)}) {
            const uint32_t format =
                source == &opaque ? KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM : KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM;
            for (auto [width, height] : sizes) {
                const Quad full{0, 0, static_cast<double>(width), static_cast<double>(height)};
                for (int spanLength : {1 << 20, 1, 3, 5, 6, 16, 17}) {
                    const Image wide = draw(function, *source, width, height, full, format, spanLength);
                    useNarrowVectors(true);
                    const Image narrow = draw(function, *source, width, height, full, format, spanLength);
                    useNarrowVectors(false);
                    EXPECT_TRUE(samePixels(narrow, wide))
                        << function << ", " << width << " x " << height
                        << (source == &cursor ? ", cursor" : ", frame") << ", spans of " << spanLength;
                }
            }
        }
    }
}

TEST_F(ShaderLibrary, ExtremeRatiosStayInsideTheSource) {
    // One texel stretched over a large target, and a long row squeezed into one pixel: clamped to
    // the edge, nothing read outside (the sanitizer build watches), and the colours are the texels'.
    const Pixel colour{200, 100, 50, 255};
    for (const char* function : kFragmentFunctions) {
        EXPECT_TRUE(samePixels(drawFull(function, Image(1, 1, colour), 9, 7), Image(9, 7, colour)))
            << function;
        EXPECT_TRUE(samePixels(drawFull(function, Image(301, 3, colour), 1, 3), Image(1, 3, colour)))
            << function;
    }
}

// A quad's texture coordinate may run past 0..1 or change wildly from pixel to pixel; the filter
// stays in the texture and within a bounded table, and answers the edge texels' colours.
TEST_F(ShaderLibrary, WildTextureCoordinatesStayInsideTheSource) {
    const Pixel colour{10, 20, 30, 255};
    const Image source(64, 16, colour);
    for (const char* function : kFragmentFunctions) {
        for (double width : {1.0 / 64, 0.001, 1e-7}) { // the whole quad, 0..1, within a fraction of a pixel
            const Image target = draw(function, source, 4096, 2, Quad{0, 0, width, 2},
                                      KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM, 1 << 20, true);
            EXPECT_EQ(target.at(0, 1), colour) << function << " " << width;
            EXPECT_EQ(target.at(4095, 1), colour) << function << " " << width;
        }
    }
}

TEST_F(ShaderLibrary, MissingSourceGivesTransparentBlack) {
    KQShaderFragmentResources resources{};
    resources.targetWidth = 4;
    resources.targetHeight = 1;
    KQShaderFragmentSpan span{};
    span.count = 4;
    span.ddx[0] = 0.25f;
    span.varyings[0] = 0.125f;
    for (const char* function : kFragmentFunctions) {
        std::vector<uint8_t> out(16, 0xAB);
        fragment(function)(&resources, &span, out.data());
        EXPECT_EQ(out, std::vector<uint8_t>(16, 0)) << function;
    }
}

} // namespace
