// Which passes of a command buffer the software device runs together band by band, and that whatever it
// chooses, every texture ends with the bytes of the passes run one whole pass after another.

#include "Platform/Metal/MetalTestSupport.h"

#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace MetalTestSupport;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// One pass: what it samples (a texture's index, or -1 for a solid colour), where it draws and how.
struct PassShape {
    int source;
    int target;
    const char* function;
    bool blend = false;
};

struct ChainCase {
    const char* name;
    std::vector<PassShape> passes;
    NSUInteger passesInBands; // on one worker, where every chain the device makes is planned
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

const ChainCase kCases[] = {
    {"EachPassSamplesThePreviousTarget",
     {{0, 1, "fragment_sample_nearest"},
      {1, 2, "fragment_sample_nearest"},
      {2, 3, "fragment_sample_nearest"}},
     3},
    {"ABlendOverThePreviousTarget", {{0, 1, "fragment_sample_nearest"}, {-1, 1, "fragment_solid", true}}, 2},
    // The second blend follows the sampler's rows, not the first blend's alone: it starts a pass of its own.
    {"TwoBlendsOverOneTarget",
     {{0, 1, "fragment_sample_nearest"}, {-1, 1, "fragment_solid", true}, {-1, 1, "fragment_solid", true}},
     2},
    {"AFunctionThatDeclaresNoReach",
     {{0, 1, "fragment_sample_nearest"}, {1, 2, "fragment_sample_nearest_undeclared"}},
     0},
    // The third pass writes what the first reads: it waits for the whole of the first two.
    {"APassOverwritesWhatAnEarlierOneReads",
     {{0, 1, "fragment_sample_nearest"},
      {1, 2, "fragment_sample_nearest"},
      {2, 0, "fragment_sample_nearest"}},
     2},
    // The third pass reads the first pass's target, which the bands order by the second pass alone.
    {"APassReadsTheTargetOfOneBeforeThePrevious",
     {{0, 1, "fragment_sample_nearest"},
      {1, 2, "fragment_sample_nearest"},
      {1, 3, "fragment_sample_nearest"}},
     2},
};

struct Drawn {
    std::vector<Bytes> textures;
    NSUInteger passesInBands = 0;
};

// The quad of every pass: the whole target, its texture coordinate flipped along y, so that no row
// reads the row at its own place and a band run out of order shows.
Drawn run(const ChainCase& c, unsigned workers, bool banding) {
    Harness h(workers);
    h.device->setBandingForTesting(banding);
    std::vector<std::shared_ptr<MTLTexture>> textures;
    for (unsigned i = 0; i < 4; ++i) {
        textures.push_back(h.texture(61, 97, noise(61 * 97 * 4, i + 1)));
    }
    auto quadBuffer =
        h.vertices(std::array<Vertex, 4>{{{-1, -1, 0, 0}, {-1, 1, 0, 1}, {1, -1, 1, 0}, {1, 1, 1, 1}}});
    auto commandBuffer = h.queue->commandBuffer();
    for (const PassShape& p : c.passes) {
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(h.pass(textures[p.target]));
        const Bindings bindings = p.source >= 0 ? sampling(textures[p.source]) : solid({200, 100, 50, 128});
        Harness::encode(*encoder,
                        h.pipeline(p.function, MTLPixelFormatBGRA8Unorm, p.blend ? sourceOver() : Blend{}),
                        quadBuffer, bindings);
        encoder->endEncoding();
    }
    commandBuffer->commit();
    EXPECT_EQ(h.refusals(), 0u);
    Drawn drawn;
    for (const auto& texture : textures) {
        drawn.textures.push_back(Harness::bytes(*texture));
    }
    drawn.passesInBands = h.device->passesRunInBands();
    return drawn;
}

class SoftwareChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(SoftwareChains, RunTheLinkedPassesInBandsWithThePassByPassBytes) {
    const ChainCase& c = GetParam();
    const Drawn whole = run(c, 1, false);
    EXPECT_EQ(whole.passesInBands, 0u);
    const Drawn one = run(c, 1, true);
    EXPECT_EQ(one.passesInBands, c.passesInBands);
    EXPECT_EQ(one.textures, whole.textures);
    EXPECT_EQ(run(c, 4, true).textures, whole.textures);
}

INSTANTIATE_TEST_SUITE_P(CommandBuffers, SoftwareChains, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

} // namespace
