// A block of rows through a function's rows entry must give, row for row, the bytes of the spans the
// device would otherwise hand its plain or direct entry one by one: the entry plans a block's columns
// once and its rows one after the other, and copies a row whose source row is the one before's.

#include "KQShaderLibraryFixture.h"

namespace {

using namespace KQShaderLibraryTesting;

// How the texture lies on the target: the quad as the fixture's draws lay it, and along x a shift of
// the coordinate from row to row (a texture that does not run along the target's axes, whose columns
// differ on every row).
struct Mapping {
    Quad quad;
    double shear = 0.0; // change of u from one target row to the next
};

class ShaderLibraryRows : public ShaderLibrary {
protected:
    struct Shaded {
        Image image;
        bool wroteOutside = false;
    };

    // Shades the pixels of the quad inside clip (x0, y0, x1, y1) on a targetWidth x targetHeight target,
    // one span a row through the plain entry (format 0) or the direct one, or with blockRows blocks of
    // that many rows through the rows entry (in R, G, B, A order for format 0). Answers R, G, B, A.
    static Shaded shade(const std::string& function, const Image& source, uint32_t sourceFormat,
                        int targetWidth, int targetHeight, const Mapping& mapping, std::array<int, 4> clip,
                        uint32_t format, int blockRows, uint64_t serial) {
        const uint64_t sourceBytesPerRow = 4 * static_cast<uint64_t>(source.width) + 8;
        std::vector<uint8_t> bytes;
        layOut(source, sourceFormat, sourceBytesPerRow, bytes);
        const DrawResources drawResources(bytes, sourceBytesPerRow, source, sourceFormat, targetWidth,
                                          targetHeight, serial);
        const KQShaderFragmentResources& resources = drawResources.resources;

        const Quad& q = mapping.quad;
        const int x0 = std::max({0, static_cast<int>(std::ceil(q.x - 0.5)), clip[0]});
        const int x1 = std::min({targetWidth, static_cast<int>(std::ceil(q.x + q.width - 0.5)), clip[2]});
        const int y0 = std::max({0, static_cast<int>(std::ceil(q.y - 0.5)), clip[1]});
        const int y1 = std::min({targetHeight, static_cast<int>(std::ceil(q.y + q.height - 0.5)), clip[3]});
        const uint32_t count = static_cast<uint32_t>(std::max(0, x1 - x0));
        // Rows apart by more than their pixels, the gap filled with a guard the entries must not touch.
        constexpr size_t kGuard = 20;
        const uint64_t rowBytes = 4 * static_cast<uint64_t>(count) + kGuard;
        std::vector<uint8_t> out(rowBytes * static_cast<uint64_t>(std::max(0, y1 - y0)), 0xA5);
        auto varyingsOf = [&](int y, float* v) {
            v[0] = static_cast<float>((x0 + 0.5 - q.x) / q.width + mapping.shear * (y + 0.5 - q.y));
            v[1] = static_cast<float>((y + 0.5 - q.y) / q.height);
            v[2] = 0.0f;
            v[3] = 0.0f;
        };
        const float ddx0 = static_cast<float>(1.0 / q.width);
        const float ddy0 = static_cast<float>(mapping.shear);
        const float ddy1 = static_cast<float>(1.0 / q.height);
        if (blockRows == 0) {
            KQShaderFragmentFunction plain = fragment(function);
            const KQShaderFragmentDirectEntry* entry = direct(function);
            for (int y = y0; y < y1 && count > 0; ++y) {
                KQShaderFragmentSpan span{};
                span.x = x0;
                span.y = y;
                span.count = count;
                varyingsOf(y, span.varyings);
                span.ddx[0] = ddx0;
                span.ddy[0] = ddy0;
                span.ddy[1] = ddy1;
                uint8_t* row = out.data() + static_cast<uint64_t>(y - y0) * rowBytes;
                if (format == 0) {
                    plain(&resources, &span, row);
                } else {
                    entry->fragment(&resources, &span, format, row);
                }
            }
        } else {
            const KQShaderFragmentRowsEntry* entry = rowsEntry(function);
            std::vector<std::array<float, 4>> varyings(static_cast<size_t>(blockRows));
            for (int y = y0; y < y1 && count > 0; y += blockRows) {
                KQShaderFragmentRows rows{};
                rows.x = x0;
                rows.y = y;
                rows.count = count;
                rows.rows = static_cast<uint32_t>(std::min(blockRows, y1 - y));
                for (uint32_t r = 0; r < rows.rows; ++r) {
                    varyingsOf(y + static_cast<int>(r), varyings[r].data());
                }
                rows.varyings = reinterpret_cast<const float(*)[4]>(varyings.data());
                rows.ddx[0] = ddx0;
                rows.ddy[0] = ddy0;
                rows.ddy[1] = ddy1;
                entry->fragment(&resources, &rows, format == 0 ? KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM : format,
                                out.data() + static_cast<uint64_t>(y - y0) * rowBytes, rowBytes);
            }
        }
        Shaded shaded{Image(targetWidth, targetHeight, {0, 0, 0, 0}), false};
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = out.data() + static_cast<uint64_t>(y - y0) * rowBytes;
            for (uint32_t i = 0; i < count; ++i) {
                Pixel& p = shaded.image.at(x0 + static_cast<int>(i), y);
                std::memcpy(p.data(), row + 4 * i, 4);
                if (format == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM) {
                    std::swap(p[0], p[2]);
                }
            }
            shaded.wroteOutside |=
                std::any_of(row + 4 * count, row + rowBytes, [](uint8_t b) { return b != 0xA5; });
        }
        return shaded;
    }
};

