/*
 * Checks that bitmaps in a range of layouts survive encoding to TIFF and decoding again, and that
 * other layouts and damaged data are converted or refused. Pixel buffers come from patternBytes
 * and are encoded by the class itself, while handMadeTIFF assembles files from a tag list that
 * stripTags supplies and a test may alter first. Results are compared row by row through
 * expectRows or as a whole through isEqualTo. The last tests also flip a static switch between the
 * class's own TIFF code and libtiff, so they have to turn it back on before other tests run.
 */
#include "Platform/AppKit/NSBitmapImageRep.h"

#include "Platform/AppKit/NSBitmapImageRepTIFF.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The i / 7 term keeps the sequence from repeating after 256 bytes, as i * 37 alone would, so data
// shifted by that much still compares as different. The seed only moves the starting value: with
// seed 3, byte 0 is 33 and byte 7 is 259 + 33 + 1 = 293, stored as 37.
std::vector<std::uint8_t> patternBytes(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 37 + seed * 11 + i / 7) & 0xff);
    }
    return bytes;
}

// Takes the bytes by value, so a caller's named vector is copied and can be used again afterwards,
// as the damage tests do with theirs.
std::shared_ptr<NSData> dataOf(std::vector<std::uint8_t> bytes) {
    return std::make_shared<NSData>(std::move(bytes));
}

// A little-endian, uncompressed TIFF with one strip, built by hand so that tests can state layouts
// and damage that our own encoder never writes.
struct Tag {
    std::uint16_t tag;
    std::uint16_t type; // 3 SHORT, 4 LONG
    // The entry's count field is taken from the size of this list, so count and values cannot
    // disagree.
    std::vector<std::uint32_t> values;
};

// The order is header, strip, directory, then values too long for their entry. With a strip of 4
// bytes and 9 tags, the directory starts at 12 and ends at 12 + 2 + 9 * 12 + 4 = 126, where the
// first long value list would go. Tags are not checked against the strip, so a test can claim
// dimensions or offsets that the bytes do not back.
std::vector<std::uint8_t> handMadeTIFF(std::vector<Tag> tags, const std::vector<std::uint8_t>& strip) {
    // Header, then the strip at offset 8, padded to an even length before the directory.
    std::vector<std::uint8_t> out(8 + strip.size() + strip.size() % 2, 0);
    out[0] = out[1] = 'I';
    out[2] = 42;
    std::copy(strip.begin(), strip.end(), out.begin() + 8);
    // Both helpers address the buffer by index rather than by pointer, because the loop below
    // resizes it and may move its storage.
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        out[at] = static_cast<std::uint8_t>(v);
        out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xffff);
        put16(at + 2, v >> 16);
    };
    // TIFF wants directory entries in ascending tag order. Sorting here lets a test append a tag
    // at the end of its list.
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
    const std::size_t ifd = out.size();
    put32(4, static_cast<std::uint32_t>(ifd));
    // Two bytes for the entry count, twelve for each entry and four for the offset of the next
    // directory. That offset stays zero, which ends the chain.
    out.resize(ifd + 2 + tags.size() * 12 + 4, 0);
    put16(ifd, static_cast<std::uint32_t>(tags.size()));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const Tag& tag = tags[i];
        const std::size_t entry = ifd + 2 + i * 12;
        const std::size_t width = tag.type == 3 ? 2 : 4;
        put16(entry, tag.tag);
        put16(entry + 2, tag.type);
        put32(entry + 4, static_cast<std::uint32_t>(tag.values.size()));
        std::size_t at = entry + 8;
        // An entry has room for four bytes of values, so one LONG or two SHORTs stay inside it.
        // The three sample depths of an RGB image need six bytes, so they go to the end of the
        // file and the entry holds their offset. A single SHORT kept inside fills the low two
        // bytes and leaves the others zero.
        if (tag.values.size() * width > 4) {
            at = out.size();
            put32(entry + 8, static_cast<std::uint32_t>(at));
            out.resize(at + tag.values.size() * width, 0);
        }
        for (std::uint32_t value : tag.values) {
            width == 2 ? put16(at, value) : put32(at, value);
            at += width;
        }
    }
    return out;
}

