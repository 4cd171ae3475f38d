// The viewer's decoder of Tight JPEG rectangles: a JPEG made here with libjpeg lands at its place
// in the buffer and nowhere else, and what does not fit or does not decode is refused in words with
// the buffer untouched.
#include "examples/kqdrawing-vnc/VncJpegDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace {

// A w x h JPEG of one colour, at the best quality: it decodes to that colour within a step or two.
std::vector<uint8_t> solidJpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(w);
    info.image_height = JDIMENSION(h);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int x = 0; x < w; ++x) {
        row[size_t(x) * 3] = r;
        row[size_t(x) * 3 + 1] = g;
        row[size_t(x) * 3 + 2] = b;
    }
    while (info.next_scanline < info.image_height) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> jpeg(out, out + size);
    std::free(out);
    return jpeg;
}

constexpr int kWidth = 20, kHeight = 12;
constexpr uint8_t kUntouched = 0x11;

TEST(VncJpegDecoder, WritesTheRectangleInBufferOrderAndNothingElse) {
    const std::vector<uint8_t> jpeg = solidJpeg(8, 5, 200, 100, 30);
    std::vector<uint8_t> buffer(size_t(kWidth) * kHeight * 4, kUntouched);
    std::string error;
    ASSERT_TRUE(
        VncJpegDecoder::decode(jpeg.data(), jpeg.size(), buffer.data(), kWidth, kHeight, 12, 7, 8, 5, error))
        << error;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* pixel = &buffer[(size_t(y) * kWidth + x) * 4];
            if (x >= 12 && y >= 7) {
                // B, G, R as the frame texture takes them.
                EXPECT_NEAR(pixel[0], 30, 3) << x << ", " << y;
                EXPECT_NEAR(pixel[1], 100, 3) << x << ", " << y;
                EXPECT_NEAR(pixel[2], 200, 3) << x << ", " << y;
            } else {
                ASSERT_EQ(kUntouched, pixel[0]) << "written outside the rectangle at " << x << ", " << y;
            }
        }
    }
}

struct Refusal {
    const char* name;
    std::vector<uint8_t> jpeg;
    int x, y, w, h;
    const char* says;
};

class VncJpegDecoderRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(VncJpegDecoderRefuses, WithASentenceAndTheBufferUntouched) {
    const Refusal& c = GetParam();
    std::vector<uint8_t> buffer(size_t(kWidth) * kHeight * 4, kUntouched);
    std::string error;
    EXPECT_FALSE(VncJpegDecoder::decode(c.jpeg.data(), c.jpeg.size(), buffer.data(), kWidth, kHeight, c.x,
                                        c.y, c.w, c.h, error));
    EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    EXPECT_EQ(std::vector<uint8_t>(buffer.size(), kUntouched), buffer);
}

std::vector<uint8_t> truncated(std::vector<uint8_t> jpeg, size_t keep) {
    jpeg.resize(keep);
    return jpeg;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VncJpegDecoderRefuses,
    testing::Values(
        Refusal{"SizeNotTheRectangles", solidJpeg(8, 5, 1, 2, 3), 0, 0, 8, 6, "for a rectangle of 8 x 6"},
        Refusal{"RectanglePastTheBuffer", solidJpeg(8, 5, 1, 2, 3), 16, 0, 8, 5, "reaches past"},
        Refusal{"EmptyRectangle", solidJpeg(8, 5, 1, 2, 3), 0, 0, 0, 5, "is empty"},
        Refusal{"NotAJpeg", std::vector<uint8_t>(64, 0x42), 0, 0, 8, 5, "does not decode"},
        Refusal{"HeaderCutShort", truncated(solidJpeg(8, 5, 1, 2, 3), 40), 0, 0, 8, 5, "does not decode"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

} // namespace
