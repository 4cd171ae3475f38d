#pragma once
// The fixture of the shader library's tests: the library loaded three times (as it is, kept to 256-bit
// vectors, and kept to 128-bit ones), and a way to run one of its fragment functions over a quad the way the
// software device does, span by span.

#include "Platform/Metal/Software/MTLSoftwareShaderABI.h"
#include "Support/KQNarrowShaderLibrary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace KQShaderLibraryTesting {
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

inline Image noise(int w, int h, unsigned seed) {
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
        halfWideHandle_ = KQLoadWithWideVectorsOff(
            path, [](const std::string& copy) { return dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL); },
            "avx512");
        ASSERT_NE(halfWideHandle_, nullptr) << dlerror();
        halfWide_ = static_cast<const KQShaderLibrary*>(dlsym(halfWideHandle_, KQ_SHADER_LIBRARY_SYMBOL));
        ASSERT_NE(halfWide_, nullptr);
        unwindowedHandle_ = KQLoadWithWideVectorsOff(
            path, [](const std::string& copy) { return dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL); },
            "vbmi");
        ASSERT_NE(unwindowedHandle_, nullptr) << dlerror();
        unwindowed_ = static_cast<const KQShaderLibrary*>(dlsym(unwindowedHandle_, KQ_SHADER_LIBRARY_SYMBOL));
        ASSERT_NE(unwindowed_, nullptr);
    }
    // Tests draw with the ordinary library; this switches them to the one with its wide vector path off.
    static void useNarrowVectors(bool narrow) { library_ = narrow ? narrow_ : ordinary_; }
    // The same to any of the three: ordinary_, halfWide_ (256 bits at most) or narrow_ (128 bits).
    static void useLibrary(const KQShaderLibrary* library) { library_ = library; }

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

    static const KQShaderFragmentRowsEntry* rowsEntry(const std::string& name) {
        const KQShaderFunctionEntry* e = entry(name);
        return e && library_->abiVersion >= 5 && library_->rows ? &library_->rows[e - library_->functions]
                                                                : nullptr;
    }

    // Lays the source out in the given format, each row bytesPerRow long, the padding 0xCD.
    static void layOut(const Image& source, uint32_t format, uint64_t bytesPerRow,
                       std::vector<uint8_t>& bytes) {
        bytes.assign(bytesPerRow * static_cast<uint64_t>(source.height), 0xCD);
        const bool bgra = format == KQ_SHADER_PIXEL_FORMAT_BGRA8UNORM;
        for (int y = 0; y < source.height; ++y) {
            for (int x = 0; x < source.width; ++x) {
                const Pixel& p = source.at(x, y);
                uint8_t* out = bytes.data() + y * bytesPerRow + 4 * x;
                out[0] = bgra ? p[2] : p[0];
                out[1] = p[1];
                out[2] = bgra ? p[0] : p[2];
                out[3] = p[3];
            }
        }
    }

    // What a draw of the laid-out source onto a targetWidth x targetHeight target hands a fragment
    // function: the texture, the parameter block the library's functions read, the target's size and
    // the draw's serial. The resources point into the object, so it stays where it is made.
    struct DrawResources {
        KQShaderTexture texture;
        float parameters[4];
        KQShaderFragmentResources resources{};

        DrawResources(const std::vector<uint8_t>& bytes, uint64_t bytesPerRow, const Image& source,
                      uint32_t format, int targetWidth, int targetHeight, uint64_t serial)
            : texture{bytes.data(), bytesPerRow, static_cast<uint32_t>(source.width),
                      static_cast<uint32_t>(source.height), format},
              parameters{static_cast<float>(targetWidth), static_cast<float>(targetHeight),
                         1.0f / static_cast<float>(source.width), 1.0f / static_cast<float>(source.height)} {
            resources.textures[0] = &texture;
            resources.buffers[1] = parameters;
            resources.bufferLengths[1] = sizeof parameters;
            resources.targetWidth = static_cast<uint32_t>(targetWidth);
            resources.targetHeight = static_cast<uint32_t>(targetHeight);
            resources.drawSerial = serial;
        }
        DrawResources(const DrawResources&) = delete;
        DrawResources& operator=(const DrawResources&) = delete;
    };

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
        layOut(source, format, bytesPerRow, bytes);
        const DrawResources drawResources(bytes, bytesPerRow, source, format, targetWidth, targetHeight,
                                          drawSerial);
        const KQShaderFragmentResources& resources = drawResources.resources;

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

    static inline void* handle_ = nullptr;
    static inline void* narrowHandle_ = nullptr;
    static inline void* halfWideHandle_ = nullptr;
    static inline void* unwindowedHandle_ = nullptr;
    static inline const KQShaderLibrary* library_ = nullptr;
    static inline const KQShaderLibrary* ordinary_ = nullptr;
    static inline const KQShaderLibrary* narrow_ = nullptr;
    static inline const KQShaderLibrary* halfWide_ = nullptr;
    static inline const KQShaderLibrary* unwindowed_ = nullptr; // 512 bits without windows
};

inline const char* const kFragmentFunctions[] = {"fragment_shader_x", "fragment_shader_y",
                                                 "fragment_shader_sharpen"};

inline ::testing::AssertionResult samePixels(const Image& actual, const Image& expected) {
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

} // namespace KQShaderLibraryTesting
