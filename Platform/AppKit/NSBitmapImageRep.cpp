/*
 * Decodes TIFF data held in memory into bitmaps and encodes bitmaps back into TIFF data, with
 * libtiff as the general engine. Decoding first offers the bytes to the reader in
 * NSBitmapImageRepTIFF; if that declines, a TIFFHandle is opened over a TIFFMemoryStream and the
 * image is either copied strip by strip in its stored layout or converted to 8-bit samples by
 * libtiff's RGBA reader. Encoding runs the same way: a single bitmap is offered to the quick
 * encoder, and what it declines goes through writeImage, one directory per bitmap. The stream must
 * outlive the handle, because libtiff keeps its address. Size limits are checked before the pixel
 * buffers are allocated, and running out of memory comes out of the public create and encode calls
 * as null.
 */
#include "Platform/AppKit/NSBitmapImageRep.h"

#include "Platform/AppKit/NSBitmapImageRepTIFF.h"
#include "Platform/Foundation/NSAllocation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tiffio.h>

namespace {

// libtiff reads and writes through these callbacks instead of a file. Every read is clamped to the
// bytes that exist, so a header that points past the end of the data yields short reads, which
// libtiff reports as errors, and never a read outside the buffer.
struct TIFFMemoryStream {
    const std::uint8_t* bytes = nullptr; // what is read; for a writer, sink's contents
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    std::vector<std::uint8_t>* sink = nullptr; // null for a reader

