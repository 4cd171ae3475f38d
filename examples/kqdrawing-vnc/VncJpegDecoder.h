#pragma once
// Decodes the JPEG of a Tight rectangle into the viewer's 32-bit buffer (B, G, R, unused), in place
// of libvncclient's own decoder: that one (0.9.14) reads outside its memory on some corrupt JPEGs a
// hostile server can send, where libjpeg itself refuses them with an error. A JPEG that does not
// decode, or whose size is not its rectangle's, is refused in words and the rectangle's pixels stay
// as they were.
//
// Stateless; any thread may call it, on buffers no other thread writes meanwhile.

#include <cstddef>
#include <cstdint>
#include <string>

class VncJpegDecoder {
public:
    // Writes the w x h pixels of the JPEG at (x, y) of a width x height buffer of 4-byte pixels,
    // rows of width * 4 bytes. False, with the reason in `error`, when the JPEG does not decode,
    // does not have the rectangle's size, or the rectangle reaches past the buffer; rows decoded
    // before an error are kept.
    static bool decode(const uint8_t* jpeg, size_t length, uint8_t* buffer, int width, int height, int x,
                       int y, int w, int h, std::string& error);
};
