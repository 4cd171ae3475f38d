// The example programs run as a user runs them: as processes, with files, exit codes and words.

#include "Support/KQTestFiles.h"
#include "Support/KQTestFolder.h"
#include "Support/X11TestDisplay.h"
#include "examples/Support/DemoPNG.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// What a finished run leaves behind. A status of -1 means the command did not exit by itself; exit
// codes lie between 0 and 255, so -1 can match neither the 0 nor the 1 the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Every test gets a fresh fixture object and so its own folder_. Tests name files bare and let
// path() place them; the tools get the full path in their arguments.
class KQDrawingToolsTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return folder_.path(name); }

    // Runs a tool of the build with the arguments, in an environment with or without a display and
    // with the variables given ("NAME=value ...").
    Outcome run(const std::string& tool, const std::string& arguments, const std::string& display = "",
                const std::string& variables = "") const {
        // The variables stand after env's own options, so env takes them as assignments for the
        // tool alone. An empty display unsets DISPLAY instead of setting it to nothing. The shell
        // splits the arguments at spaces, which is how one string carries several. Input comes
        // from /dev/null, so a tool that reads it meets the end at once instead of waiting.
        const std::string command =
            (display.empty() ? std::string("env -u DISPLAY ") : "env DISPLAY=" + display + " ") + variables +
            " " + KQ_TOOLS_DIR "/" + tool + " " + arguments + " >" + path("stdout") + " 2>" + path("stderr") +
            " </dev/null";
        Outcome outcome;
        const int raw = std::system(command.c_str());
        // system() returns a wait status, not the exit code: on Linux an exit code of 1 arrives as
        // 256, so it must be unpacked before it is compared.
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        // Both capture files are overwritten by the next run, so their text is copied into the
        // outcome here. A test can then hold the outcomes of several runs side by side.
        outcome.out = KQTestReadFile(path("stdout"));
        outcome.err = KQTestReadFile(path("stderr"));
        return outcome;
    }

    // A failed ASSERT returns from this helper only; the test is marked as failed but goes on
    // without the file.
    void write(const std::string& name, const DemoImage& image) const {
        std::string error;
        ASSERT_TRUE(DemoPNG::write(path(name), image, error)) << error;
    }

    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // read the caller still gets an image, so tests that index into the pixels compare sizes
    // first.
    DemoImage read(const std::string& name) const {
        DemoImage image;
        std::string error;
        EXPECT_TRUE(DemoPNG::read(path(name), image, error)) << error;
        return image;
    }

    // Opaque pixels that depend on the seed alone, so a failure repeats exactly. With no pattern
    // or symmetry in them, a flipped, shifted or channel-swapped picture does not compare equal.
    static DemoImage noise(int width, int height, uint32_t seed) {
        DemoImage image(width, height);
        uint32_t state = seed;
        for (size_t i = 0; i < image.pixels.size(); ++i) {
            // A linear congruential step that relies on unsigned wrap-around at 32 bits. Only the
            // top byte is used, as the low bits of such a sequence repeat after short periods.
            // Seed 1 gives the state 1015568748, whose top byte is 60. The state also advances for
            // the alpha bytes, whose value is then fixed at 255.
            state = state * 1664525u + 1013904223u;
            image.pixels[i] = (i % 4 == 3) ? 255 : uint8_t(state >> 24);
        }
        return image;
    }

    // Holds the pictures of a test and also the captured stdout and stderr, so those two names
    // must not be used for anything else.
    KQTestFolder folder_{"kq-tools"};
};

// A window of 37 x 23 points at scale 1 has as many pixels as the input, so nothing is scaled and
// the bytes must match exactly. Rows of 148 bytes would show any padding left in by a wrong row
// stride.
TEST_F(KQDrawingToolsTest, RenderAtOneToOneWritesBackTheSamePixels) {
    const DemoImage input = noise(37, 23, 1);
    write("in.png", input);
    const Outcome outcome =
        run("kqdrawing-render", path("in.png") + " --window 37x23 --scale 1 -o " + path("out.png"));
    ASSERT_EQ(0, outcome.status) << outcome.err;
    // Warnings count as well: a run that succeeds must say nothing on standard error.
    EXPECT_EQ("", outcome.err);
    const DemoImage out = read("out.png");
    EXPECT_EQ(input.width, out.width);
    EXPECT_EQ(input.height, out.height);
    EXPECT_EQ(input.pixels, out.pixels);
}

