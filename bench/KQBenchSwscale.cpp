/*
 * Loads libswscale with dlopen on first use and scales images through it as three separate 8-bit
 * planes. A Scaler splits the source into planes and makes its context once, scale fills the
 * output planes, and result interleaves them again. Without the headers the same interface still
 * compiles, but available answers false and no context is ever made.
 */
#include "KQBenchSwscale.h"

#include <dlfcn.h>

#if __has_include(<libswscale/swscale.h>)
extern "C" {
#include <libswscale/swscale.h>
}
#define KQ_BENCH_HAVE_SWSCALE 1
#endif

namespace {

#ifdef KQ_BENCH_HAVE_SWSCALE
struct Entry {
    decltype(&sws_getContext) getContext = nullptr;
    decltype(&sws_scale) scale = nullptr;
    decltype(&sws_freeContext) freeContext = nullptr;

    Entry() {
        // The unversioned name is tried first, then the versioned ones from newest to oldest. The
        // search ends at the first library that opens, and the handle stays open so that the
        // function pointers remain valid.
        for (const char* name : {"libswscale.so", "libswscale.so.7", "libswscale.so.6", "libswscale.so.5"}) {
            if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
                getContext = reinterpret_cast<decltype(getContext)>(dlsym(handle, "sws_getContext"));
                scale = reinterpret_cast<decltype(scale)>(dlsym(handle, "sws_scale"));
                freeContext = reinterpret_cast<decltype(freeContext)>(dlsym(handle, "sws_freeContext"));
                break;
            }
        }
    }
    bool ready() const { return getContext && scale && freeContext; }
};

const Entry& entry() {
    // A function-local static runs the search once, even when several threads ask first, and a
    // failed search is not repeated.
    static const Entry loaded;
    return loaded;
}

int flagsOf(KQBenchSwscale::Filter filter) {
    switch (filter) {
    case KQBenchSwscale::Filter::lanczos:
        return SWS_LANCZOS;
    case KQBenchSwscale::Filter::bicubic:
        return SWS_BICUBIC;
    case KQBenchSwscale::Filter::bilinear:
        return SWS_BILINEAR;
    }
    return SWS_LANCZOS;
}

// GBRP holds the planes G, B, R.
constexpr int kChannelOfPlane[3] = {1, 2, 0};
#endif

} // namespace

bool KQBenchSwscale::available() {
#ifdef KQ_BENCH_HAVE_SWSCALE
    return entry().ready();
#else
    return false;
#endif
}

KQBenchSwscale::Scaler::Scaler(const KQScreenImage& source, int width, int height, Filter filter)
    : sourceWidth_(source.width), sourceHeight_(source.height), width_(width), height_(height) {
#ifdef KQ_BENCH_HAVE_SWSCALE
    // Returning here leaves context_ null, so ready is false and scale does nothing.
    if (!available() || width <= 0 || height <= 0) {
        return;
    }
    for (int plane = 0; plane < 3; ++plane) {
        in_[plane].resize(static_cast<size_t>(sourceWidth_) * sourceHeight_);
        out_[plane].resize(static_cast<size_t>(width_) * height_);
    }
    for (size_t i = 0; i < in_[0].size(); ++i) {
        for (int plane = 0; plane < 3; ++plane) {
            // Plane 0 takes green, so for pixel 5 it reads byte 4 * 5 + 1 = 21. Alpha is not
            // carried over.
            in_[plane][i] = source.rgba[4 * i + kChannelOfPlane[plane]];
        }
    }
    // The context is tied to both sizes and the filter, so another size needs another Scaler. A
    // null return shows up through ready.
    context_ =
        entry().getContext(sourceWidth_, sourceHeight_, AV_PIX_FMT_GBRP, width_, height_, AV_PIX_FMT_GBRP,
                           flagsOf(filter) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                           nullptr, nullptr, nullptr);
#else
    (void)filter;
#endif
}

KQBenchSwscale::Scaler::~Scaler() {
#ifdef KQ_BENCH_HAVE_SWSCALE
    if (context_) {
        entry().freeContext(static_cast<SwsContext*>(context_));
    }
#endif
}

void KQBenchSwscale::Scaler::scale() {
#ifdef KQ_BENCH_HAVE_SWSCALE
    if (!context_) {
        return;
    }
    const uint8_t* const inPlanes[4] = {in_[0].data(), in_[1].data(), in_[2].data(), nullptr};
    // The planes are packed at one byte per pixel, so each stride equals the width. The fourth
    // entry is unused because GBRP has three planes.
    const int inStrides[4] = {sourceWidth_, sourceWidth_, sourceWidth_, 0};
    uint8_t* const outPlanes[4] = {out_[0].data(), out_[1].data(), out_[2].data(), nullptr};
    const int outStrides[4] = {width_, width_, width_, 0};
    entry().scale(static_cast<SwsContext*>(context_), inPlanes, inStrides, 0, sourceHeight_, outPlanes,
                  outStrides);
#endif
}

KQScreenImage KQBenchSwscale::Scaler::result() const {
    KQScreenImage image(width_, height_);
#ifdef KQ_BENCH_HAVE_SWSCALE
    for (size_t i = 0; i < out_[0].size(); ++i) {
        for (int plane = 0; plane < 3; ++plane) {
            image.rgba[4 * i + kChannelOfPlane[plane]] = out_[plane][i];
        }
    }
#endif
    return image;
}

std::optional<KQScreenImage> KQBenchSwscaleResize(const KQScreenImage& source, int width, int height,
                                                  KQBenchSwscale::Filter filter) {
    KQBenchSwscale::Scaler scaler(source, width, height, filter);
    if (!scaler.ready()) {
        return std::nullopt;
    }
    scaler.scale();
    return scaler.result();
}
