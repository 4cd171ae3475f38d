// kqdrawing-quality: how close each scaler comes to the truth on screen content, printed as one table.
//
// A desktop is drawn at twice the remote screen's size, as a HiDPI machine renders it. Reduced by
// exact area averaging to 1x, it is what a 1x remote screen sends; reduced the same way to 1.5x, it
// is the truth a 1.5x view of that screen should show. Each scaler enlarges the 1x image by 1.5 and
// is scored by its PSNR against the truth over the colour channels.
//
//     kqdrawing-quality [--size WxH] [--seed N]      (the 1x size, 1920x1080 by default)

#include "KQBenchGPU.h"
#include "KQBenchSwscale.h"
#include "KQScreenImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Options {
    int width = 1920;
    int height = 1080;
    unsigned seed = 1;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (argument == "--size" && value) {
            int w = 0, h = 0;
            char end = 0;
            // Sizes whose 2x rendering stays a sane allocation.
            if (std::sscanf(value, "%dx%d%c", &w, &h, &end) != 2 || w < 8 || h < 8 || w > 8192 || h > 8192) {
                return std::nullopt;
            }
            options.width = w;
            options.height = h;
            ++i;
        } else if (argument == "--seed" && value) {
            char* end = nullptr;
            const unsigned long seed = std::strtoul(value, &end, 10);
            if (!*value || *end) {
                return std::nullopt;
            }
            options.seed = static_cast<unsigned>(seed);
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Our pipeline for that backing scale factor, drawing the source into a target of the truth's size.
std::optional<KQScreenImage> ours(const KQBenchGPU& gpu, const KQScreenImage& source, int width, int height,
                                  double scaleFactor) {
    auto pipeline = gpu.pipelines->renderPipelineWithScalingFactor(scaleFactor, false);
    auto input = gpu.texture(source.width, source.height, &source);
    auto target = gpu.texture(width, height);
    if (!pipeline || !input || !target) {
        return std::nullopt;
    }
    gpu.drawFrame(*pipeline, input, target);
    return KQBenchGPU::read(target);
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--size WxH] [--seed N]\n", argv[0]);
        return 2;
    }
    const int width = options->width * 3 / 2;
    const int height = options->height * 3 / 2;
    const KQScreenImage rendering = KQScreenImageMake(options->width * 2, options->height * 2, options->seed);
    const KQScreenImage source = KQScreenImageAreaResample(rendering, options->width, options->height);
    const KQScreenImage truth = KQScreenImageAreaResample(rendering, width, height);

    const KQBenchGPU gpu;
    if (!gpu.ready()) {
        std::fprintf(stderr, "kqdrawing-quality: no device or no shader library\n");
        return 1;
    }

    struct Row {
        const char* name;
        std::optional<KQScreenImage> image;
    };
    std::vector<Row> rows;
    rows.push_back({"KQDrawing, three passes (backing factor 1.0)", ours(gpu, source, width, height, 1.0)});
    rows.push_back(
        {"KQDrawing, one sharpen pass (backing factor 2.0)", ours(gpu, source, width, height, 2.0)});
    rows.push_back(
        {"libswscale Lanczos", KQBenchSwscaleResize(source, width, height, KQBenchSwscale::Filter::lanczos)});
    rows.push_back(
        {"libswscale bicubic", KQBenchSwscaleResize(source, width, height, KQBenchSwscale::Filter::bicubic)});
    rows.push_back({"bilinear", KQScreenImageBilinear(source, width, height)});
    if (!rows[0].image) {
        std::fprintf(stderr, "kqdrawing-quality: the three-pass pipeline drew nothing\n");
        return 1;
    }

    std::optional<double> lanczos;
    if (rows[2].image) {
        lanczos = KQScreenImagePSNR(*rows[2].image, truth);
    }
    std::printf("%dx%d drawn at 2x, area-reduced to %dx%d and enlarged to %dx%d; PSNR against the 2x drawing "
                "area-reduced to %dx%d.\n\n",
                options->width, options->height, options->width, options->height, width, height, width,
                height);
    std::printf("| scaler | PSNR (dB) | against libswscale Lanczos |\n|---|---:|---:|\n");
    for (const Row& row : rows) {
        if (!row.image) {
            std::printf("| %s | (not installed) | |\n", row.name);
            continue;
        }
        const double psnr = KQScreenImagePSNR(*row.image, truth);
        if (lanczos) {
            std::printf("| %s | %.2f | %+.2f |\n", row.name, psnr, psnr - *lanczos);
        } else {
            std::printf("| %s | %.2f | |\n", row.name, psnr);
        }
    }
    return 0;
}