    // Growing the vector may move its storage, so the pointer and length are taken again after
    // each write. Without this a later read or a seek from the end would use the old buffer or the
    // old size.
    void syncWithSink() {
        bytes = sink->data();
        length = sink->size();
    }
};

tmsize_t readStream(thandle_t handle, void* buffer, tmsize_t size) {
    auto* stream = static_cast<TIFFMemoryStream*>(handle);
    // A seek may leave the position beyond the end. Returning here keeps the unsigned subtraction
    // below from wrapping round to a huge count.
    if (size <= 0 || stream->position >= stream->length) {
        return 0;
    }
    // With 100 bytes of data, the position at 90 and 64 bytes asked for, the count is 10.
    const auto count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), stream->length - stream->position);
    std::memcpy(buffer, stream->bytes + stream->position, count);
    stream->position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t writeStream(thandle_t handle, void* buffer, tmsize_t size) {
    auto* stream = static_cast<TIFFMemoryStream*>(handle);
    // A stream opened for reading has no sink, so an attempt to write to it fails here instead of
    // touching the caller's const bytes.
    if (!stream->sink || size < 0) {
        return -1;
    }
    const auto count = static_cast<std::uint64_t>(size);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    auto& sink = *stream->sink;
    // An exception must not unwind through libtiff: out of memory is a failed write to it.
    try {
        // Announced only when the vector must really grow. It stands inside the try, so a
        // bad_alloc thrown from here also becomes a failed write.
        if (stream->position + count > sink.capacity()) {
            NSWillAllocate(stream->position + count);
        }
        if (stream->position == sink.size()) {
            sink.insert(sink.end(), bytes, bytes + count); // appends without zero-filling first
        } else {
            // Reached when libtiff goes back to patch something it wrote, or after a seek past the
            // end. With 100 bytes held, a write of 8 at position 96 grows the vector to 104 and
            // then overwrites the last 4 old bytes. A gap left by a seek past the end is filled
            // with zeros by the resize.
            if (stream->position + count > sink.size()) {
                sink.resize(stream->position + count);
            }
            std::memcpy(sink.data() + stream->position, bytes, count);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    stream->position += count;
    stream->syncWithSink();
    return size;
}

// Answers the new absolute position, or -1 with the position left as it was. With a length of 100,
// an offset of -8 from the end gives 92. A position past the end is accepted: reads there return 0
// bytes and writes fill the gap.
toff_t seekStream(thandle_t handle, toff_t offset, int whence) {
    auto* stream = static_cast<TIFFMemoryStream*>(handle);
    // Offsets relative to the current position or the end may be negative, passed as two's complement.
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<std::int64_t>(stream->position);
    } else if (whence == SEEK_END) {
        base = static_cast<std::int64_t>(stream->length);
    } else if (whence != SEEK_SET) {
        return static_cast<toff_t>(-1);
    }
    const auto delta = static_cast<std::int64_t>(offset);
    if (whence == SEEK_SET) {
        // Positions are kept within the signed 64-bit range, so the casts of position and length
        // to a signed base above cannot turn negative.
        if (offset > static_cast<toff_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<toff_t>(-1);
        }
    } else if ((delta < 0 && base + delta < 0) ||
               (delta > 0 && base > std::numeric_limits<std::int64_t>::max() - delta)) {
        return static_cast<toff_t>(-1);
    }
    stream->position = static_cast<std::uint64_t>(whence == SEEK_SET ? delta : base + delta);
    return stream->position;
}

// The stream and its buffer belong to the function that opened the handle, so closing has nothing
// to release and reports success.
int closeStream(thandle_t) {
    return 0;
}
toff_t sizeOfStream(thandle_t handle) {
    return static_cast<TIFFMemoryStream*>(handle)->length;
}
// Answering 0 says that no mapping is available, which leaves readStream as the way to the data.
int mapStream(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapStream(thandle_t, void*, toff_t) {}

// Answering 1 keeps libtiff from passing the message on to its process-wide handlers, which print.
int ignoreTIFFMessage(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Opens a TIFF over the stream with handlers that stay silent, and closes it when it goes out of
// scope.
class TIFFHandle {
public:
    // On failure tiff_ stays null, so callers must test get() before using the handle. The address
    // of the stream is handed to libtiff, so the stream has to be declared before the handle and
    // stay in place until it is closed.
    TIFFHandle(TIFFMemoryStream& stream, const char* mode) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) {
            return;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options, ignoreTIFFMessage, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTIFFMessage, nullptr);
        // Bounds each single allocation libtiff makes for this image to 268435456 bytes, so a
        // damaged count in a directory becomes an error rather than a huge request. It does not
        // bound their sum.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options,
                                            static_cast<tmsize_t>(NSBitmapImageRep::maximumBitmapBytes));
        tiff_ = TIFFClientOpenExt("memory", mode, &stream, readStream, writeStream, seekStream, closeStream,
                                  sizeOfStream, mapStream, unmapStream, options);
        // libtiff copies the settings while opening, so the options can go at once, whether or not
        // the open succeeded.
        TIFFOpenOptionsFree(options);
    }
    ~TIFFHandle() { close(); }
    TIFFHandle(const TIFFHandle&) = delete;
    TIFFHandle& operator=(const TIFFHandle&) = delete;

    TIFF* get() const { return tiff_; }
    // Clearing the pointer makes a second call harmless: encode closes by hand and the destructor
    // then runs as well. Copying is deleted for the same reason, since two owners would close one
    // TIFF twice.
    void close() {
        if (tiff_) {
            TIFFClose(tiff_);
            tiff_ = nullptr;
        }
    }

private:
    TIFF* tiff_ = nullptr;
};

constexpr std::uint64_t kMaximumBytes = NSBitmapImageRep::maximumBitmapBytes;
// Strips of about this size keep every reader's strip buffer small.
constexpr std::size_t kStripBytes = std::size_t{1} << 18;

// The nominal size recorded by a TIFF's resolution.
CGSize nominalSizeOf(TIFF* tiff, std::uint32_t width, std::uint32_t height) {
    std::uint16_t unit = RESUNIT_INCH;
    float xResolution = 0.0f;
    float yResolution = 0.0f;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Both directions must be present. An image with only one of them counts as having no
    // resolution and gets its pixel dimensions as its size.
    const bool hasResolution = TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xResolution) &&
                               TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution);
    // The arithmetic is shared with the quick reader, so an image gets the same nominal size
    // whichever path decodes it.
    return NSBitmapImageRepTIFF::nominalSize(unit, hasResolution, xResolution, yResolution, width, height);
}