// The same command line is run twice with only KQ_DEVICE changed, so a difference between the two
// pictures comes from the device.
TEST_F(KQDrawingToolsTest, RenderSaysWhichDeviceDrewAndEveryDeviceDrawsTheSameWindow) {
    const DemoImage input = noise(48, 32, 4);
    write("in.png", input);
    DemoImage cursor(6, 6);
    for (size_t i = 0; i < cursor.pixels.size(); ++i) {
        // The product wraps at 256: the first pixel's alpha is 3 x 37 = 111, the second's is 7 x
        // 37 = 259, which becomes 3. The blending thus meets nearly clear and nearly opaque
        // pixels.
        cursor.pixels[i] = uint8_t(i * 37); // alpha varies too
    }
    write("cursor.png", cursor);
    // Ends in "-o " so that each run can append its own output file.
    const std::string arguments =
        path("in.png") + " --window 48x32 --scale 2 --cursor " + path("cursor.png") + " --at 5,6,6,6 -o ";
    const Outcome software =
        run("kqdrawing-render", arguments + path("software.png"), "", "KQ_DEVICE=software");
    ASSERT_EQ(0, software.status) << software.err;
    EXPECT_NE(std::string::npos, software.out.find("drawn on the Software device")) << software.out;
    const Outcome vulkan = run("kqdrawing-render", arguments + path("vulkan.png"), "", "KQ_DEVICE=vulkan");
    // Only this one message skips the test. Any other failure of the Vulkan run falls through to
    // the assertion below and is reported.
    if (vulkan.status != 0 && vulkan.err.find("no GPU device") != std::string::npos) {
        GTEST_SKIP() << "this machine has no Vulkan device";
    }
    ASSERT_EQ(0, vulkan.status) << vulkan.err;
    EXPECT_NE(std::string::npos, vulkan.out.find("drawn on the Vulkan")) << vulkan.out;
    // Twice the size is an integer ratio, so the frame is the same bytes; the cursor's 12 x 12 pixels are
    // blended by each device's own blending, which may round a level apart.
    const DemoImage a = read("software.png");
    const DemoImage b = read("vulkan.png");
    ASSERT_EQ(a.pixels.size(), b.pixels.size());
    int largest = 0;
    size_t differing = 0;
    // Steps by pixel and keeps the worst of its four channels, so a pixel that is off in three
    // channels counts once. That makes the count comparable with the cursor's 144 pixels.
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        int here = 0;
        for (size_t c = 0; c < 4; ++c) {
            here = std::max(here, std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c])));
        }
        largest = std::max(largest, here);
        differing += here != 0;
    }
    EXPECT_LE(largest, 1);
    EXPECT_LE(differing, 12u * 12u);
}

TEST_F(KQDrawingToolsTest, RenderWithoutAnyVulkanDriverDrawsOnTheSoftwareDeviceSilently) {
    write("in.png", noise(16, 8, 5));
    // The Vulkan loader knows the driver list by an older and a newer variable name; both point at
    // a file that does not exist, so no installed driver is found whichever name the loader reads.
    const std::string noDriver =
        "VK_ICD_FILENAMES=" + path("no-such-driver.json") + " VK_DRIVER_FILES=" + path("no-such-driver.json");
    // KQ_DEVICE is set to auto explicitly, so that a value inherited from the environment of the
    // test run cannot choose the device.
    const Outcome automatic =
        run("kqdrawing-render", path("in.png") + " -o " + path("out.png"), "", noDriver + " KQ_DEVICE=auto");
    ASSERT_EQ(0, automatic.status) << automatic.err;
    EXPECT_EQ("", automatic.err);
    EXPECT_NE(std::string::npos, automatic.out.find("drawn on the Software device")) << automatic.out;
    // Asked for by name, a device that is not there is a plain refusal.
    const Outcome vulkan = run("kqdrawing-render", path("in.png") + " -o " + path("out.png"), "",
                               noDriver + " KQ_DEVICE=vulkan");
    EXPECT_EQ(1, vulkan.status);
    EXPECT_NE(std::string::npos, vulkan.err.find("no GPU device is available")) << vulkan.err;
}

