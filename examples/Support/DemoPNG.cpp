/*
 * Moves 8-bit, four-channel pixels between memory and PNG files through libpng's simplified API.
 * Reading goes in two steps: the header gives the size, which must pass each limit before the
 * pixel buffer is allocated and the rows are decoded. Writing checks the dimensions, opens the
 * output, encodes into its stream and then commits it. Both directions report failure through the
 * error text and a false result.
 */
#include "examples/Support/DemoPNG.h"

#include "examples/Support/DemoOutputFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <png.h>

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Releases what libpng allocated behind the png_image, not the struct itself, which lives on the
// stack of the reader.
struct PNGImageFreer {
    void operator()(png_image* png) const { png_image_free(png); }
};

std::string sizeText(uint64_t width, uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

std::string megabytes(uint64_t bytes) {
    // Rounds up, so that a small image never shows as 0 MiB: 1920 x 1080 x 4 = 8294400 bytes is
    // about 7.9 and gives 8.
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

} // namespace

bool DemoPNG::read(const std::string& path, DemoImage& image, std::string& error, DemoPixelOrder order,
                   const DemoPNGLimit& limit) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    // libpng reads the signature itself, so that nothing is read twice and the input may be a pipe.
    png_image png;
    // libpng expects the struct zeroed with its version set before the first call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    // Declared after the file, so it is destroyed first: libpng lets go of its reading state while
    // the stream is still open. It covers each early return below.
    std::unique_ptr<png_image, PNGImageFreer> freer(&png);
    if (!png_image_begin_read_from_stdio(&png, file.get())) {
        const std::string message = png.message;
        error = message == "Not a PNG file" ? "'" + path + "' is not a PNG file"
                                            : "'" + path + "' is a damaged PNG file (" + message + ")";
        return false;
    }
    if (png.width > limit.maxSide || png.height > limit.maxSide) {
        error = "'" + path + "' is " + sizeText(png.width, png.height) + " pixels, larger than the " +
                std::to_string(limit.maxSide) + " pixels a side " + limit.holder;
        return false;
    }
    if (limit.check) {
        // An empty answer lets the read go on; other text becomes the error as it stands.
        if (std::string refusal = limit.check(png.width, png.height); !refusal.empty()) {
            error = std::move(refusal);
            return false;
        }
    }
    // Holds even when the caller's limit is larger. The row length in bytes, four times the width,
    // must fit the signed 32-bit stride passed to libpng, and both sides must fit the int
    // dimensions of DemoImage.
    if (png.width > uint64_t(INT_MAX) / 4 || png.height > uint64_t(INT_MAX)) {
        error =
            "'" + path + "' is " + sizeText(png.width, png.height) + " pixels, more than this reader takes";
        return false;
    }
    png.format = order == DemoPixelOrder::BGRA ? PNG_FORMAT_BGRA : PNG_FORMAT_RGBA;
    // Without this libpng takes 16-bit samples for linear light and brightens them on the way to
    // 8 bits; files carry sRGB-encoded samples unless a gAMA chunk says otherwise.
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    // Decoding goes into a separate image, so a failure halfway leaves the caller's image as it
    // was.
    DemoImage decoded;
    try {
        decoded = DemoImage(int(png.width), int(png.height));
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read '" + path + "': its " + sizeText(png.width, png.height) +
                " pixels take " + megabytes(uint64_t(png.width) * png.height * 4);
        return false;
    }
    // No background colour is needed because the output format keeps alpha, and no colour map
    // because it is not palette-based. The positive stride puts the top row first.
    if (!png_image_finish_read(&png, nullptr, decoded.pixels.data(), png_int_32(decoded.bytesPerRow()),
                               nullptr)) {
        const std::string message = png.message;
        error = message.find("memory") != std::string::npos
                    ? "not enough memory to read '" + path + "' (" + message + ")"
                    : "'" + path + "' is a damaged PNG file (" + message + ")";
        return false;
    }
    image = std::move(decoded);
    return true;
}

bool DemoPNG::write(const std::string& path, const DemoImage& image, std::string& error,
                    DemoPixelOrder order) {
    // The signs are tested before the conversions to unsigned below, where a negative side would
    // turn into a huge one.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < image.bytesPerRow() * size_t(image.height)) {
        error = "there is no image to write to '" + path + "'";
        return false;
    }
    return write(path, image.pixels.data(), uint64_t(image.width), uint64_t(image.height),
                 image.bytesPerRow(), error, order);
}

bool DemoPNG::write(const std::string& path, const uint8_t* pixels, uint64_t width, uint64_t height,
                    uint64_t bytesPerRow, std::string& error, DemoPixelOrder order) {
    // For an enormous width the product width * 4 can wrap around and pass its test, but the width
    // bound right after it still refuses the image. All this comes before the file is opened, so a
    // refused image leaves the output path untouched.
    if (!pixels || width == 0 || height == 0 || bytesPerRow < width * 4 || width > INT_MAX / 4 ||
        height > INT_MAX || bytesPerRow > uint64_t(INT_MAX)) {
        error = "there is no image to write to '" + path + "'";
        return false;
    }
    const auto file = DemoOutputFile::open(path, error);
    if (!file) {
        return false;
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(width);
    png.height = png_uint_32(height);
    png.format = order == DemoPixelOrder::BGRA ? PNG_FORMAT_BGRA : PNG_FORMAT_RGBA;
    // The zero means that samples are not converted to 8 bits, which they already are. Returning
    // on failure drops the file without a commit, so a regular target keeps its old content.
    if (!png_image_write_to_stdio(&png, file->stream(), 0, pixels, png_int_32(bytesPerRow), nullptr)) {
        error = "cannot write '" + path + "': " + png.message;
        return false;
    }
    return file->commit(error);
}
