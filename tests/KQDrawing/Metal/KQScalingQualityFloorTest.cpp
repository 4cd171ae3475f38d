// How close the pipelines come to the truth on screen content, measured exactly as `make quality`
// measures it: a desktop drawn at 2x is area-reduced to the 1x screen a server sends and to the 1.5x
// picture a view of it should show; each pipeline enlarges the 1x image by 1.5 and is scored by its PSNR
// against that truth. The reference-image tests pin the bytes; this floor says whether a change that
// moves them made the picture worse. A change that makes it better raises the floor with it.

#include "bench/KQBenchGPU.h"
#include "bench/KQScreenImage.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The figures `make quality` prints for 1920 x 1080 and seed 1, less 0.05 dB.
constexpr double kThreePassFloor = 30.873 - 0.05;
constexpr double kOnePassFloor = 31.040 - 0.05;

TEST(ScalingQuality, BothPipelinesStayAtTheirFloorAt1_5x) {
    constexpr int kWidth = 1920;
    constexpr int kHeight = 1080;
    constexpr int kTargetWidth = kWidth * 3 / 2;
    constexpr int kTargetHeight = kHeight * 3 / 2;
    const KQScreenImage rendering = KQScreenImageMake(2 * kWidth, 2 * kHeight, 1);
    const KQScreenImage source = KQScreenImageAreaResample(rendering, kWidth, kHeight);
    const KQScreenImage truth = KQScreenImageAreaResample(rendering, kTargetWidth, kTargetHeight);
    const KQBenchGPU gpu;
    ASSERT_TRUE(gpu.ready()) << "no device or no shader library";
    struct Case {
        const char* pipeline;
        double factor;
        double floor;
    };
    for (const Case& c :
         {Case{"three passes", 1.0, kThreePassFloor}, Case{"one sharpen pass", 2.0, kOnePassFloor}}) {
        auto pipeline = gpu.pipelines->renderPipelineWithScalingFactor(c.factor, false);
        auto input = gpu.texture(kWidth, kHeight, &source);
        auto target = gpu.texture(kTargetWidth, kTargetHeight);
        ASSERT_TRUE(pipeline && input && target) << c.pipeline;
        gpu.drawFrame(*pipeline, input, target);
        const double psnr = KQScreenImagePSNR(KQBenchGPU::read(target), truth);
        EXPECT_GE(psnr, c.floor) << c.pipeline;
        RecordProperty(c.factor > 1.0 ? "onePassPSNR" : "threePassPSNR", std::to_string(psnr));
    }
}

} // namespace