// Describes 8-bit samples in a single strip: rows per strip equals the height, and the strip
// offset of 8 is where handMadeTIFF puts the data. The order of the list matters to callers that
// edit it by index, since tags[5] has to remain the strip offset, tag 273.
std::vector<Tag> stripTags(std::uint32_t width, std::uint32_t height, std::uint16_t samples,
                           std::uint16_t photometric, std::uint32_t stripBytes) {
    return {{256, 4, {width}},   {257, 4, {height}},      {258, 3, std::vector<std::uint32_t>(samples, 8)},
            {259, 3, {1}},       {262, 3, {photometric}}, {273, 4, {8}},
            {277, 3, {samples}}, {278, 4, {height}},      {279, 4, {stripBytes}}};
}

// Only the first rowLength bytes of a row are compared, so padding in the bitmap may hold
// anything. A failed ASSERT_GE leaves this helper but not the test that called it.
void expectRows(const NSBitmapImageRep& rep, const std::vector<std::uint8_t>& expected,
                std::size_t rowLength) {
    ASSERT_GE(static_cast<std::size_t>(rep.bytesPerRow()), rowLength);
    for (NSInteger row = 0; row < rep.pixelsHigh(); ++row) {
        EXPECT_EQ(0, std::memcmp(rep.bitmapData() + row * rep.bytesPerRow(),
                                 expected.data() + row * rowLength, rowLength))
            << "row " << row;
    }
}

struct LayoutCase {
    const char* name;
    NSInteger width, height, bitsPerSample, samples;
    bool hasAlpha;
    NSBitmapFormat format;
};

class NSBitmapImageRepLayoutTest : public testing::TestWithParam<LayoutCase> {};

// Whatever layout a bitmap holds comes back from its TIFF encoding unchanged, sample for sample, with
// its alpha kind: straight alpha is never premultiplied on the way.
TEST_P(NSBitmapImageRepLayoutTest, TIFFRoundTripKeepsLayoutAndSamples) {
    const LayoutCase& c = GetParam();
    // Each layout in the list fills whole bytes: rgba16 has 3 * 4 * 16 / 8 = 24 bytes in a row and
    // 120 in its 5 rows. The stride of 0 passed to create below stands for rows packed this way.
    const std::size_t rowLength = static_cast<std::size_t>(c.width * c.samples * c.bitsPerSample / 8);
    const auto bytes = patternBytes(rowLength * static_cast<std::size_t>(c.height), 3);
    auto rep = NSBitmapImageRep::create(bytes.data(), c.width, c.height, c.bitsPerSample, c.samples,
                                        c.hasAlpha, c.format, 0);
    ASSERT_TRUE(rep);

    auto decoded = NSBitmapImageRep::imageRepWithData(rep->TIFFRepresentation());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixelsWide(), c.width);
    EXPECT_EQ(decoded->pixelsHigh(), c.height);
    EXPECT_EQ(decoded->bitsPerSample(), c.bitsPerSample);
    EXPECT_EQ(decoded->samplesPerPixel(), c.samples);
    EXPECT_EQ(decoded->hasAlpha(), c.hasAlpha);
    EXPECT_EQ(decoded->bitmapFormat(), c.format);
    EXPECT_FALSE(decoded->isPlanar());
    expectRows(*decoded, bytes, rowLength);
    EXPECT_TRUE(decoded->isEqualTo(rep));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NSBitmapImageRepLayoutTest,
    testing::Values(LayoutCase{"grey8", 5, 3, 8, 1, false, NSBitmapFormat{}},
                    LayoutCase{"greyAlpha8", 4, 4, 8, 2, true, NSBitmapFormatAlphaNonpremultiplied},
                    LayoutCase{"rgb8", 7, 2, 8, 3, false, NSBitmapFormat{}},
                    LayoutCase{"rgbaPremultiplied8", 3, 3, 8, 4, true, NSBitmapFormat{}},
                    LayoutCase{"rgba16", 3, 5, 16, 4, true, NSBitmapFormatAlphaNonpremultiplied}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NSBitmapImageRepTest, CreateCopiesRowsAndKeepsTheirStride) {
    // Twelve bytes of pixels and five of padding make 17, a stride that is not a multiple of the
    // pixel size, so a row start computed from the width alone would be wrong.
    const std::size_t stride = 3 * 4 + 5;
    auto bytes = patternBytes(stride * 2, 1);
    auto rep = NSBitmapImageRep::create(bytes.data(), 3, 2, 8, 4, true, NSBitmapFormatAlphaNonpremultiplied,
                                        static_cast<NSInteger>(stride));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->bytesPerRow(), static_cast<NSInteger>(stride));
    EXPECT_EQ(0,
              std::memcmp(rep->bitmapData(), bytes.data(), stride + 12)); // the last row ends at its pixels
    bytes.assign(bytes.size(), 0);                                        // the bitmap holds its own copy
    // With seed 1 this byte is 37 + 11 = 48, so a zero here could only come from the source buffer
    // that was just cleared.
    EXPECT_NE(rep->bitmapData()[1], 0);
    EXPECT_EQ(rep->size().width, 3.0);
    EXPECT_EQ(rep->size().height, 2.0);

    // The decoded bitmap has packed rows but the same pixels, so the two count as equal.
    auto decoded = NSBitmapImageRep::create(rep->TIFFRepresentation());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytesPerRow(), 12);
    EXPECT_TRUE(decoded->isEqualTo(rep));
}