// Layouts held as they are in the file: meshed 8- or 16-bit unsigned samples of grey or RGB, with at
// most one extra sample that is alpha, in rows from the top. Everything else goes through libtiff's
// general reader.
bool isHeldAsStored(TIFF* tiff, std::uint16_t bitsPerSample, std::uint16_t samplesPerPixel, bool& hasAlpha,
                    NSBitmapFormat& format) {
    // These start at the values that mean "plain", and the defaulted getters fill in what the TIFF
    // standard prescribes for an absent tag. Photometric has no such default, so its absence is
    // tested below and sends the image to the general reader.
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t photometric = 0;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    // The array of types belongs to libtiff and must not be freed here. It is read only when the
    // count is 1.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) || TIFFIsTiled(tiff) ||
        planar != PLANARCONFIG_CONTIG || sampleFormat != SAMPLEFORMAT_UINT ||
        orientation != ORIENTATION_TOPLEFT || (bitsPerSample != 8 && bitsPerSample != 16) || extraCount > 1) {
        return false;
    }
    // Zero stands for the other photometric kinds, such as palettes or white-is-zero grey, whose
    // samples would need converting before they could be held.
    const int colourSamples = photometric == PHOTOMETRIC_RGB          ? 3
                              : photometric == PHOTOMETRIC_MINISBLACK ? 1
                                                                      : 0;
    // The sample count must add up exactly: RGB with one extra sample needs 4, grey with one needs
    // 2, and RGB without extras needs 3.
    if (colourSamples == 0 || samplesPerPixel != colourSamples + extraCount) {
        return false;
    }
    // hasAlpha and format carry meaning only when the answer is true; the caller drops them
    // otherwise. An extra sample that is neither kind of alpha is refused below, since it cannot
    // be said whether colour was multiplied by it.
    hasAlpha = extraCount == 1;
    if (hasAlpha && extraTypes[0] == EXTRASAMPLE_UNASSALPHA) {
        format = NSBitmapFormatAlphaNonpremultiplied;
    } else if (hasAlpha && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA) {
        format = NSBitmapFormat{};
    } else if (hasAlpha) {
        return false;
    } else {
        format = NSBitmapFormat{};
    }
    return true;
}

// The layout arrives with bytesPerRow at 0, and it is filled in here once the row length is
// proved. Width and height must be nonzero, which decode has checked, because both the divisions
// and the clamp below depend on it.
std::shared_ptr<NSBitmapImageRep> readStoredLayout(TIFF* tiff, NSBitmapImageRep::Layout layout, CGSize size) {
    const auto width = static_cast<std::uint64_t>(layout.pixelsWide);
    const auto height = static_cast<std::uint64_t>(layout.pixelsHigh);
    const std::uint64_t pixelBytes =
        static_cast<std::uint64_t>(layout.samplesPerPixel * layout.bitsPerSample / 8);
    // Dividing the limit avoids a product that could overflow. For 16-bit RGBA a pixel takes 4 *
    // 16 / 8 = 8 bytes, so up to 33554432 pixels fit in a row.
    if (width > kMaximumBytes / pixelBytes) {
        return nullptr;
    }
    const std::uint64_t rowLength = width * pixelBytes;
    // Rows of 4000 RGBA pixels at 8 bits take 16000 bytes, which allows 16777 of them. libtiff
    // must also agree on the row length, since the offsets of the strips in the buffer are
    // computed from ours.
    if (height > kMaximumBytes / rowLength ||
        static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)) != rowLength) {
        return nullptr;
    }
    // Whole strips are read straight into the bitmap; every one must decode to all of its rows.
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // An absent tag defaults to a huge number meaning one strip for the whole image, which the
    // clamp brings down to height. A recorded 0 becomes 1, so the division and the loop step below
    // are never zero.
    const std::uint64_t stripRows = std::clamp<std::uint64_t>(rowsPerStrip, 1, height);
    // Rounds up: 100 rows in strips of 16 need (100 + 15) / 16 = 7 strips. A file that lists fewer
    // is refused before the pixel buffer is allocated.
    if ((height + stripRows - 1) / stripRows > TIFFNumberOfStrips(tiff)) {
        return nullptr;
    }
    NSWillAllocate(rowLength * height);
    std::vector<std::uint8_t> pixels(rowLength * height);
    std::uint32_t strip = 0;
    for (std::uint64_t row = 0; row < height; row += stripRows, ++strip) {
        // The last strip may be shorter, as with 4 rows left of 100 in strips of 16. Asking for
        // just those bytes also keeps libtiff from writing past the end of the vector.
        const auto wanted = static_cast<tmsize_t>(std::min(stripRows, height - row) * rowLength);
        if (TIFFReadEncodedStrip(tiff, strip, pixels.data() + row * rowLength, wanted) != wanted) {
            return nullptr;
        }
    }
    layout.bytesPerRow = static_cast<NSInteger>(rowLength);
    return std::make_shared<NSBitmapImageRep>(layout, std::move(pixels), size);
}

