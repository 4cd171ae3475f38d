// Where the software device keeps a texture's pixels: zeroed, the first pixel at its place within a
// page, and a texture of 2 MiB or more in a mapping of its own from a 2 MiB boundary that the kernel is
// asked to back with huge pages, no larger than the texture's pages and gone once the texture is.

#include "Platform/Metal/Software/MTLTextureSoftware.h"

#include "Platform/Metal/MetalTestSupport.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace MetalTestSupport;

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The mapping of /proc/self/smaps that holds address, if any: its range and its VmFlags.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string flags;
    bool found = false;
};

Mapping mappingHolding(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    Mapping mapping;
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char dash = 0;
        std::istringstream words(line);
        if (words >> std::hex >> start >> dash >> end && dash == '-') {
            inside = at >= start && at < end;
            if (inside) {
                mapping =
                    Mapping{static_cast<std::uintptr_t>(start), static_cast<std::uintptr_t>(end), {}, true};
            }
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            mapping.flags = line.substr(8) + " ";
        }
    }
    return mapping;
}

bool kernelHasHugePages() {
    return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
}

struct Size {
    const char* name;
    NSUInteger width;
    NSUInteger height;
    bool ownMapping; // 2 MiB or more with the page before the first pixel
};

class MTLTextureSoftwareStorage : public testing::TestWithParam<Size> {};

const Size kSizes[] = {
    {"OnePixel", 1, 1, false},
    {"Cursor", 64, 64, false},
    {"JustUnderAHugePage", 511, 1023, false},   // with the page before its first pixel, under 2 MiB
    {"AHugePageWithItsSlack", 511, 1024, true}, // exactly 2 MiB with that page
    {"OddWidth", 1921, 1081, true},
    {"Drawable", 2880, 1620, true},
};

} // namespace

TEST_P(MTLTextureSoftwareStorage, PixelsStartZeroedAtTheirPlaceInAPageAndTakeEveryByteTheyAreGiven) {
    const Size& size = GetParam();
    Harness h;
    auto texture = std::static_pointer_cast<MTLTextureSoftware>(h.texture(size.width, size.height));
    ASSERT_TRUE(texture);
    EXPECT_EQ(h.device->memoryInUse(), size.width * size.height * 4) << "the budget counts the pixels alone";
    const auto first = reinterpret_cast<std::uintptr_t>(texture->bytes());
    EXPECT_EQ(first % kPage, 2048u + 256u);

    const std::size_t bytes = size.width * size.height * 4;
    std::vector<std::uint8_t> back(bytes, 0xEE);
    ASSERT_TRUE(
        texture->getBytes(back.data(), size.width * 4, MTLRegionMake2D(0, 0, size.width, size.height), 0));
    EXPECT_EQ(back, std::vector<std::uint8_t>(bytes, 0));

    // The first and the last pixel, which lie next to the slack the storage keeps on either side.
    std::vector<std::uint8_t> pattern(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    }
    ASSERT_TRUE(texture->replaceRegion(MTLRegionMake2D(0, 0, size.width, size.height), 0, pattern.data(),
                                       size.width * 4));
    ASSERT_TRUE(
        texture->getBytes(back.data(), size.width * 4, MTLRegionMake2D(0, 0, size.width, size.height), 0));
    EXPECT_EQ(back, pattern);
}

TEST_P(MTLTextureSoftwareStorage, ALargeTextureHasAHugePageMappingOfItsOwnThatGoesWithIt) {
    const Size& size = GetParam();
    if (!kernelHasHugePages()) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    Harness h;
    auto texture = std::static_pointer_cast<MTLTextureSoftware>(h.texture(size.width, size.height));
    ASSERT_TRUE(texture);
    const std::uint8_t* last = texture->bytes() + size.width * size.height * 4 - 1;
    const Mapping mapping = mappingHolding(texture->bytes());
    ASSERT_TRUE(mapping.found);
    EXPECT_EQ(mappingHolding(last).start, mapping.start) << "every pixel lies in the one mapping";
    if (!size.ownMapping) {
        EXPECT_EQ(mapping.flags.find(" hg "), std::string::npos) << "a small texture stays on the heap";
        return;
    }
    EXPECT_EQ(mapping.start % kHugePage, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(texture->bytes()) - mapping.start, 2048u + 256u);
    // Nothing past the last pixel's page: the kernel backs whole 2 MiB pieces with huge pages and the
    // tail with small ones, so the texture is no more resident than it was in small pages.
    EXPECT_EQ(mapping.end, (reinterpret_cast<std::uintptr_t>(last) + kPage) & ~(kPage - 1));
    EXPECT_NE(mapping.flags.find(" hg "), std::string::npos) << "VmFlags:" << mapping.flags;

    const std::uintptr_t start = mapping.start;
    texture.reset();
    const Mapping after = mappingHolding(reinterpret_cast<const void*>(start));
    EXPECT_FALSE(after.found && after.start == start && after.flags.find(" hg ") != std::string::npos)
        << "the mapping is given back with the texture";
}

INSTANTIATE_TEST_SUITE_P(Sizes, MTLTextureSoftwareStorage, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<Size>& info) {
                             return std::string(info.param.name);
                         });
