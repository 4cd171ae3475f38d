/*
 * Reads and writes one plain kind of TIFF directly, without libtiff: little-endian, 8-bit RGBA,
 * uncompressed, in a single strip. The encoder lays out a header, the pixels, the directory and
 * then the values too long for it, while the decoder checks the directory entry by entry and
 * copies the strip out. Both decline by answering false or null as soon as something falls outside
 * that kind, and NSBitmapImageRep then turns to libtiff, so declining is not an error. One
 * process-wide switch turns both off. The nominal size computation also serves the libtiff path
 * and ignores the switch.
 */
#include "Platform/AppKit/NSBitmapImageRepTIFF.h"

#include "Platform/Foundation/NSAllocation.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Atomic because encoders and decoders on several threads may read it while it is changed. Relaxed
// order is enough, since no other data is published through it.
std::atomic<bool> fastPathEnabled{true};

// Tags, field types and values of baseline TIFF.
enum : std::uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kStripOffsets = 273,
    kOrientation = 274,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kXResolution = 282,
    kYResolution = 283,
    kPlanarConfig = 284,
    kResolutionUnit = 296,
    kExtraSamples = 338,
    kSampleFormat = 339,
};
// The value sizes are 2 bytes for a short, 4 for a long and 8 for a rational, which is a numerator
// and a denominator of 4 bytes each.
enum : std::uint16_t { kShort = 3, kLong = 4, kRational = 5 };
constexpr std::uint16_t kUnitNone = 1;
constexpr std::uint16_t kUnitInch = 2;
constexpr std::uint16_t kUnitCentimetre = 3;
constexpr std::uint16_t kAssociatedAlpha = 1;
constexpr std::uint16_t kUnassociatedAlpha = 2;

// Stores the low byte first by shifting, so the result is little-endian on any host: 42 becomes
// the bytes 42, 0. Bits above the sixteenth are dropped.
void put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::uint8_t* at, std::uint32_t value) {
    put16(at, value & 0xffff);
    put16(at + 2, value >> 16);
}
// Widening to 32 bits first lets get32 shift the upper half by 16 without losing it. Neither
// function checks bounds, so the caller must have done so.
std::uint32_t get16(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8;
}
std::uint32_t get32(const std::uint8_t* at) {
    return get16(at) | get16(at + 2) << 16;
}

// A resolution of whole dots per inch, which a rational n/1 records exactly; false otherwise.
bool wholeResolution(double dotsPerInch, std::uint32_t& out) {
    // The range test is written as a negation so that NaN fails it too, and its upper end is the
    // largest 32-bit value. 144.0 passes and 72.5 does not.
    if (!(dotsPerInch >= 1.0 && dotsPerInch <= 4294967295.0) || dotsPerInch != std::floor(dotsPerInch)) {
        return false;
    }
    out = static_cast<std::uint32_t>(dotsPerInch);
    return true;
}

// One directory entry as read: its type, count and where its values are.
struct Entry {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    const std::uint8_t* values = nullptr; // inside the data, bounds checked
    bool present = false;
};

// The index'th value of an integer entry; false for any other type or an index past its count.
bool integerAt(const Entry& entry, std::uint32_t index, std::uint32_t& value) {
    // decode has checked that count values lie inside the data, so an index below count is enough
    // to make the read in bounds.
    if (!entry.present || index >= entry.count) {
        return false;
    }
    if (entry.type == kShort) {
        value = get16(entry.values + 2 * index);
    } else if (entry.type == kLong) {
        value = get32(entry.values + 4 * index);
    } else {
        return false;
    }
    return true;
}

// The single value of an entry that must hold exactly one (or be absent, giving the fallback).
bool singleOr(const Entry& entry, std::uint32_t fallback, std::uint32_t& value) {
    if (!entry.present) {
        value = fallback;
        return true;
    }
    // More than one value is a failure even if they agree, and so is a type other than short or
    // long. The fallback covers absence alone.
    return entry.count == 1 && integerAt(entry, 0, value);
}

