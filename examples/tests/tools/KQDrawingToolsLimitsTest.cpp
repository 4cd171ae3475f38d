// The tools against sizes and memory a user's files or command line may ask for, and against being
// asked to stop: each refusal is a plain sentence and exit code 1, never an abort, and costs no more
// than the header that asked.

#include "Platform/Metal/MTLDevice.h"
#include "Support/KQTestFolder.h"
#include "examples/Support/DemoPNG.h"
#include "examples/tests/KQTestPNGFiles.h"
#include "examples/tests/tools/KQToolProcess.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

class KQDrawingToolsLimits : public ::testing::Test {
protected:
    void SetUp() override {
        // The tools run on the software device: the memory bounds here are the tools' own, and a
        // Vulkan driver (lavapipe's compiler above all) alone reserves more address space than the
        // limits these runs are given.
        const char* device = std::getenv("KQ_DEVICE");
        savedDevice_ = device ? std::optional<std::string>(device) : std::nullopt;
        setenv("KQ_DEVICE", "software", 1);
        limit_ = MTLCreateSystemDefaultDevice()->maxTextureDimension2D();
    }
    void TearDown() override {
        if (savedDevice_) {
            setenv("KQ_DEVICE", savedDevice_->c_str(), 1);
        } else {
            unsetenv("KQ_DEVICE");
        }
    }
    std::string path(const std::string& name) const { return folder_.path(name); }
    KQToolRun run(const std::string& tool, const std::vector<std::string>& arguments,
                  const KQToolRunOptions& options = {}) const {
        return KQRunTool(KQ_TOOLS_DIR "/" + tool, arguments, folder_.folder().string(), options);
    }
    std::string sides(uint64_t width, uint64_t height) const {
        return std::to_string(width) + " x " + std::to_string(height) + " pixels, larger than the " +
               std::to_string(limit_) + " pixels a side this device holds";
    }

    KQTestFolder folder_{"kq-limits"};
    std::optional<std::string> savedDevice_;
    uint64_t limit_ = 0;
};

// A few hundred bytes may declare gigabytes of pixels: the header alone is refused, as input, cursor
// or next screen, with the device's limit in words, in a few megabytes of memory.
TEST_F(KQDrawingToolsLimits, RenderRefusesSizesTheDeviceCannotHoldFromTheHeaderAlone) {
    const auto over = uint32_t(limit_ + 1);
    KQTestPNG::save(path("huge.png"), KQTestPNG::declaringOnly(32768, 32768));
    KQTestPNG::save(path("wide.png"), KQTestPNG::declaringOnly(over, 8, 8, 0));
    KQTestPNG::save(path("square.png"), KQTestPNG::declaringOnly(20000, 20000, 8, 0));
    KQTestPNG::save(path("valid.png"), KQTestPNG::grey(over, over, 128)); // a few hundred kB
    KQTestPNG::save(path("small.png"), KQTestPNG::grey(8, 8, 200));
    struct Case {
        std::vector<std::string> arguments;
        std::string words;
    };
    const std::vector<Case> cases = {
        {{path("huge.png")}, "'" + path("huge.png") + "' is " + sides(32768, 32768)},
        {{path("valid.png")}, sides(over, over)},
        {{path("wide.png")}, sides(over, 8)},
        {{path("small.png"), "--cursor", path("square.png"), "--at", "0,0,4,4"}, sides(20000, 20000)},
        {{path("small.png"), "--next", path("huge.png"), "--update", "0,0,1,1"}, sides(32768, 32768)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"-o", path("out.png")});
        KQToolRunOptions options;
        if (!kToolsAreSanitized) {
            options.addressSpaceBytes = uint64_t(2) << 30;
        }
        const KQToolRun r = run("kqdrawing-render", arguments, options);
        EXPECT_EQ(1, r.status) << c.words << "\n" << r.err;
        EXPECT_EQ(0, r.signal) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.words)) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("damaged")) << r.err;
        // The GPU drivers the device probes and the sanitizers' bookkeeping take tens of megabytes; a
        // decoded image would take gigabytes.
        EXPECT_LT(r.peakKilobytes, kToolsAreSanitized ? 768'000 : 256'000) << c.words;
        EXPECT_FALSE(fs::exists(path("out.png")));
    }
}

// An image the device holds, but more memory than the tool was given: a plain error, no output, and
// no abort. Drawing it through an address space that holds only the input and two of its copies.
TEST_F(KQDrawingToolsLimits, RenderRunningOutOfMemoryIsAPlainError) {
    if (kToolsAreSanitized) {
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
    }
    KQTestPNG::save(path("largest.png"), KQTestPNG::grey(uint32_t(limit_), uint32_t(limit_), 90));
    const uint64_t image = limit_ * limit_ * 4;
    KQToolRunOptions options;
    options.addressSpaceBytes = image * 3;
    const KQToolRun r = run("kqdrawing-render", {path("largest.png"), "-o", path("out.png")}, options);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ(0, r.signal) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("kqdrawing-render: ")) << r.err;
    EXPECT_TRUE(r.err.find("not enough memory") != std::string::npos ||
                r.err.find("too little memory") != std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
}

// The demo refuses a remote screen the device cannot hold before making anything, instead of
// drawing an empty window; out of memory is a plain error too.
TEST_F(KQDrawingToolsLimits, DemoRefusesRemoteScreensTheDeviceCannotHold) {
    const std::string over = std::to_string(limit_ + 1);
    struct Case {
        std::string size;
        std::string words;
    };
    for (const Case& c :
         {Case{over + "x800", "--size " + over + " x 800 is larger than the"},
          Case{"65535x65535", "--size 65535 x 65535 is larger than the " + std::to_string(limit_) +
                                  " pixels a side this device holds"}}) {
        KQToolRunOptions options;
        if (!kToolsAreSanitized) {
            options.addressSpaceBytes = uint64_t(4) << 30;
        }
        const KQToolRun r =
            run("kqdrawing-demo", {"--headless", "--seconds", "1", "--size", c.size}, options);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_EQ(0, r.signal) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.words)) << r.err;
        EXPECT_LT(r.peakKilobytes, kToolsAreSanitized ? 768'000 : 256'000);
    }
}

// SIGTERM ends the demo as the end of its run does (figures, snapshot, exit 0), and soon, even at one
// frame a second with the next frame a second away.
TEST_F(KQDrawingToolsLimits, DemoEndsCleanlyAndPromptlyOnSIGTERM) {
    KQToolRunOptions options;
    options.terminateOnOutput = "frames ("; // the first progress line, right after a frame
    options.giveUpSeconds = 20;
    const KQToolRun r = run(
        "kqdrawing-demo",
        {"--headless", "--size", "160x100", "--fps", "1", "--seconds", "60", "--snapshot", path("last.png")},
        options);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    ASSERT_GE(r.secondsAfterTerminate, 0) << "no progress line seen:\n" << r.out;
    EXPECT_LT(r.secondsAfterTerminate, 0.5) << "a stop request waits for the next frame a second away";
    EXPECT_NE(std::string::npos, r.out.find("frames drawn")) << r.out;
    DemoImage last;
    std::string error;
    EXPECT_TRUE(DemoPNG::read(path("last.png"), last, error)) << error;
}

} // namespace