// libtiff's general reader turns any image it understands into 8-bit RGBA, premultiplying
// unassociated alpha on the way; the bitmap says so. An image without alpha keeps three samples.
std::shared_ptr<NSBitmapImageRep> readThroughRGBAReader(TIFF* tiff, std::uint32_t width, std::uint32_t height,
                                                        CGSize size) {
    // The product of two 32-bit numbers fits in 64 bits. The raster takes 4 bytes per pixel, so at
    // most 67108864 pixels are accepted.
    if (static_cast<std::uint64_t>(width) * height > kMaximumBytes / 4) {
        return nullptr;
    }
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tiff, message)) {
        return nullptr;
    }
    // Made before the reader starts, so that running out of memory leaves nothing of it to end.
    NSWillAllocate(static_cast<std::size_t>(width) * height * 4);
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
    TIFFRGBAImage image{};
    // The 1 asks the reader to stop at the first error, so a damaged image is reported as a
    // failure instead of coming back partly filled.
    if (!TIFFRGBAImageBegin(&image, tiff, 1, message)) {
        return nullptr;
    }
    // Must be set between begin and get. The reader otherwise delivers the bottom row first, while
    // a bitmap's first row is the top one.
    image.req_orientation = ORIENTATION_TOPLEFT;
    const bool read = TIFFRGBAImageGet(&image, raster.data(), width, height) != 0;
    // Read before the reader is ended, and the end call comes before the test of the result so
    // that a failed read releases it too.
    const bool hasAlpha = image.alpha != 0;
    TIFFRGBAImageEnd(&image);
    if (!read) {
        return nullptr;
    }
    const int samples = hasAlpha ? 4 : 3;
    NSWillAllocate(raster.size() * samples);
    std::vector<std::uint8_t> pixels(raster.size() * samples);
    std::uint8_t* out = pixels.data();
    // Each packed pixel is a 32-bit number. Taking its samples out with libtiff's macros gives R,
    // G, B, A order in memory whatever the host's byte order.
    for (const std::uint32_t packed : raster) {
        *out++ = static_cast<std::uint8_t>(TIFFGetR(packed));
        *out++ = static_cast<std::uint8_t>(TIFFGetG(packed));
        *out++ = static_cast<std::uint8_t>(TIFFGetB(packed));
        if (hasAlpha) {
            *out++ = static_cast<std::uint8_t>(TIFFGetA(packed));
        }
    }
    // The samples are 8-bit here even if the file held another depth, and grey images come out as
    // three equal colour samples. Rows are packed: 10 pixels of 3 samples give a stride of 30.
    NSBitmapImageRep::Layout layout{
        width, height, 8, samples, hasAlpha, NSBitmapFormat{}, static_cast<NSInteger>(width) * samples};
    return std::make_shared<NSBitmapImageRep>(layout, std::move(pixels), size);
}

