/*
 * Tests the demo's file and command line support: PNG reading and writing, the two option parsers
 * and the frame statistics. The PNG tests work in a test folder, partly on files built by
 * KQTestPNG, and check that a failure returns false, explains itself in the error string and
 * leaves the caller's image as it was. The parser tests split a command line into words, then
 * check either the parsed fields or a fragment of the error message. The statistics test feeds in
 * known frames and updates and compares the figures with values worked out by hand.
 */
#include "examples/Support/DemoOptions.h"
#include "examples/Support/DemoPNG.h"
#include "examples/Support/DemoStatistics.h"
#include "examples/Support/RenderOptions.h"
#include "examples/tests/KQTestPNGFiles.h"
#include "tests/Support/KQTestFolder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so folder_ is constructed before the test body
// and destroyed after it.
class DemoPNGTest : public ::testing::Test {
protected:
    std::string path(const char* name) const { return folder_.path(name); }

    KQTestFolder folder_{"kq-png"};
};

TEST_F(DemoPNGTest, RoundTripKeepsEveryByteInEitherOrder) {
    DemoImage image(7, 5);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        // The cast wraps at 256. As 37 is odd, values repeat only after 256 bytes, so a shifted
        // row or swapped channel shows up in the comparison.
        image.pixels[i] = uint8_t(i * 37 + 11);
    }
    for (size_t i = 3; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 255; // colour under partial alpha is not kept exactly by every encoder
    }
    std::string error;
    ASSERT_TRUE(DemoPNG::write(path("a.png"), image, error)) << error;
    EXPECT_FALSE(fs::exists(path("a.png.partial")));
    DemoImage back;
    ASSERT_TRUE(DemoPNG::read(path("a.png"), back, error)) << error;
    EXPECT_EQ(7, back.width);
    EXPECT_EQ(5, back.height);
    EXPECT_EQ(image.pixels, back.pixels);

    // The same file is read again in the other order. The first pixel was written with bytes 11,
    // 48 and 85, so 11 must now come third and 85 first.
    DemoImage swapped;
    ASSERT_TRUE(DemoPNG::read(path("a.png"), swapped, error, DemoPixelOrder::RGBA)) << error;
    EXPECT_EQ(image.pixels[0], swapped.pixels[2]);
    EXPECT_EQ(image.pixels[2], swapped.pixels[0]);
}

TEST_F(DemoPNGTest, BadFilesAreRefusedInPlainWords) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path("text.png")) << "this is not an image at all";
    DemoImage good(4, 4);
    std::string error;
    ASSERT_TRUE(DemoPNG::write(path("good.png"), good, error));
    const auto size = fs::file_size(path("good.png"));
    fs::copy_file(path("good.png"), path("cut.png"));
    // Half the file still holds the PNG signature at its front, so the reader must report damage
    // and not a foreign format.
    fs::resize_file(path("cut.png"), size / 2);

    struct Case {
        const char* file;
        const char* words;
    };
    for (const Case& c : {Case{"missing.png", "cannot open"}, Case{"text.png", "is not a PNG file"},
                          Case{"cut.png", "damaged PNG"}}) {
        // None of the files holds an image 2 pixels wide, so a width of 2 afterwards shows that
        // the failed read did not touch it.
        DemoImage image(2, 2);
        error.clear();
        EXPECT_FALSE(DemoPNG::read(path(c.file), image, error)) << c.file;
        EXPECT_NE(std::string::npos, error.find(c.words)) << error;
        EXPECT_NE(std::string::npos, error.find(c.file)) << error;
        EXPECT_EQ(2, image.width) << "a failed read leaves the image alone";
    }
}

// Two ways to fail: a target whose folder does not exist, and an image without pixels. The second
// could create a file, so both the target and its .partial name are checked.
TEST_F(DemoPNGTest, FailedWriteLeavesNoFile) {
    std::string error;
    EXPECT_FALSE(DemoPNG::write(path("no/such/dir/out.png"), DemoImage(3, 3), error));
    EXPECT_NE(std::string::npos, error.find("cannot write")) << error;
    EXPECT_FALSE(DemoPNG::write(path("empty.png"), DemoImage(), error));
    EXPECT_FALSE(fs::exists(path("empty.png")));
    EXPECT_FALSE(fs::exists(path("empty.png.partial")));
}