// Every value of the entry equals `expected`, and there are one or `samples` of them.
bool allValuesAre(const Entry& entry, std::uint32_t expected, std::uint32_t samples) {
    // An absent entry has a count of 0 and fails here, so a caller that treats the field as
    // optional must test for its presence first.
    if (entry.count != 1 && entry.count != samples) {
        return false;
    }
    for (std::uint32_t i = 0; i < entry.count; ++i) {
        std::uint32_t value = 0;
        if (!integerAt(entry, i, value) || value != expected) {
            return false;
        }
    }
    return true;
}

// A rational read as libtiff reads it into a float; false for a zero denominator, which libtiff
// treats on its own terms.
bool rationalOf(const Entry& entry, float& value) {
    if (!entry.present || entry.type != kRational || entry.count != 1) {
        return false;
    }
    const std::uint32_t numerator = get32(entry.values);
    const std::uint32_t denominator = get32(entry.values + 4);
    if (denominator == 0) {
        return false;
    }
    // Divided in double and rounded to float once, which keeps the nominal size the same as on the
    // libtiff path.
    value = static_cast<float>(static_cast<double>(numerator) / static_cast<double>(denominator));
    return true;
}

} // namespace

void NSBitmapImageRepTIFF::setEnabledForTesting(bool enabled) {
    fastPathEnabled.store(enabled, std::memory_order_relaxed);
}

bool NSBitmapImageRepTIFF::enabled() {
    return fastPathEnabled.load(std::memory_order_relaxed);
}

CGSize NSBitmapImageRepTIFF::nominalSize(std::uint16_t unit, bool hasResolution, float xResolution,
                                         float yResolution, std::uint32_t width, std::uint32_t height) {
    CGSize pixels{static_cast<double>(width), static_cast<double>(height)};
    // Without a unit or a resolution nothing relates pixels to points, so one pixel counts as one
    // point.
    if (unit == kUnitNone || !hasResolution) {
        return pixels;
    }
    // Dots per centimetre become dots per inch: 100 per centimetre is 254 per inch, so 254 pixels
    // span 72 points. Units other than none and centimetre are taken as inches.
    const double perInch = unit == kUnitCentimetre ? 2.54 : 1.0;
    const double xDotsPerInch = xResolution * perInch;
    const double yDotsPerInch = yResolution * perInch;
    CGSize size{pixels.width * 72.0 / xDotsPerInch, pixels.height * 72.0 / yDotsPerInch};
    // A resolution of zero makes the size infinite and a negative one makes it negative. Either
    // way the pixel dimensions are used, for both directions together.
    if (!(std::isfinite(size.width) && std::isfinite(size.height) && size.width > 0.0 && size.height > 0.0)) {
        return pixels;
    }
    return size;
}