// Writes one bitmap as one directory. The first libtiff call that fails clears ok, which skips the
// remaining steps and makes the whole encoding answer null.
bool writeImage(TIFF* tiff, const NSBitmapImageRep& rep) {
    const auto width = static_cast<std::uint32_t>(rep.pixelsWide());
    const auto height = static_cast<std::uint32_t>(rep.pixelsHigh());
    const auto samples = static_cast<std::uint16_t>(rep.samplesPerPixel());
    const auto rowLength = static_cast<std::size_t>(rep.pixelsWide() * rep.bitsPerPixel() / 8);
    // A 1000-pixel RGBA row at 8 bits is 4000 bytes, so a strip gets 262144 / 4000 = 65 rows. A
    // row longer than the target would give 0, which the clamp raises to 1.
    const auto rowsPerStrip =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(kStripBytes / rowLength, 1, height));
    // Alpha is taken off before counting: 4 samples with alpha leave 3 and are RGB, 2 with alpha
    // leave 1 and are grey.
    const bool colour = samples - (rep.hasAlpha() ? 1 : 0) >= 3;
    bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) &&
              TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(rep.bitsPerSample())) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples) &&
              TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
              TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    if (ok && rep.hasAlpha()) {
        // Recording the kind of alpha lets a reader restore the same bitmap format. isHeldAsStored
        // maps these two values back.
        const std::uint16_t kind = (rep.bitmapFormat() & NSBitmapFormatAlphaNonpremultiplied)
                                       ? EXTRASAMPLE_UNASSALPHA
                                       : EXTRASAMPLE_ASSOCALPHA;
        ok = TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, std::uint16_t{1}, &kind);
    }
    const CGSize size = rep.size();
    // A size that is zero, negative or not finite cannot be expressed as a resolution, so the tags
    // are left out and the image reads back with its pixel dimensions as its size.
    if (ok && size.width > 0.0 && size.height > 0.0 && std::isfinite(size.width) &&
        std::isfinite(size.height)) {
        // The inverse of nominalSize: 144 pixels shown over 72 points are recorded as 72 * 144 /
        // 72 = 144 dots per inch.
        ok = TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
             TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 72.0 * width / size.width) &&
             TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 72.0 * height / size.height);
    }
    // Uncompressed samples in the host's byte order are their own encoding, so strips go out as raw
    // data: straight from the bitmap when its rows are packed, packed into a scratch strip otherwise.
    const auto stride = static_cast<std::size_t>(rep.bytesPerRow());
    std::vector<std::uint8_t> packed;
    std::uint32_t strip = 0;
    for (std::uint32_t y = 0; ok && y < height; y += rowsPerStrip, ++strip) {
        const std::uint32_t rows = std::min(rowsPerStrip, height - y);
        const std::uint8_t* first = rep.bitmapData() + y * stride;
        const auto length = static_cast<tmsize_t>(rows * rowLength);
        // Row padding must not reach the file, because the tags written above describe rows of
        // rowLength bytes.
        if (stride != rowLength) {
            // Announced only when the scratch strip grows. Later strips are no longer than the
            // first, so they reuse its storage.
            if (packed.size() < static_cast<std::size_t>(length)) {
                NSWillAllocate(static_cast<std::size_t>(length));
            }
            packed.resize(static_cast<std::size_t>(length));
            for (std::uint32_t r = 0; r < rows; ++r) {
                std::memcpy(packed.data() + r * rowLength, first + r * stride, rowLength);
            }
            first = packed.data();
        }
        // libtiff only reads the raw data it is given.
        ok = TIFFWriteRawStrip(tiff, strip, const_cast<std::uint8_t*>(first), length) == length;
    }
    // Finishes this directory and lets libtiff begin a fresh one, which is what allows encode to
    // call this function again for the next bitmap on the same handle.
    return ok && TIFFWriteDirectory(tiff);
}

} // namespace

// Checks nothing. The callers must pass a layout whose rows, at bytesPerRow apart, lie inside
// pixels; the row loops elsewhere rely on that.
NSBitmapImageRep::NSBitmapImageRep(const Layout& layout, std::vector<std::uint8_t> pixels, CGSize size)
    : pixelsWide_(layout.pixelsWide), pixelsHigh_(layout.pixelsHigh), bitsPerSample_(layout.bitsPerSample),
      samplesPerPixel_(layout.samplesPerPixel), hasAlpha_(layout.hasAlpha),
      bitmapFormat_(layout.bitmapFormat), bytesPerRow_(layout.bytesPerRow), pixels_(std::move(pixels)),
      size_(size) {}

std::shared_ptr<NSBitmapImageRep> NSBitmapImageRep::create(const std::shared_ptr<NSData>& data) {
    try {
        return decode(data);
    } catch (const std::bad_alloc&) {
        return nullptr; // the TIFF handle and whatever was read are given back on the way out
    }
}