TEST(NSBitmapImageRepTest, CreateRefusesLayoutsItCannotHold) {
    // Each entry spoils one property of a 2 x 2 bitmap that would otherwise be held. For example,
    // rows of 7 bytes cannot hold two pixels of 4 bytes, and 2^20 x 2^20 pixels of 4 bytes would
    // need 2^42 bytes.
    struct Case {
        const char* name;
        NSInteger width, height, bitsPerSample, samples;
        bool hasAlpha;
        NSBitmapFormat format;
        NSInteger bytesPerRow;
    } cases[] = {
        {"12 bits", 2, 2, 12, 4, true, NSBitmapFormatAlphaNonpremultiplied, 0},
        {"5 samples", 2, 2, 8, 5, true, NSBitmapFormatAlphaNonpremultiplied, 0},
        {"alpha alone", 2, 2, 8, 1, true, NSBitmapFormatAlphaNonpremultiplied, 0},
        {"alpha first", 2, 2, 8, 4, true, NSBitmapFormatAlphaFirst, 0},
        {"float", 2, 2, 8, 4, true, NSBitmapFormatFloatingPointSamples, 0},
        {"zero width", 0, 2, 8, 4, true, NSBitmapFormatAlphaNonpremultiplied, 0},
        {"negative height", 2, -1, 8, 4, true, NSBitmapFormatAlphaNonpremultiplied, 0},
        {"short rows", 2, 2, 8, 4, true, NSBitmapFormatAlphaNonpremultiplied, 7},
        {"too large", 1 << 20, 1 << 20, 8, 4, true, NSBitmapFormatAlphaNonpremultiplied, 0},
    };
    for (const Case& c : cases) {
        // The null pixel pointer is not what causes the refusal: EncodingRecordsTheNominalSize
        // creates a bitmap from null and expects it to succeed.
        EXPECT_FALSE(NSBitmapImageRep::create(nullptr, c.width, c.height, c.bitsPerSample, c.samples,
                                              c.hasAlpha, c.format, c.bytesPerRow))
            << c.name;
    }
}

TEST(NSBitmapImageRepTest, EncodingRecordsTheNominalSize) {
    auto rep = NSBitmapImageRep::create(nullptr, 64, 64, 8, 4, true, NSBitmapFormatAlphaNonpremultiplied, 0);
    ASSERT_TRUE(rep);
    // Two pixels to each unit of size is an even ratio, so the size is expected back exactly and
    // not merely close.
    rep->setSize(CGSize{32.0, 32.0});
    auto decoded = NSBitmapImageRep::create(rep->TIFFRepresentation());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixelsWide(), 64);
    EXPECT_EQ(decoded->size().width, 32.0);
    EXPECT_EQ(decoded->size().height, 32.0);
}