// The benchmarks' screen image through every pipeline, on the software and on the Vulkan device: the
// same window at 1:1 and integer ratios, within one level elsewhere.
TEST_F(KQDrawingToolsTest, RenderOfTheScreenImageAgreesOnEveryDevice) {
    struct Case {
        const char* window;
        const char* scale;
        // True where both devices must give identical bytes, false where one level of difference
        // per channel is allowed.
        bool exact;
    };
    // Window points times scale give the pixels drawn: 960x540 at 2 is 1920x1080, while the same
    // window at 1 is half of that each way. The two runs of each case are compared with each
    // other, not with a stored picture.
    const Case cases[] = {
        {"1920x1080", "1", true},  // three passes, 1:1
        {"960x540", "2", true},    // one pass, 1:1
        {"960x540", "1", true},    // three passes, halved
        {"1440x810", "1", false},  // three passes, reduced to three quarters
        {"1280x720", "2", false},  // one pass, enlarged by four thirds
        {"2880x1620", "1", false}, // three passes, enlarged by one and a half
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " at " + c.scale);
        const std::string arguments =
            std::string(KQ_SCREEN_IMAGE) + " --window " + c.window + " --scale " + c.scale + " -o ";
        const Outcome software =
            run("kqdrawing-render", arguments + path("software.png"), "", "KQ_DEVICE=software");
        ASSERT_EQ(0, software.status) << software.err;
        // Validation is switched on for this run and its messages are searched for below, since
        // the exit code alone need not reveal them.
        const Outcome vulkan = run("kqdrawing-render", arguments + path("vulkan.png"), "",
                                   "KQ_DEVICE=vulkan KQ_VULKAN_VALIDATION=1");
        if (vulkan.status != 0 && vulkan.err.find("no GPU device") != std::string::npos) {
            GTEST_SKIP() << "this machine has no Vulkan device";
        }
        ASSERT_EQ(0, vulkan.status) << vulkan.err;
        EXPECT_EQ(std::string::npos, vulkan.err.find("Vulkan validation")) << vulkan.err;
        const DemoImage a = read("software.png");
        const DemoImage b = read("vulkan.png");
        ASSERT_EQ(a.pixels.size(), b.pixels.size());
        int largest = 0;
        // Compares every byte, alpha included. The size check above keeps the index within both
        // images.
        for (size_t i = 0; i < a.pixels.size(); ++i) {
            largest = std::max(largest, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
        }
        EXPECT_LE(largest, c.exact ? 0 : 1);
    }
}

// The first picture is sent whole, then two rectangles of the second, with the cursor on top. Each
// output pixel must therefore come from exactly one known source, and a pixel of the second
// picture outside the rectangles means too much was sent.
TEST_F(KQDrawingToolsTest, RenderPlacesTheCursorAndSendsOnlyTheUpdatedRectangles) {
    const DemoImage input = noise(40, 30, 2), next = noise(40, 30, 3);
    write("in.png", input);
    write("next.png", next);
    DemoImage cursor(4, 4); // opaque red, RGBA
    for (size_t i = 0; i < cursor.pixels.size(); i += 4) {
        cursor.pixels[i] = 255;
        cursor.pixels[i + 3] = 255;
    }
    write("cursor.png", cursor); // written as BGRA bytes: read back as RGBA it is blue
    const Outcome outcome =
        run("kqdrawing-render", path("in.png") + " --window 40x30 --scale 1 --cursor " + path("cursor.png") +
                                    " --at 2,3,4,4 --next " + path("next.png") +
                                    " --update 20,0,10,10 --update 0,20,5,5 -o " + path("out.png"));
    ASSERT_EQ(0, outcome.status) << outcome.err;
    const DemoImage out = read("out.png");
    ASSERT_EQ(40, out.width);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            // The cursor rectangle counts from the top-left, as the update rectangles do.
            const bool inCursor = x >= 2 && x < 6 && y >= 3 && y < 7;
            // Rectangles are half open: 20,0,10,10 covers columns 20 to 29 and rows 0 to 9. Pixel
            // (25, 5) must come from the second picture and (25, 25) from the first; counting rows
            // from the bottom would swap the two.
            const bool updated = (x >= 20 && x < 30 && y < 10) || (x < 5 && y >= 20 && y < 25);
            const uint8_t* expected = updated ? next.pixel(x, y) : input.pixel(x, y);
            const uint8_t* got = out.pixel(x, y);
            if (inCursor) {
                ASSERT_EQ(255, got[0]) << x << "," << y; // blue, opaque, over whatever was there
                ASSERT_EQ(0, got[1]) << x << "," << y;
                ASSERT_EQ(0, got[2]) << x << "," << y;
            } else {
                // ASSERT stops at the first wrong pixel, where EXPECT could print up to 1200
                // messages.
                ASSERT_EQ(0, std::memcmp(expected, got, 4)) << x << "," << y << (updated ? " (updated)" : "");
            }
        }
    }
}