// Null from the first attempt means only "not the plain layout", so it falls through to libtiff
// rather than giving up. The directory is not advanced after opening, so the first image is the
// one decoded.
std::shared_ptr<NSBitmapImageRep> NSBitmapImageRep::decode(const std::shared_ptr<NSData>& data) {
    if (!data || data->length() == 0) {
        return nullptr;
    }
    if (auto rep =
            NSBitmapImageRepTIFF::decode(static_cast<const std::uint8_t*>(data->bytes()), data->length())) {
        return rep;
    }
    // Borrows the bytes without copying them. The caller's reference to data keeps them alive
    // until the handle, declared after the stream, has been closed.
    TIFFMemoryStream stream{static_cast<const std::uint8_t*>(data->bytes()), data->length(), 0, nullptr};
    TIFFHandle tiff(stream, "rm");
    if (!tiff.get()) {
        return nullptr;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bitsPerSample = 1;
    std::uint16_t samplesPerPixel = 1;
    // Neither dimension has a default, so a missing one refuses the data. Zero is refused here
    // because the readers divide by these values.
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
        return nullptr;
    }
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    const CGSize size = nominalSizeOf(tiff.get(), width, height);

    bool hasAlpha = false;
    NSBitmapFormat format{};
    if (isHeldAsStored(tiff.get(), bitsPerSample, samplesPerPixel, hasAlpha, format)) {
        Layout layout{width, height, bitsPerSample, samplesPerPixel, hasAlpha, format, 0};
        return readStoredLayout(tiff.get(), layout, size);
    }
    return readThroughRGBAReader(tiff.get(), width, height, size);
}

std::shared_ptr<NSBitmapImageRep> NSBitmapImageRep::imageRepWithData(const std::shared_ptr<NSData>& data) {
    return create(data);
}