// Appends a complete TIFF to out and answers true, or answers false. The refusals all come before
// the first append, and NSBitmapImageRep::encode relies on this when it passes the same vector on
// to libtiff.
bool NSBitmapImageRepTIFF::encode(const NSBitmapImageRep& rep, std::vector<std::uint8_t>& out) {
    if (!enabled() || rep.bitsPerSample() != 8 || rep.samplesPerPixel() != 4 || !rep.hasAlpha()) {
        return false;
    }
    const auto width = static_cast<std::uint64_t>(rep.pixelsWide());
    const auto height = static_cast<std::uint64_t>(rep.pixelsHigh());
    const std::uint64_t rowLength = width * 4;
    const std::uint64_t stripBytes = rowLength * height;
    // Every offset must fit in 32 bits; a bitmap is far smaller than that.
    if (stripBytes > std::numeric_limits<std::uint32_t>::max() / 2) {
        return false;
    }
    const CGSize size = rep.size();
    // A nominal size that is zero, negative or not finite has no resolution to record, so it does
    // not by itself cause a refusal.
    const bool hasResolution =
        size.width > 0.0 && size.height > 0.0 && std::isfinite(size.width) && std::isfinite(size.height);
    std::uint32_t xResolution = 0;
    std::uint32_t yResolution = 0;
    // 100 pixels over 50 points are 144 dots per inch and can be written as 144/1. Over 70 points
    // they are about 102.86, which is left to libtiff.
    if (hasResolution && (!wholeResolution(72.0 * static_cast<double>(width) / size.width, xResolution) ||
                          !wholeResolution(72.0 * static_cast<double>(height) / size.height, yResolution))) {
        return false;
    }

    const std::uint16_t extra =
        (rep.bitmapFormat() & NSBitmapFormatAlphaNonpremultiplied) ? kUnassociatedAlpha : kAssociatedAlpha;
    const std::uint16_t entries = hasResolution ? 16 : 14;
    // The pixels start at offset 8, right after the header, and the directory follows them. A 10
    // by 10 bitmap has 400 pixel bytes, which puts the directory at 408. Pixel bytes come in
    // fours, so this offset is even, as TIFF requires.
    const std::uint64_t directory = 8 + stripBytes;
    // The directory is a 2-byte count, 12 bytes for each entry and a 4-byte link. With 16 entries
    // and the directory at 408, the long values start at 408 + 2 + 192 + 4 = 606.
    const std::uint64_t values = directory + 2 + 12 * std::uint64_t{entries} + 4;
    // Bits per sample and sample format take 8 bytes each and the two resolutions another 16. In
    // the same example the file ends at 606 + 32 = 638.
    const std::uint64_t end = values + 8 + 8 + (hasResolution ? 16 : 0);
    // The pixels are appended rather than written over zeros, so that they are stored only once.
    const std::size_t start = out.size();
    NSWillAllocate(start + static_cast<std::size_t>(end));
    out.reserve(start + static_cast<std::size_t>(end));
    std::uint8_t header[8] = {'I', 'I'};
    put16(header + 2, 42);
    put32(header + 4, static_cast<std::uint32_t>(directory));
    out.insert(out.end(), header, header + 8);
    const std::uint8_t* pixels = rep.bitmapData();
    const auto stride = static_cast<std::size_t>(rep.bytesPerRow());
    if (stride == rowLength) {
        out.insert(out.end(), pixels, pixels + stripBytes);
    } else {
        // Padded rows are appended one at a time without their padding, because the strip must be
        // exactly rowLength * height bytes long.
        for (std::uint64_t row = 0; row < height; ++row) {
            out.insert(out.end(), pixels + row * stride, pixels + row * stride + rowLength);
        }
    }
    out.resize(start + static_cast<std::size_t>(end));
    // Taken after the last resize. The vector must not grow from here on, or this pointer and
    // those derived from it would dangle.
    std::uint8_t* file = out.data() + start;

    std::uint8_t* entry = file + directory + 2;
    std::uint64_t nextValue = values;
    put16(file + directory, entries);
    auto inlineEntry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        put16(entry, tag);
        put16(entry + 2, type);
        put32(entry + 4, 1);
        // A short fills only the first two of the four value bytes, so the slot is cleared before
        // the value is stored.
        put32(entry + 8, 0);
        type == kShort ? put16(entry + 8, value) : put32(entry + 8, value);
        entry += 12;
    };
    // Four shorts or one rational do not fit in an entry: they follow the directory.
    auto outOfLine = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t first,
                         std::uint32_t second) {
        put16(entry, tag);
        put16(entry + 2, type);
        put32(entry + 4, count);
        put32(entry + 8, static_cast<std::uint32_t>(nextValue));
        std::uint8_t* value = file + nextValue;
        // Shorts are written four times, one for each sample, and second is ignored. Both kinds
        // therefore take 8 bytes, which is what nextValue moves on by.
        if (type == kShort) {
            for (int i = 0; i < 4; ++i) {
                put16(value + 2 * i, first);
            }
        } else {
            put32(value, first);
            put32(value + 4, second);
        }
        nextValue += 8;
        entry += 12;
    };
    // The calls must stay in ascending tag order, as TIFF demands; decode also refuses a directory
    // that is out of order.
    inlineEntry(kImageWidth, kLong, static_cast<std::uint32_t>(width));
    inlineEntry(kImageLength, kLong, static_cast<std::uint32_t>(height));
    outOfLine(kBitsPerSample, kShort, 4, 8, 0);
    inlineEntry(kCompression, kShort, 1);
    inlineEntry(kPhotometric, kShort, 2);
    // One strip holds the whole image, starting right behind the 8-byte header. The rows per strip
    // and the byte count below describe the same strip.
    inlineEntry(kStripOffsets, kLong, 8);
    inlineEntry(kOrientation, kShort, 1);
    inlineEntry(kSamplesPerPixel, kShort, 4);
    inlineEntry(kRowsPerStrip, kLong, static_cast<std::uint32_t>(height));
    inlineEntry(kStripByteCounts, kLong, static_cast<std::uint32_t>(stripBytes));
    if (hasResolution) {
        outOfLine(kXResolution, kRational, 1, xResolution, 1);
        outOfLine(kYResolution, kRational, 1, yResolution, 1);
    }
    inlineEntry(kPlanarConfig, kShort, 1);
    if (hasResolution) {
        inlineEntry(kResolutionUnit, kShort, kUnitInch);
    }
    inlineEntry(kExtraSamples, kShort, extra);
    outOfLine(kSampleFormat, kShort, 4, 1, 0);
    put32(entry, 0); // no further image
    return true;
}