// The output size follows the window, not the input: 50 x 30 points at scale 2 give 100 x 60
// pixels, although the picture is 64 x 40.
TEST_F(KQDrawingToolsTest, RenderWritesTheWindowImageAtItsBackingScale) {
    write("in.png", noise(64, 40, 4));
    const Outcome outcome =
        run("kqdrawing-render", path("in.png") + " --window 50x30 --scale 2 -o " + path("out.png"));
    ASSERT_EQ(0, outcome.status) << outcome.err;
    const DemoImage out = read("out.png");
    EXPECT_EQ(100, out.width);
    EXPECT_EQ(60, out.height);
}

TEST_F(KQDrawingToolsTest, RenderRefusesBadInputInPlainWordsAndWritesNothing) {
    write("in.png", noise(8, 8, 5));
    write("other.png", noise(9, 8, 6));
    // One pixel over the 16384 named in the expected message, and only one row high, so the file
    // is a complete picture refused for its width alone.
    write("wide.png", DemoImage(16385, 1));
    std::ofstream(path("text.png")) << "plain text, not an image";
    // Half of a valid file still begins with the PNG signature, so it must be reported as damaged
    // and not as something other than a PNG.
    fs::copy_file(path("in.png"), path("cut.png"));
    fs::resize_file(path("cut.png"), fs::file_size(path("in.png")) / 2);
    struct Case {
        std::string arguments;
        const char* words;
    };
    const std::string out = " -o " + path("out.png");
    // Each case pairs a command line with a part of the message it must produce. In the window
    // case 9000 points at scale 2 ask for 18000 pixels.
    for (const Case& c :
         {Case{path("missing.png") + out, "cannot open"}, Case{path("text.png") + out, "is not a PNG file"},
          Case{path("cut.png") + out, "damaged PNG"},
          Case{path("in.png") + " --window 8by8" + out, "--window wants WIDTHxHEIGHT"},
          Case{path("in.png") + " --cursor " + path("in.png") + out, "--cursor needs --at"},
          Case{path("in.png") + " --next " + path("other.png") + " --update 0,0,1,1" + out,
               "must have the same size"},
          Case{path("wide.png") + out,
               "16385 x 1 pixels, larger than the 16384 pixels a side this device holds"},
          Case{path("in.png") + " --window 9000x10 --scale 2" + out, "windows hold"},
          Case{path("in.png") + " -o " + path("no/such/folder/out.png"), "cannot write"}}) {
        const Outcome outcome = run("kqdrawing-render", c.arguments);
        EXPECT_EQ(1, outcome.status) << c.arguments;
        EXPECT_NE(std::string::npos, outcome.err.find("kqdrawing-render: ")) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.words)) << c.arguments << "\n" << outcome.err;
        // The cases share one output name, so a file left by one refusal would also fail the cases
        // after it.
        EXPECT_FALSE(fs::exists(path("out.png"))) << c.arguments;
    }
}

// A mistake on the command line gets one line saying what is wrong, not the whole usage; the usage
// itself shows the optional options as optional and says how a half pixel rounds, as it does.
TEST_F(KQDrawingToolsTest, CommandLineMistakesGetOneLineAndTheUsageTellsWhatIsOptional) {
    write("in.png", noise(8, 8, 7));
    struct Case {
        const char* tool;
        std::string arguments;
        const char* words;
    };
    for (const Case& c : {Case{"kqdrawing-render", path("in.png") + " --window 8by8 -o " + path("o.png"),
                               "kqdrawing-render: --window wants WIDTHxHEIGHT"},
                          Case{"kqdrawing-render", path("in.png"), "kqdrawing-render: no output file given"},
                          Case{"kqdrawing-demo", "--fps 2000", "kqdrawing-demo: --fps wants a number"},
                          Case{"kqdrawing-demo", "--size huge", "kqdrawing-demo: --size wants"}}) {
        const Outcome outcome = run(c.tool, c.arguments);
        EXPECT_EQ(1, outcome.status) << c.arguments;
        // With a start position of 0, rfind can match only at the very beginning, so this checks
        // that the message starts with the words.
        EXPECT_EQ(0, outcome.err.rfind(c.words, 0)) << outcome.err;
        EXPECT_EQ(1, std::count(outcome.err.begin(), outcome.err.end(), '\n')) << outcome.err;
        EXPECT_EQ(std::string::npos, outcome.err.find("usage")) << outcome.err;
    }
    const Outcome help = run("kqdrawing-render", "--help");
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0, help.out.rfind("usage: kqdrawing-render INPUT.png [--window WxH] [--scale F] [--cursor", 0))
        << help.out;
    EXPECT_NE(std::string::npos, help.out.find("427 x 1.5 = 640.5 gives 640")) << help.out;
    // Runs the example the help text gives, so that text and behaviour stay in step: 427 x 1.5 =
    // 640.5 must become 640, where rounding halves up would give 641.
    const Outcome half =
        run("kqdrawing-render", path("in.png") + " --window 427x3 --scale 1.5 -o " + path("h.png"));
    ASSERT_EQ(0, half.status) << half.err;
    EXPECT_EQ(640, read("h.png").width);
}