std::shared_ptr<NSBitmapImageRep> NSBitmapImageRep::create(const void* bytes, NSInteger pixelsWide,
                                                           NSInteger pixelsHigh, NSInteger bitsPerSample,
                                                           NSInteger samplesPerPixel, bool hasAlpha,
                                                           NSBitmapFormat bitmapFormat,
                                                           NSInteger bytesPerRow) {
    // The mask leaves any format bit other than non-premultiplied alpha standing, so alpha-first
    // and floating-point formats are turned away.
    if ((bitsPerSample != 8 && bitsPerSample != 16) || samplesPerPixel < 1 || samplesPerPixel > 4 ||
        (hasAlpha && samplesPerPixel < 2) || (bitmapFormat & ~NSBitmapFormatAlphaNonpremultiplied) != 0 ||
        pixelsWide <= 0 || pixelsHigh <= 0 || bytesPerRow < 0) {
        return nullptr;
    }
    // TIFF records dimensions in 32 bits.
    constexpr auto kMaximumDimension = static_cast<NSInteger>(std::numeric_limits<std::uint32_t>::max());
    // Between 1 and 8 after the checks above, so it can divide the limit below.
    const NSInteger pixelBytes = samplesPerPixel * bitsPerSample / 8;
    const auto maximum = static_cast<NSInteger>(kMaximumBytes);
    if (pixelsWide > maximum / pixelBytes || pixelsWide > kMaximumDimension ||
        pixelsHigh > kMaximumDimension) {
        return nullptr;
    }
    const NSInteger rowLength = pixelsWide * pixelBytes;
    const NSInteger stride = bytesPerRow == 0 ? rowLength : bytesPerRow;
    // For 10 RGB pixels at 8 bits a row needs 30 bytes: a stride of 32 is accepted and 28 is
    // refused. Limiting the height by division keeps stride * pixelsHigh from overflowing.
    if (stride < rowLength || stride > maximum || pixelsHigh > maximum / stride) {
        return nullptr;
    }
    try {
        NSWillAllocate(static_cast<std::size_t>(stride * pixelsHigh));
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride * pixelsHigh));
        if (bytes) {
            // Leaves out the padding of the last row, which the caller need not own. With a stride
            // of 32, a row of 30 and 10 rows, 318 bytes are copied and the final 2 stay zero.
            std::memcpy(pixels.data(), bytes,
                        static_cast<std::size_t>(stride * (pixelsHigh - 1) + rowLength));
        }
        Layout layout{pixelsWide, pixelsHigh, bitsPerSample, samplesPerPixel, hasAlpha, bitmapFormat, stride};
        return std::make_shared<NSBitmapImageRep>(
            layout, std::move(pixels),
            CGSize{static_cast<double>(pixelsWide), static_cast<double>(pixelsHigh)});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<NSData> NSBitmapImageRep::TIFFRepresentationOfImageRepsInArray(
    const std::vector<std::shared_ptr<NSBitmapImageRep>>& reps) {
    // One null element refuses the whole list, since encode dereferences each of them.
    if (reps.empty() || std::find(reps.begin(), reps.end(), nullptr) != reps.end()) {
        return nullptr;
    }
    try {
        return encode(reps);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<NSData> NSBitmapImageRep::encode(const std::vector<std::shared_ptr<NSBitmapImageRep>>& reps) {
    std::vector<std::uint8_t> bytes;
    // Only a list of one may take this way, because the quick encoder writes a single directory.
    // When it declines it has appended nothing, so bytes is still empty for libtiff below.
    if (reps.size() == 1 && NSBitmapImageRepTIFF::encode(*reps.front(), bytes)) {
        return std::make_shared<NSData>(std::move(bytes));
    }
    std::size_t pixelBytes = 0;
    for (const auto& rep : reps) {
        pixelBytes +=
            static_cast<std::size_t>(rep->pixelsHigh() * rep->pixelsWide() * rep->bitsPerPixel() / 8);
    }
    // An estimate, not a limit: a 100 by 50 RGB bitmap at 8 bits reserves 15000 + 1024 bytes, and
    // writeStream grows the vector if the directories need more.
    NSWillAllocate(pixelBytes + 1024 * reps.size());
    bytes.reserve(pixelBytes + 1024 * reps.size()); // the pixels and the directories, written once
    TIFFMemoryStream stream{nullptr, 0, 0, &bytes};
    {
        TIFFHandle tiff(stream, "wm");
        if (!tiff.get()) {
            return nullptr;
        }
        for (const auto& rep : reps) {
            if (!writeImage(tiff.get(), *rep)) {
                return nullptr;
            }
        }
        // Closing can still write through the stream, so it has to happen before bytes is moved
        // into the result. On the early returns the destructor closes while the stream and the
        // vector are still alive.
        tiff.close();
    }
    return std::make_shared<NSData>(std::move(bytes));
}

// The bitmap must already be owned by a shared pointer. The const is cast away only to fit the
// list's element type; both encoders take the bitmap by const reference.
std::shared_ptr<NSData> NSBitmapImageRep::TIFFRepresentation() const {
    auto self = std::static_pointer_cast<const NSBitmapImageRep>(shared_from_this());
    return TIFFRepresentationOfImageRepsInArray({std::const_pointer_cast<NSBitmapImageRep>(self)});
}

bool NSBitmapImageRep::isEqualTo(const std::shared_ptr<NSObject>& other) const {
    if (other.get() == this) {
        return true;
    }
    // Gives null for a null argument as well as for an object of another class, so both compare as
    // unequal.
    const auto rep = std::dynamic_pointer_cast<NSBitmapImageRep>(other);
    if (!rep || rep->pixelsWide_ != pixelsWide_ || rep->pixelsHigh_ != pixelsHigh_ ||
        rep->bitsPerSample_ != bitsPerSample_ || rep->samplesPerPixel_ != samplesPerPixel_ ||
        rep->hasAlpha_ != hasAlpha_ || rep->bitmapFormat_ != bitmapFormat_ ||
        !CGSizeEqualToSize(rep->size_, size_)) {
        return false;
    }
    // Each side steps by its own stride while only the pixel bytes are compared, so rows of 30
    // bytes held 32 apart can equal the same rows held packed.
    const auto length = static_cast<std::size_t>(rowLength());
    for (NSInteger row = 0; row < pixelsHigh_; ++row) {
        if (std::memcmp(bitmapData() + row * bytesPerRow_, rep->bitmapData() + row * rep->bytesPerRow_,
                        length) != 0) {
            return false;
        }
    }
    return true;
}
