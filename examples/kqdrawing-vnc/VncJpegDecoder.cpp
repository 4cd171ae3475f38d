#include "examples/kqdrawing-vnc/VncJpegDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <vector>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to
// decode with the library's message kept. Warnings (corrupt but decodable data) are let pass, as
// any viewer shows what decodes.
struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void exitWithError(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    errors->manager.format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void ignoreMessage(j_common_ptr, int) {}

} // namespace

bool VncJpegDecoder::decode(const uint8_t* jpeg, size_t length, uint8_t* buffer, int width, int height, int x,
                            int y, int w, int h, std::string& error) {
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > width || int64_t(y) + h > height) {
        error = "the server sent a JPEG rectangle " + std::to_string(w) + " x " + std::to_string(h) + " at " +
                std::to_string(x) + ", " + std::to_string(y) + " that is empty or reaches past its " +
                std::to_string(width) + " x " + std::to_string(height) + " desktop; it is not shown";
        return false;
    }
    // Everything the jump back may find changed is kept outside this frame's registers.
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = exitWithError;
    errors.manager.emit_message = ignoreMessage;
    if (setjmp(errors.jump) != 0) {
        error = std::string("the server sent a JPEG rectangle that does not decode (") + errors.message +
                "); it is not shown";
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg, static_cast<unsigned long>(length));
    jpeg_read_header(&info, TRUE);
    if (info.image_width != JDIMENSION(w) || info.image_height != JDIMENSION(h)) {
        error = "the server sent a JPEG of " + std::to_string(info.image_width) + " x " +
                std::to_string(info.image_height) + " pixels for a rectangle of " + std::to_string(w) +
                " x " + std::to_string(h) + "; it is not shown";
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&info);
    const size_t stride = size_t(width) * 4;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = buffer + (size_t(y) + info.output_scanline) * stride + size_t(x) * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}