// 16-bit samples are sRGB-encoded unless a gAMA chunk says otherwise, as image viewers read them:
// mid-grey 0x8080 is 128, not the 186 of a reader that takes them for linear light.
TEST_F(DemoPNGTest, SixteenBitSamplesAreReadAsSRGBUnlessAGammaSaysOtherwise) {
    struct Case {
        const char* name;
        // One sample makes a grey image and three make an RGB one; sixteenBit picks the colour
        // type from this count.
        std::vector<uint16_t> samples; // grey, or R, G, B
        uint32_t gamma;                // gAMA × 100000, 0 for none
        int red, green, blue;
    };
    // The samples repeat one byte, so they reduce to 8 bits exactly: 0x8080 is 128 * 257 and
    // 0x4040 is 64 * 257. The 187 in the linear case lets the tolerance of 1 accept both 186 and
    // 188.
    const Case cases[] = {
        {"grey", {0x8080}, 0, 128, 128, 128},
        {"greyWithSRGBGamma", {0x8080}, 45455, 128, 128, 128},
        // Linear light: one half is 186 through a 2.2 power, 188 along the sRGB curve.
        {"greyWithLinearGamma", {0x8080}, 100000, 187, 187, 187},
        {"rgb", {0x8080, 0x4040, 0xc0c0}, 0, 128, 64, 192},
        {"rgbWithSRGBGamma", {0x8080, 0x4040, 0xc0c0}, 45455, 128, 64, 192},
    };
    for (const Case& c : cases) {
        KQTestPNG::save(path("sixteen.png"), KQTestPNG::sixteenBit(3, 2, c.samples, c.gamma));
        DemoImage image;
        std::string error;
        ASSERT_TRUE(DemoPNG::read(path("sixteen.png"), image, error)) << c.name << ": " << error;
        // The last pixel of the 3 x 2 image, which comes out right only if every row was stepped
        // over at the correct length.
        const uint8_t* p = image.pixel(2, 1); // B, G, R, A
        EXPECT_NEAR(c.blue, p[0], 1) << c.name;
        EXPECT_NEAR(c.green, p[1], 1) << c.name;
        EXPECT_NEAR(c.red, p[2], 1) << c.name;
        // The files carry no alpha channel, so the reader has to fill in opaque.
        EXPECT_EQ(255, p[3]) << c.name;
    }
}

// The header is read first: a size beyond the limit is refused in words before any pixel memory is
// taken, and a valid image that large is not called damaged.
TEST_F(DemoPNGTest, SizesBeyondTheLimitAreRefusedFromTheHeader) {
    // This file has no usable image data, so a reader that went past the header would call it
    // damaged. Getting the size message instead shows which check came first.
    KQTestPNG::save(path("declared.png"), KQTestPNG::declaringOnly(40000, 30000));
    KQTestPNG::save(path("valid.png"), KQTestPNG::grey(600, 20, 7));
    // The largest side allowed, followed by the words that end the error message. One side over
    // the limit is enough: 600 x 20 is refused for its width alone.
    const DemoPNGLimit limit{512, "this device holds", {}};
    for (const auto& [file, words] :
         {std::pair{"declared.png", "is 40000 x 30000 pixels, larger than the 512 pixels a "
                                    "side this device holds"},
          std::pair{"valid.png", "is 600 x 20 pixels, larger than the 512"}}) {
        DemoImage image(1, 1);
        std::string error;
        EXPECT_FALSE(DemoPNG::read(path(file), image, error, DemoPixelOrder::BGRA, limit)) << file;
        EXPECT_NE(std::string::npos, error.find(words)) << error;
        EXPECT_EQ(1, image.width);
    }
    // The same file reads well without the limit, so it was the limit that refused it. The pixel
    // checked is the last one.
    DemoImage image;
    std::string error;
    EXPECT_TRUE(DemoPNG::read(path("valid.png"), image, error)) << error;
    EXPECT_EQ(7, image.pixel(599, 19)[0]);
}