std::shared_ptr<NSBitmapImageRep> NSBitmapImageRepTIFF::decode(const std::uint8_t* bytes,
                                                               std::uint64_t length) {
    // The length is tested first, so the header bytes are read only when they exist. Big-endian
    // files, which begin with MM, are left to libtiff.
    if (!enabled() || length < 8 || bytes[0] != 'I' || bytes[1] != 'I' || get16(bytes + 2) != 42) {
        return nullptr;
    }
    // Kept in 64 bits so that adding to an offset near the 32-bit limit cannot wrap and slip past
    // the length checks.
    const std::uint64_t directory = get32(bytes + 4);
    if (directory < 8 || directory + 2 > length) {
        return nullptr;
    }
    const std::uint32_t count = get16(bytes + directory);
    // The whole directory, including the link after its last entry, must lie inside the data. For
    // 16 entries that is 2 + 192 + 4 = 198 bytes.
    if (count == 0 || directory + 2 + 12 * std::uint64_t{count} + 4 > length) {
        return nullptr;
    }
    // The position of a tag here is also the position of its Entry in fields, so the search below
    // and the field lambda depend on the same list.
    constexpr std::uint16_t kKnown[] = {kImageWidth,   kImageLength,     kBitsPerSample, kCompression,
                                        kPhotometric,  kStripOffsets,    kOrientation,   kSamplesPerPixel,
                                        kRowsPerStrip, kStripByteCounts, kXResolution,   kYResolution,
                                        kPlanarConfig, kResolutionUnit,  kExtraSamples,  kSampleFormat};
    constexpr int kKnownCount = sizeof kKnown / sizeof kKnown[0];
    Entry fields[kKnownCount];
    std::uint32_t previousTag = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* at = bytes + directory + 2 + 12 * std::uint64_t{i};
        const std::uint32_t tag = get16(at);
        if (tag <= previousTag) {
            return nullptr; // out of order or repeated: libtiff's rules apply
        }
        previousTag = tag;
        int known = 0;
        while (known < kKnownCount && kKnown[known] != tag) {
            ++known;
        }
        // An unfamiliar tag might change how the pixels are to be read, so the image is handed to
        // libtiff instead of the tag being skipped.
        if (known == kKnownCount) {
            return nullptr;
        }
        Entry& entry = fields[known];
        entry.type = static_cast<std::uint16_t>(get16(at + 2));
        entry.count = get32(at + 4);
        const std::uint64_t width = entry.type == kShort      ? 2
                                    : entry.type == kLong     ? 4
                                    : entry.type == kRational ? 8
                                                              : 0;
        // A width of 0 marks a type not handled here. With at most 4 values of at most 8 bytes, an
        // entry needs no more than 32 bytes.
        if (width == 0 || entry.count == 0 || entry.count > 4) {
            return nullptr;
        }
        const std::uint64_t size = width * entry.count;
        // Values of up to 4 bytes sit in the entry itself, such as two shorts. Four shorts need 8
        // bytes, so the slot then holds an offset, which is checked against the length.
        if (size <= 4) {
            entry.values = at + 8;
        } else {
            const std::uint64_t offset = get32(at + 8);
            if (offset + size > length) {
                return nullptr;
            }
            entry.values = bytes + offset;
        }
        entry.present = true;
    }
    auto field = [&](std::uint16_t tag) -> const Entry& {
        int known = 0;
        // The search has no end test, so it must be given only tags listed in kKnown.
        while (kKnown[known] != tag) {
            ++known;
        }
        return fields[known];
    };

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t value = 0;
    std::uint32_t stripOffset = 0;
    std::uint32_t stripBytes = 0;
    std::uint32_t rowsPerStrip = 0;
    std::uint32_t extra = 0;
    std::uint32_t unit = 0;
    // The tests run from left to right and reuse value, so each comparison must directly follow
    // the call that filled it. Absent compression, orientation and planar configuration fall back
    // to 1, the standard's default, while fields without a usable default must be present. Absent
    // rows per strip means a single strip.
    if (!field(kImageWidth).present || !singleOr(field(kImageWidth), 0, width) || width == 0 ||
        !field(kImageLength).present || !singleOr(field(kImageLength), 0, height) || height == 0 ||
        !field(kBitsPerSample).present || field(kBitsPerSample).count != 4 ||
        !allValuesAre(field(kBitsPerSample), 8, 4) || !singleOr(field(kCompression), 1, value) ||
        value != 1 || !field(kPhotometric).present || !singleOr(field(kPhotometric), 0, value) ||
        value != 2 || !field(kSamplesPerPixel).present || !singleOr(field(kSamplesPerPixel), 0, value) ||
        value != 4 || !singleOr(field(kOrientation), 1, value) || value != 1 ||
        !singleOr(field(kPlanarConfig), 1, value) || value != 1 || !field(kExtraSamples).present ||
        !singleOr(field(kExtraSamples), 0, extra) ||
        (extra != kAssociatedAlpha && extra != kUnassociatedAlpha) ||
        (field(kSampleFormat).present && !allValuesAre(field(kSampleFormat), 1, 4)) ||
        !field(kStripOffsets).present || !singleOr(field(kStripOffsets), 0, stripOffset) ||
        !field(kStripByteCounts).present || !singleOr(field(kStripByteCounts), 0, stripBytes) ||
        !singleOr(field(kRowsPerStrip), std::numeric_limits<std::uint32_t>::max(), rowsPerStrip) ||
        rowsPerStrip < height || !singleOr(field(kResolutionUnit), kUnitInch, unit) ||
        (unit != kUnitNone && unit != kUnitInch && unit != kUnitCentimetre)) {
        return nullptr;
    }
    const std::uint64_t rowLength = std::uint64_t{width} * 4;
    // The height is known to be nonzero here, so it can divide the limit. The strip must match the
    // dimensions exactly: a 10 by 10 image needs 400 bytes, and any other count is left to
    // libtiff.
    if (rowLength > NSBitmapImageRep::maximumBitmapBytes / height || rowLength * height != stripBytes ||
        std::uint64_t{stripOffset} + stripBytes > length) {
        return nullptr;
    }
    // A resolution that is there but unreadable is left to libtiff, which decides what it means.
    float xResolution = 0.0f;
    float yResolution = 0.0f;
    const bool hasX = field(kXResolution).present;
    const bool hasY = field(kYResolution).present;
    if ((hasX && !rationalOf(field(kXResolution), xResolution)) ||
        (hasY && !rationalOf(field(kYResolution), yResolution))) {
        return nullptr;
    }
    // With only one of the two resolutions present the pixel dimensions are used, just as
    // nominalSizeOf does on the libtiff path.
    const CGSize size =
        nominalSize(static_cast<std::uint16_t>(unit), hasX && hasY, xResolution, yResolution, width, height);
    NSWillAllocate(static_cast<std::size_t>(stripBytes));
    // Copies the strip, so the bitmap does not depend on the caller's data afterwards. A bad_alloc
    // from here passes through to NSBitmapImageRep::create, which turns it into null.
    std::vector<std::uint8_t> pixels(bytes + stripOffset, bytes + stripOffset + stripBytes);
    const NSBitmapFormat format =
        extra == kUnassociatedAlpha ? NSBitmapFormatAlphaNonpremultiplied : NSBitmapFormat{};
    NSBitmapImageRep::Layout layout{width, height, 8, 4, true, format, static_cast<NSInteger>(rowLength)};
    return std::make_shared<NSBitmapImageRep>(layout, std::move(pixels), size);
}
