// The X server killed under the running demo, as a crashed or closed display session would: the
// demo ends at once with one plain line and exit code 1, and still writes the snapshot it was asked
// for from its last good frame. In the tsan build a thread left running or a race on the way out
// changes the exit code, so the same test holds the teardown to that.

#include "Support/KQTestFolder.h"
#include "Support/X11ThrowawayDisplay.h"
#include "examples/Support/DemoPNG.h"
#include "examples/tests/tools/KQToolProcess.h"

#include <chrono>
#include <gtest/gtest.h>

TEST(DemoDisplayLoss, TheDemoEndsWithinASecondSaysSoPlainlyAndWritesItsSnapshot) {
    X11ThrowawayDisplay display;
    if (display.name().empty()) {
        GTEST_SKIP() << "no Xvfb to start on :170 to :179";
    }
    const KQTestFolder folder("kq-display-loss");
    const std::string snapshot = folder.path("last.png");

    KQToolRunOptions options;
    options.display = display.name();
    // Up and drawing: its first progress line comes a second after it starts.
    options.terminateOnOutput = "frames";
    options.instead = [&display] {
        display.kill();
    };
    options.giveUpSeconds = 40;
    const KQToolRun run = KQRunTool(
        KQ_TOOLS_DIR "/kqdrawing-demo",
        {"--size", "320x200", "--scale", "1", "--fps", "30", "--seconds", "60", "--snapshot", snapshot},
        folder.folder().string(), options);
    ASSERT_NE(run.out.find("on the X display"), std::string::npos) << run.out << run.err;
    ASSERT_GE(run.secondsAfterTerminate, 0) << "the demo never drew\n" << run.out << run.err;
    ASSERT_EQ(run.signal, 0) << "the demo did not end after its display was killed, or ended by signal "
                             << run.signal << "\n"
                             << run.err;
    EXPECT_LT(std::chrono::duration<double>(run.secondsAfterTerminate), kX11ClientEndsWithin)
        << run.secondsAfterTerminate << " s";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "kqdrawing-demo: the X display closed\n");

    DemoImage image;
    std::string error;
    ASSERT_TRUE(DemoPNG::read(snapshot, image, error)) << error << "\n" << run.out;
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 200);
    std::size_t lit = 0;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        lit += image.pixels[i] | image.pixels[i + 1] | image.pixels[i + 2] ? 1 : 0;
    }
    EXPECT_GT(lit, image.pixels.size() / 8) << "the snapshot holds no frame";
}