// Splits at spaces only, without any quoting, so a value in these tests cannot contain a space. A
// run of spaces yields no empty words.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        // npos has to be replaced before the step below, since npos + 1 wraps to 0 and the loop
        // would start over without end.
        end = end == std::string::npos ? line.size() : end;
        if (end > start) {
            words.push_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

TEST(DemoOptions, ParsesEveryOptionAndDefaults) {
    std::string error;
    // The word list holds no program name; an empty list means that nothing was given.
    const auto defaults = DemoOptions::parse({}, error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(1280, defaults->width);
    // An explicit --scale 0 is refused, as tested below, so 0 here can only mean that no scale was
    // given.
    EXPECT_EQ(0, defaults->scale);
    EXPECT_FALSE(defaults->headless);

    const auto options = DemoOptions::parse(
        split("--size 1920x1080 --scale 1.5 --seconds 3 --headless --snapshot s.png --fps 30"), error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(1920, options->width);
    EXPECT_EQ(1080, options->height);
    EXPECT_DOUBLE_EQ(1.5, options->scale);
    EXPECT_DOUBLE_EQ(3, options->seconds);
    EXPECT_TRUE(options->headless);
    EXPECT_EQ("s.png", options->snapshot);
    EXPECT_DOUBLE_EQ(30, options->fps);
}

TEST(DemoOptions, MalformedOptionsSayWhatIsWrong) {
    struct Case {
        const char* line;
        const char* words;
    };
    // Some of these look like valid numbers. 0x10 is a width of 0 and a height of 10, not
    // hexadecimal; nan can be parsed as a number but fits no range; 1e-300 is above 0 yet below
    // the minimum of 1.
    for (const Case& c :
         {Case{"--size 1920", "--size wants WIDTHxHEIGHT"}, Case{"--size 0x10", "--size wants"},
          Case{"--size 10x99999", "--size wants"}, Case{"--size -4x3", "--size wants"},
          Case{"--scale 0", "--scale wants a number above 0"}, Case{"--scale abc", "--scale wants"},
          Case{"--scale 9", "at most 8"}, Case{"--seconds nan", "--seconds wants"},
          Case{"--fps", "--fps needs a value"}, Case{"--fps 2000", "from 1 to 1000"},
          Case{"--fps 0.001", "--fps wants a number of frames per second from 1 to 1000"},
          Case{"--fps 1e-300", "from 1 to 1000"}, Case{"--fps 0", "from 1 to 1000"},
          Case{"--color red", "unknown option '--color'"}}) {
        std::string error;
        EXPECT_FALSE(DemoOptions::parse(split(c.line), error)) << c.line;
        EXPECT_NE(std::string::npos, error.find(c.words)) << c.line << ": " << error;
    }
}

TEST(RenderOptions, ParsesTheWholeCommandLine) {
    std::string error;
    const auto options = RenderOptions::parse(split("in.png --window 800x600 --scale 2 --cursor c.png --at "
                                                    "10,20.5,32,32 --next n.png --update 0,0,8,8 "
                                                    "--update 4,4,1,1 -o out.png"),
                                              error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ("in.png", options->input);
    EXPECT_EQ("out.png", options->output);
    EXPECT_EQ(800, options->windowWidth);
    EXPECT_EQ(600, options->windowHeight);
    EXPECT_DOUBLE_EQ(2, options->scale);
    EXPECT_EQ("c.png", options->cursor);
    // The frame is optional and has to be present before it is dereferenced. It keeps the order X,
    // Y, WIDTH, HEIGHT, so index 1 is the 20.5.
    ASSERT_TRUE(options->cursorFrame);
    EXPECT_DOUBLE_EQ(20.5, (*options->cursorFrame)[1]);
    EXPECT_EQ("n.png", options->next);
    // A repeated --update adds a rectangle instead of replacing the last one, and the order of the
    // command line is kept.
    ASSERT_EQ(2u, options->updates.size());
    EXPECT_DOUBLE_EQ(4, options->updates[1][0]);

    const auto minimal = RenderOptions::parse(split("in.png -o out.png"), error);
    ASSERT_TRUE(minimal) << error;
    EXPECT_EQ(0, minimal->windowWidth);
    EXPECT_DOUBLE_EQ(1, minimal->scale);
}

TEST(RenderOptions, MalformedOrIncompleteCommandLinesSayWhatIsWrong) {
    struct Case {
        const char* line;
        const char* words;
    };
    // --cursor needs --at and --next needs --update, each also the other way round, so both halves
    // are tried alone. The -1 after --scale must be taken as its value, not as another option.
    for (const Case& c :
         {Case{"-o out.png", "no input image"}, Case{"in.png", "no output file"},
          Case{"in.png -o", "-o needs a value"}, Case{"a.png b.png -o o.png", "only one input"},
          Case{"in.png --window 12 -o o.png", "--window wants WIDTHxHEIGHT"},
          Case{"in.png --scale -1 -o o.png", "--scale wants"},
          Case{"in.png --cursor c.png -o o.png", "--cursor needs --at"},
          Case{"in.png --at 1,2,3,4 -o o.png", "--at needs --cursor"},
          Case{"in.png --cursor c.png --at 1,2,3 -o o.png", "--at wants X,Y,WIDTH,HEIGHT"},
          Case{"in.png --cursor c.png --at 1,2,3,4,5 -o o.png", "--at wants"},
          Case{"in.png --cursor c.png --at 1,2,-3,4 -o o.png", "--at wants"},
          Case{"in.png --next n.png -o o.png", "--next needs at least one --update"},
          Case{"in.png --update 0,0,1,1 -o o.png", "--update needs --next"},
          Case{"in.png --next n.png --update 0,x,1,1 -o o.png", "--update wants"},
          Case{"in.png --blur 3 -o o.png", "unknown option '--blur'"}}) {
        std::string error;
        EXPECT_FALSE(RenderOptions::parse(split(c.line), error)) << c.line;
        EXPECT_NE(std::string::npos, error.find(c.words)) << c.line << ": " << error;
    }
}

TEST(DemoStatistics, FiguresAndPercentiles) {
    // Percentiles are members of the list, which need not arrive sorted: 0 gives the smallest, 0.5
    // the middle one of five, and 0.99 the largest. An empty list gives 0.
    EXPECT_EQ(0, DemoStatistics::percentile({}, 0.5));
    EXPECT_EQ(3, DemoStatistics::percentile({5, 1, 3, 2, 4}, 0.5));
    EXPECT_EQ(5, DemoStatistics::percentile({5, 1, 3, 2, 4}, 0.99));
    EXPECT_EQ(1, DemoStatistics::percentile({5, 1, 3, 2, 4}, 0));

    DemoStatistics statistics;
    // Frames of 1 to 100 ms, recorded in seconds. The median expected below is 50 and not 50.5,
    // because it is one of the recorded frames and not an average of two.
    for (int i = 1; i <= 100; ++i) {
        statistics.recordFrame(i / 1000.0);
    }
    // Two updates with 3 + 1 rectangles and 4 million pixels in all. Over the 2 seconds passed to
    // figures() that makes 2 megapixels and 2 rectangles per second.
    statistics.recordUpdate(3, 2'000'000);
    statistics.recordUpdate(1, 2'000'000);
    statistics.recordCursorUpdate();
    const DemoFigures figures = statistics.figures(2.0);
    EXPECT_EQ(100u, figures.framesDrawn);
    EXPECT_EQ(2u, figures.updatesSent);
    EXPECT_EQ(4u, figures.rectanglesSent);
    EXPECT_DOUBLE_EQ(2.0, figures.megapixelsPerSecond());
    EXPECT_DOUBLE_EQ(2.0, figures.rectanglesPerSecond());
    EXPECT_NEAR(50.0, figures.medianFrameMilliseconds, 1e-9);
    EXPECT_NEAR(99.0, figures.p99FrameMilliseconds, 1e-9);
    EXPECT_NE(std::string::npos, figures.report().find("cursor updates     1"));
    // Figures with nothing recorded must give a plain 0. A NaN, as from dividing zero by zero,
    // would not compare equal.
    EXPECT_EQ(0, DemoFigures{}.megapixelsPerSecond());
}

} // namespace
