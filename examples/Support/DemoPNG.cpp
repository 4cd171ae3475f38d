#include "examples/Support/DemoPNG.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <png.h>

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Large enough for any screen a remote computer has, small enough that width * height * 4 bytes
// can be allocated without surprise.
constexpr png_uint_32 kMaxSide = 32768;

} // namespace

bool DemoPNG::read(const std::string& path, DemoImage& image, std::string& error, DemoPixelOrder order) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    png_byte signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, file.get());
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        error = "'" + path + "' is not a PNG file";
        return false;
    }
    std::rewind(file.get());

    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&png, file.get())) {
        error = "'" + path + "' is a damaged PNG file (" + png.message + ")";
        return false;
    }
    if (png.width == 0 || png.height == 0 || png.width > kMaxSide || png.height > kMaxSide) {
        error = "'" + path + "' is " + std::to_string(png.width) + " x " + std::to_string(png.height) +
                " pixels, more than this tool reads (" + std::to_string(kMaxSide) + " on a side)";
        png_image_free(&png);
        return false;
    }
    png.format = order == DemoPixelOrder::BGRA ? PNG_FORMAT_BGRA : PNG_FORMAT_RGBA;
    DemoImage decoded(int(png.width), int(png.height));
    if (!png_image_finish_read(&png, nullptr, decoded.pixels.data(), png_int_32(decoded.bytesPerRow()),
                               nullptr)) {
        error = "'" + path + "' is a damaged PNG file (" + png.message + ")";
        png_image_free(&png);
        return false;
    }
    image = std::move(decoded);
    return true;
}

bool DemoPNG::write(const std::string& path, const DemoImage& image, std::string& error,
                    DemoPixelOrder order) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < image.bytesPerRow() * size_t(image.height)) {
        error = "there is no image to write to '" + path + "'";
        return false;
    }
    const std::string temporary = path + ".partial";
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = order == DemoPixelOrder::BGRA ? PNG_FORMAT_BGRA : PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&png, temporary.c_str(), 0, image.pixels.data(),
                                 png_int_32(image.bytesPerRow()), nullptr)) {
        error = "cannot write '" + path + "': " + png.message;
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
