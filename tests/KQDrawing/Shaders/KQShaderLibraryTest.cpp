// The shader library's functions called directly, the way the software device calls them: spans of
// target pixels with interpolated texture coordinates, on small images whose right answers are known.

#include "KQShaderLibraryFixture.h"

namespace {

using namespace KQShaderLibraryTesting;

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

// A narrower vector path (the library given) gives the ordinary library's bytes, span by span: every
// function, enlarged and reduced, the cursor's varying alpha and the frame's meaningless one, and spans
// that end in every position of the vector loops' groups, where their tails (and the narrower loops
// after a wider one) take over.
class VectorPaths : public ShaderLibrary {
protected:
    static void expectSameBytesAs(const KQShaderLibrary* narrower, const char* what);
};

void VectorPaths::expectSameBytesAs(const KQShaderLibrary* narrower, const char* what) {
    const Image opaque = noise(53, 29, 21);
    Image cursor = noise(53, 29, 22);
    for (size_t i = 0; i < cursor.pixels.size(); ++i) {
        cursor.pixels[i][3] = static_cast<uint8_t>(i % 5 == 0 ? 0 : i % 3 == 0 ? 128 : 255);
    }
    // 38 of 53 is a reduction whose filters along x have ten taps that all weigh something; the other
    // ten-tap reductions here leave the last two weightless.
    const std::pair<int, int> sizes[] = {{80, 44}, {73, 40}, {40, 22}, {38, 21},
                                         {32, 17}, {53, 29}, {106, 58}};
    for (const char* function : kFragmentFunctions) {
        for (const Image* source : {&opaque, static_cast<const Image*>(&cursor)}) {
            const uint32_t format =
                source == &opaque ? KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM : KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM;
            for (auto [width, height] : sizes) {
                const Quad full{0, 0, static_cast<double>(width), static_cast<double>(height)};
                for (int spanLength : {1 << 20, 1, 3, 5, 6, 16, 17, 33}) {
                    const Image wide = draw(function, *source, width, height, full, format, spanLength);
                    useLibrary(narrower);
                    const Image narrow = draw(function, *source, width, height, full, format, spanLength);
                    useLibrary(ordinary_);
                    EXPECT_TRUE(samePixels(narrow, wide))
                        << what << ": " << function << ", " << width << " x " << height
                        << (source == &cursor ? ", cursor" : ", frame") << ", spans of " << spanLength;
                }
            }
        }
    }
}

TEST_F(VectorPaths, TheNarrowVectorPathGivesTheWidePathsBytes) {
    expectSameBytesAs(narrow_, "128 bits");
}

TEST_F(VectorPaths, The256BitPathGivesThe512BitPathsBytes) {
    if (!KQProcessorHas512BitVectors()) {
        GTEST_SKIP()
            << "this processor lacks AVX-512BW or VNNI, so the library's widest path is its 256-bit one";
    }
    expectSameBytesAs(halfWide_, "256 bits");
}

// The windowed stage along x stops where a group of eight pixels has no pattern or its window would
// pass the row's end, and the loop without windows goes on from there. Rows long enough for many
// windows, at ratios with few and with many patterns (1.5 has three; 167 of 120 a hundred or more), and
// spans that start off the multiples of four the windows need.
TEST_F(VectorPaths, The512BitStageWithoutWindowsGivesTheWindowedBytes) {
    if (!KQProcessorHas512BitBytePermutes()) {
        GTEST_SKIP() << "this processor lacks AVX-512 VBMI, so the library never takes its windows";
    }
    const Image source = noise(120, 14, 31);
    for (int width : {180, 167, 121, 239}) {
        const int height = width * 14 / 120;
        const Quad full{0, 0, static_cast<double>(width), static_cast<double>(height)};
        for (int spanLength : {1 << 20, 7, 64}) {
            const Image windowed = draw("fragment_shader_sharpen", source, width, height, full,
                                        KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, spanLength);
            useLibrary(unwindowed_);
            const Image unwindowed = draw("fragment_shader_sharpen", source, width, height, full,
                                          KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, spanLength);
            useLibrary(ordinary_);
            EXPECT_TRUE(samePixels(unwindowed, windowed))
                << width << " x " << height << ", spans of " << spanLength;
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