// No display is passed to run(), which unsets DISPLAY, and --headless is not given: the demo has
// to choose headless by itself.
TEST_F(KQDrawingToolsTest, DemoRunsHeadlessWithoutADisplayAndTellsItsFigures) {
    const Outcome outcome =
        run("kqdrawing-demo", "--size 320x200 --seconds 1.5 --fps 30 --snapshot " + path("demo.png"));
    ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
    EXPECT_NE(std::string::npos, outcome.out.find("running headless")) << outcome.out;
    EXPECT_NE(std::string::npos, outcome.out.find("drawn on the ")) << outcome.out;
    // Two spaces in a row would mean that the device's name was empty.
    EXPECT_EQ(std::string::npos, outcome.out.find("drawn on the  device")) << outcome.out;
    for (const char* figure : {"frames drawn", "updates sent", "rectangles", "megapixels per second",
                               "median", "99th percentile", "cursor updates"}) {
        EXPECT_NE(std::string::npos, outcome.out.find(figure)) << figure << "\n" << outcome.out;
    }
    // A count of zero must not appear. The spaces match the columns of the report, so this text
    // has to change along with its layout; the line end in the next check likewise belongs to the
    // match.
    EXPECT_EQ(std::string::npos, outcome.out.find("frames drawn       0 ")) << outcome.out;
    EXPECT_EQ(std::string::npos, outcome.out.find("cursor updates     0\n")) << outcome.out;
    const DemoImage snapshot = read("demo.png");
    EXPECT_EQ(320, snapshot.width);
    EXPECT_EQ(200, snapshot.height);

    const Outcome bad = run("kqdrawing-demo", "--size huge");
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("--size wants")) << bad.err;
}

// The demo's window shows a screen that fits a usual display pixel for pixel, at the factor given,
// also where the window's size in pixels lands on a half pixel; a larger screen is scaled to fit.
TEST_F(KQDrawingToolsTest, DemoWindowShowsAScreenThatFitsPixelForPixel) {
    struct Case {
        const char* arguments;
        const char* window;
        int width, height; // of the window image
    };
    // 640 / 1.5 = 426.67 is rounded to 427 points, and 427 x 1.5 = 640.5 comes back as 640 pixels.
    // The 2000x1200 screen is fitted to a width of 1440, a factor of 0.72, which gives 1200 x 0.72
    // = 864 rows.
    const Case cases[] = {
        {"--size 640x480 --scale 1.5", "427x320-point window", 640, 480},
        {"--size 2560x1600 --scale 2", "1280x800-point window", 2560, 1600},
        {"--size 2000x1200 --scale 1", "1440x864-point window", 1440, 864},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome =
            run("kqdrawing-demo",
                std::string(c.arguments) + " --headless --seconds 0.3 --snapshot " + path("demo.png"));
        ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
        EXPECT_NE(std::string::npos, outcome.out.find(c.window)) << outcome.out;
        const DemoImage snapshot = read("demo.png");
        EXPECT_EQ(c.width, snapshot.width);
        EXPECT_EQ(c.height, snapshot.height);
    }
}

// The counterpart of the headless test: the display is passed on, and the output must name it, so
// a demo that quietly fell back to headless would fail here.
TEST_F(KQDrawingToolsTest, DemoRunsInARealWindowAndExitsCleanly) {
    const std::string& display = X11TestDisplay::name();
    if (display.empty()) {
        GTEST_SKIP() << "no X display and no Xvfb to start";
    }
    const Outcome outcome =
        run("kqdrawing-demo",
            "--size 640x400 --scale 1 --seconds 2 --fps 30 --snapshot " + path("window.png"), display);
    ASSERT_EQ(0, outcome.status) << outcome.out << outcome.err;
    EXPECT_NE(std::string::npos, outcome.out.find("on the X display")) << outcome.out;
    EXPECT_EQ(std::string::npos, outcome.out.find("frames drawn       0 ")) << outcome.out;
    EXPECT_EQ(640, read("window.png").width);
}

} // namespace