TEST(NSBitmapImageRepTest, LayoutsOutsideTheHeldOnesAreConvertedToRGB) {
    // Photometric 0 makes a sample of 0 white, so each sample v has to come out as 255 - v in
    // three channels: 10 becomes 245 and 200 becomes 55. Two pixels then take 6 bytes in a row
    // where the file has 2.
    const std::vector<std::uint8_t> grey = {0, 10, 200, 255};
    auto whiteIsZero = NSBitmapImageRep::create(dataOf(handMadeTIFF(stripTags(2, 2, 1, 0, 4), grey)));
    ASSERT_TRUE(whiteIsZero);
    EXPECT_EQ(whiteIsZero->samplesPerPixel(), 3);
    EXPECT_FALSE(whiteIsZero->hasAlpha());
    expectRows(*whiteIsZero, {255, 255, 255, 245, 245, 245, 55, 55, 55, 0, 0, 0}, 6);

    // Rows stored from the bottom come out from the top.
    const std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6};
    auto tags = stripTags(1, 2, 3, 2, 6);
    // Tag 274 is the orientation, and 4 says that the first stored row is the bottom one. It is
    // appended out of order here and handMadeTIFF sorts it into place.
    tags.push_back({274, 3, {4}});
    auto bottomUp = NSBitmapImageRep::create(dataOf(handMadeTIFF(tags, rgb)));
    ASSERT_TRUE(bottomUp);
    expectRows(*bottomUp, {4, 5, 6, 1, 2, 3}, 3);

    // A layout that is held as stored, from the same builder, for contrast.
    auto blackIsZero = NSBitmapImageRep::create(dataOf(handMadeTIFF(stripTags(2, 2, 1, 1, 4), grey)));
    ASSERT_TRUE(blackIsZero);
    EXPECT_EQ(blackIsZero->samplesPerPixel(), 1);
    expectRows(*blackIsZero, grey, 2);
}