TEST_F(ShaderLibraryRows, ABlockOfRowsGivesTheBytesOfItsRowsOneByOne) {
    const Image frame = noise(31, 23, 51);
    Image cursor = noise(16, 16, 52);
    for (size_t i = 0; i < cursor.pixels.size(); ++i) {
        cursor.pixels[i][3] = static_cast<uint8_t>(i % 5 == 0 ? 0 : i % 3 == 0 ? 255 : 40 * (i % 7));
    }
    const Image wide = noise(61, 40, 53);
    const std::array<int, 4> everything = {0, 0, 1 << 20, 1 << 20};
    struct Case {
        const char* name;
        const char* function;
        const Image* source;
        uint32_t sourceFormat;
        int targetWidth, targetHeight;
        Mapping mapping;
        std::array<int, 4> clip;
        int blockRows;
    };
    const uint32_t bgra = KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM, rgba = KQ_SHADER_PIXEL_FORMAT_RGBA8UNORM;
    const char* const sharpen = "fragment_shader_sharpen";
    const char* const alongX = "fragment_shader_x";
    const char* const alongY = "fragment_shader_y";
    // clang-format off
    const Case cases[] = {
        {"the frame doubled, a scissor cutting blocks of 7", sharpen, &frame, bgra, 62, 46, {{0, 0, 62, 46}},
         {5, 3, 57, 44}, 7},
        {"the frame 1:1 in odd columns, blocks longer than the rows", sharpen, &frame, bgra, 31, 23,
         {{0, 0, 31, 23}}, {3, 1, 28, 22}, 32},
        {"a cursor at 1:1 with varying alpha", sharpen, &cursor, rgba, 40, 40, {{7, 5, 16, 16}}, everything, 32},
        {"a cursor doubled over the target's corner, rows at the texture's edge", sharpen, &cursor, rgba, 48, 44,
         {{30, 29, 32, 32}}, everything, 5},
        {"a cursor at 1.5x in blocks of 4", sharpen, &cursor, rgba, 40, 40, {{3, 2, 24, 24}}, everything, 4},
        {"the first of three passes at 1.5x", alongX, &wide, bgra, 92, 40, {{0, 0, 92, 40}}, {1, 0, 90, 40}, 5},
        {"the first pass's nearest rows onto a taller target", alongX, &wide, bgra, 92, 60, {{0, 0, 92, 60}},
         everything, 7},
        {"copied columns, nearest rows onto a taller target", alongX, &wide, bgra, 61, 60, {{0, 0, 61, 60}},
         everything, 7},
        {"doubled columns, nearest rows onto a shorter target", alongX, &wide, bgra, 122, 25, {{0, 0, 122, 25}},
         everything, 9},
        {"the second of three passes at 1.5x", alongY, &wide, bgra, 61, 60, {{0, 0, 61, 60}}, {0, 7, 61, 51}, 3},
        {"one pass at 1.5x, odd scissor", sharpen, &wide, bgra, 92, 60, {{0, 0, 92, 60}}, {13, 9, 80, 58}, 16},
        {"a reduction to three quarters", sharpen, &wide, bgra, 46, 30, {{0, 0, 46, 30}}, everything, 6},
        {"a third of the frame: block averages", sharpen, &frame, bgra, 10, 7, {{0, 0, 31.0 / 3, 23.0 / 3}},
         everything, 3},
        {"three times the frame", sharpen, &frame, bgra, 93, 69, {{0, 0, 93, 69}}, {2, 2, 91, 67}, 32},
        {"a texture sheared along x, columns moving from row to row", sharpen, &wide, bgra, 40, 30,
         {{0, 0, 40, 30}, 0.01}, everything, 8},
        {"a quad hanging over every edge", sharpen, &cursor, rgba, 30, 30, {{-6.5, -4.25, 41, 39}}, everything, 9},
    };
    // clang-format on
    for (const KQShaderLibrary* library : {ordinary_, halfWide_, narrow_}) {
        useLibrary(library);
        for (const Case& c : cases) {
            ASSERT_NE(rowsEntry(c.function), nullptr) << c.function;
            ASSERT_NE(rowsEntry(c.function)->fragment, nullptr) << c.function;
            for (uint32_t format : {0u, bgra, rgba}) {
                for (uint64_t serial : {uint64_t{0}, uint64_t{7000} + format}) {
                    const Shaded spans = shade(c.function, *c.source, c.sourceFormat, c.targetWidth,
                                               c.targetHeight, c.mapping, c.clip, format, 0, serial);
                    const Shaded blocks =
                        shade(c.function, *c.source, c.sourceFormat, c.targetWidth, c.targetHeight, c.mapping,
                              c.clip, format, c.blockRows, serial == 0 ? 0 : serial + 1);
                    EXPECT_TRUE(samePixels(blocks.image, spans.image))
                        << c.name << ", format " << format << (serial ? ", with serials" : "") << ", "
                        << (library == narrow_     ? "128"
                            : library == halfWide_ ? "256"
                                                   : "widest")
                        << "-bit";
                    EXPECT_FALSE(blocks.wroteOutside) << c.name << ", format " << format;
                }
            }
        }
    }
    useLibrary(ordinary_);
}

} // namespace
