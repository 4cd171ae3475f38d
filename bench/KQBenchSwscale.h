#pragma once
// libswscale as the quality figures' yardstick, loaded at run time so that the programs build and run
// where only its headers are (and say so where it is missing). Planar RGB on both sides, so that no
// colour-space conversion or chroma subsampling enters the comparison.

#include "KQScreenImage.h"

#include <cstdint>
#include <optional>
#include <vector>

struct KQBenchSwscale {
    // libswscale's filters the figures compare with; each runs with its most accurate rounding.
    enum class Filter { lanczos, bicubic, bilinear };

    // Whether libswscale could be loaded.
    static bool available();
    // What `scale` sets up once, kept so that a benchmark times only the scaling itself.
    class Scaler;
};

class KQBenchSwscale::Scaler {
public:
    Scaler(const KQScreenImage& source, int width, int height, Filter filter);
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;

    // Whether libswscale made a context for these sizes and flags.
    bool ready() const { return context_ != nullptr; }
    // One scaling of the source into the planes.
    void scale();
    // The last scaling's result as an image.
    KQScreenImage result() const;

private:
    int sourceWidth_, sourceHeight_, width_, height_;
    std::vector<uint8_t> in_[3];
    std::vector<uint8_t> out_[3];
    void* context_ = nullptr;
};

// The source scaled once, or nothing when libswscale is missing or refuses.
std::optional<KQScreenImage> KQBenchSwscaleResize(const KQScreenImage& source, int width, int height,
                                                  KQBenchSwscale::Filter filter);