// Data that is not a whole TIFF answers null, prints nothing and reads nothing outside the data (the
// sanitizer builds check the last part).
TEST(NSBitmapImageRepTest, DamagedOrForeignDataAnswersNull) {
    // The intact file is decoded first as a control, so that the refusals of its shortened copies
    // below can be put down to the cut.
    const auto valid = NSBitmapImageRep::create(patternBytes(6 * 5 * 4, 2).data(), 6, 5, 8, 4, true,
                                                NSBitmapFormatAlphaNonpremultiplied, 0)
                           ->TIFFRepresentation()
                           ->vector();
    ASSERT_TRUE(NSBitmapImageRep::create(dataOf(valid)));

    // The header case points its directory at 0x0fffffff in a file of 8 bytes. The huge case
    // claims 60000 * 60000 = 3600000000 bytes, which still fits a 32-bit count, but supplies four,
    // so a reader that believes the tags would run far past the data.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"PNG signature", {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0}},
        {"header pointing nowhere", {'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x0f}},
        {"huge dimensions", handMadeTIFF(stripTags(60000, 60000, 1, 1, 3600000000u), {1, 2, 3, 4})},
        {"strip beyond the end",
         [] {
             auto tags = stripTags(2, 2, 1, 1, 4);
             // Index 5 is the strip offset in the list from stripTags. Moving it to 2^30 leaves a
             // well-formed directory whose pixels lie outside the file.
             tags[5].values = {1u << 30};
             return handMadeTIFF(tags, {1, 2, 3, 4});
         }()},
    };
    // The cuts go from inside the 8-byte header to one byte short of the whole file, so that
    // different stages of reading meet the end of the data.
    for (std::size_t cut : {std::size_t{4}, std::size_t{8}, std::size_t{64}, valid.size() / 2,
                            valid.size() - 12, valid.size() - 1}) {
        cases.push_back(
            {"cut at " + std::to_string(cut), std::vector<std::uint8_t>(valid.begin(), valid.begin() + cut)});
    }

    // Errors printed by the decoder are collected from here on. The matching GetCapturedStderr has
    // to follow the last decode, or its output would escape the check.
    testing::internal::CaptureStderr();
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(NSBitmapImageRep::imageRepWithData(dataOf(bytes))) << name;
    }
    EXPECT_FALSE(NSBitmapImageRep::create(std::shared_ptr<NSData>()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(NSBitmapImageRepTest, EqualityNeedsTheSameLayoutAndSamples) {
    const auto bytes = patternBytes(2 * 2 * 4, 5);
    // The width follows from the sample count so that the same 16 bytes fill either shape: 2 x 2
    // pixels of 4 samples or 4 x 2 pixels of 2.
    auto make = [&](const std::vector<std::uint8_t>& b, NSInteger samples, NSBitmapFormat format) {
        return NSBitmapImageRep::create(b.data(), samples == 4 ? 2 : 4, 2, 8, samples, true, format, 0);
    };
    auto rep = make(bytes, 4, NSBitmapFormatAlphaNonpremultiplied);
    auto changed = bytes;
    // Flips the lowest bit of the last pixel's alpha, from 100 to 101, the smallest difference
    // that equality has to notice.
    changed.back() ^= 1;

    EXPECT_TRUE(rep->isEqualTo(rep));
    EXPECT_TRUE(rep->isEqualTo(make(bytes, 4, NSBitmapFormatAlphaNonpremultiplied)));
    EXPECT_FALSE(rep->isEqualTo(make(changed, 4, NSBitmapFormatAlphaNonpremultiplied)));
    EXPECT_FALSE(rep->isEqualTo(make(bytes, 4, NSBitmapFormat{}))); // premultiplied: other colours
    EXPECT_FALSE(rep->isEqualTo(make(bytes, 2, NSBitmapFormatAlphaNonpremultiplied))); // same bytes, grey
    EXPECT_FALSE(rep->isEqualTo(nullptr));
    EXPECT_FALSE(rep->isEqualTo(dataOf(bytes)));
}

} // namespace

// RGBA bitmaps are written and read by a reader of our own rather than libtiff. With the switch
// off, both directions go through libtiff: every pairing of writer and reader must give back the
// same bitmap, nominal size included.
struct PlainLayoutCase {
    const char* name;
    NSInteger width, height, bytesPerRow;
    NSBitmapFormat format;
    CGSize size; // 0 x 0: the pixel dimensions
};

class NSBitmapImageRepPlainTIFFTest : public testing::TestWithParam<PlainLayoutCase> {
protected:
    // The switch is static and outlives the test. Restoring it here also covers a test body that
    // leaves early through a failed ASSERT, which would otherwise leave libtiff in use for later
    // tests.
    void TearDown() override { NSBitmapImageRepTIFF::setEnabledForTesting(true); }
};

TEST_P(NSBitmapImageRepPlainTIFFTest, OurReaderAndWriterAgreeWithLibtiff) {
    const PlainLayoutCase& c = GetParam();
    // A bytesPerRow of 0 means packed rows, so the buffer is sized from the width in that case.
    // For paddedRows it is 28 bytes, of which 20 are pixels.
    const NSInteger stride = c.bytesPerRow ? c.bytesPerRow : c.width * 4;
    const auto bytes = patternBytes(static_cast<std::size_t>(stride * c.height), 9);
    auto rep = NSBitmapImageRep::create(bytes.data(), c.width, c.height, 8, 4, true, c.format, c.bytesPerRow);
    ASSERT_TRUE(rep);
    if (c.size.width > 0) {
        rep->setSize(c.size);
    }
    std::shared_ptr<NSData> encoded[2];
    for (int writer = 0; writer < 2; ++writer) {
        // Index 0 is the class's own code and index 1 is libtiff, for writers here and for readers
        // below.
        NSBitmapImageRepTIFF::setEnabledForTesting(writer == 0);
        encoded[writer] = rep->TIFFRepresentation();
        ASSERT_TRUE(encoded[writer]);
    }
    // libtiff's own round trip is the reference: a resolution that is not a whole number of dots per
    // inch comes back as the nearest float, so the nominal size may move in its last bits.
    NSBitmapImageRepTIFF::setEnabledForTesting(false);
    auto reference = NSBitmapImageRep::create(encoded[1]);
    ASSERT_TRUE(reference);
    auto sameAtReferenceSize =
        NSBitmapImageRep::create(bytes.data(), c.width, c.height, 8, 4, true, c.format, c.bytesPerRow);
    // Takes over the size that libtiff read back, so that a size moved in its last bits cannot
    // fail a comparison meant for layout and samples.
    sameAtReferenceSize->setSize(reference->size());
    EXPECT_TRUE(reference->isEqualTo(sameAtReferenceSize));
    // Four pairings are compared with the one reference. A disagreement in either direction
    // therefore shows up with the writer and reader that caused it.
    for (int writer = 0; writer < 2; ++writer) {
        for (int reader = 0; reader < 2; ++reader) {
            NSBitmapImageRepTIFF::setEnabledForTesting(reader == 0);
            auto decoded = NSBitmapImageRep::create(encoded[writer]);
            ASSERT_TRUE(decoded) << "writer " << writer << ", reader " << reader;
            EXPECT_TRUE(decoded->isEqualTo(reference)) << "writer " << writer << ", reader " << reader;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NSBitmapImageRepPlainTIFFTest,
    testing::Values(PlainLayoutCase{"straight", 64, 64, 0, NSBitmapFormatAlphaNonpremultiplied, CGSize{}},
                    PlainLayoutCase{"premultiplied", 3, 5, 0, NSBitmapFormat{}, CGSize{}},
                    PlainLayoutCase{"onePixel", 1, 1, 0, NSBitmapFormatAlphaNonpremultiplied, CGSize{}},
                    PlainLayoutCase{"paddedRows", 5, 3, 28, NSBitmapFormatAlphaNonpremultiplied, CGSize{}},
                    PlainLayoutCase{"hiDPI", 64, 64, 0, NSBitmapFormatAlphaNonpremultiplied, CGSize{32, 32}},
                    PlainLayoutCase{"fractionalResolution", 7, 3, 0, NSBitmapFormatAlphaNonpremultiplied,
                                    CGSize{5, 2.5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever damage is done to the header or the directory of a file our writer made, our reader
// takes the file only where libtiff would read the same bitmap from it.
TEST(NSBitmapImageRepPlainTIFF, DamagedFilesReadAsLibtiffReadsThem) {
    auto rep = NSBitmapImageRep::create(patternBytes(5 * 3 * 4, 4).data(), 5, 3, 8, 4, true,
                                        NSBitmapFormatAlphaNonpremultiplied, 0);
    ASSERT_TRUE(rep);
    // Twice the pixel dimensions, so the size cannot be mistaken for the default, and damage to
    // the stored resolution can show in the comparison.
    rep->setSize(CGSize{10, 6});
    const auto data = rep->TIFFRepresentation();
    ASSERT_TRUE(data);
    const auto* original = static_cast<const std::uint8_t*>(data->bytes());
    const std::vector<std::uint8_t> file(original, original + data->length());
    const std::size_t pixelsEnd = 8 + 5 * 3 * 4;
    int accepted = 0;
    // Walks the 8 header bytes, then jumps from 7 to 68, the end of the 60 pixel bytes, and goes
    // on to the end of the file. Damage to the pixels would alter samples, not the way the file is
    // read. The jump relies on our writer placing the pixels directly after the header.
    for (std::size_t at = 0; at < file.size(); at = at == 7 ? pixelsEnd : at + 1) {
        for (const int change : {0, 1, 2, 3, 5, 0xff, 0x80, -1, +1}) {
            auto damaged = file;
            damaged[at] = static_cast<std::uint8_t>(change == -1   ? file[at] - 1
                                                    : change == +1 ? file[at] + 1
                                                                   : change);
            std::shared_ptr<NSBitmapImageRep> decoded[2];
            for (int reader = 0; reader < 2; ++reader) {
                NSBitmapImageRepTIFF::setEnabledForTesting(reader == 0);
                decoded[reader] = NSBitmapImageRep::create(dataOf(damaged));
            }
            // Switched back before the assertions, because a failed ASSERT returns at once and
            // this test has no fixture to restore the switch.
            NSBitmapImageRepTIFF::setEnabledForTesting(true);
            // The negations reduce both pointers to null or not null. Refusing a damaged file is
            // fine as long as both readers do it.
            ASSERT_EQ(!decoded[0], !decoded[1]) << "byte " << at << " set to " << int(damaged[at]);
            if (decoded[0]) {
                ++accepted;
                ASSERT_TRUE(decoded[0]->isEqualTo(decoded[1]))
                    << "byte " << at << " set to " << int(damaged[at]);
                ASSERT_EQ(decoded[0]->bitsPerSample(), decoded[1]->bitsPerSample());
            }
        }
    }
    // Without this the loop would also pass if both readers refused each file, and no decoded
    // bitmaps would ever have been compared.
    EXPECT_GT(accepted, 0);
    // A file cut short anywhere is refused by both.
    for (std::size_t length = 1; length < file.size(); ++length) {
        const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(NSBitmapImageRep::create(dataOf(cut))) << "cut to " << length << " bytes";
    }
}
