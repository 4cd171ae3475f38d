#pragma once
// PNG files the tests make byte by byte: a header declaring any size over next to no image data,
// large valid images of one grey that cost a few megabytes on disk, and 16-bit images with or
// without a gAMA chunk. Header-only test support; any thread.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>
#include <zlib.h>

namespace KQTestPNG {

inline void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        s.push_back(char(v >> shift));
    }
}

inline void chunk(std::string& file, const char* type, const std::string& data) {
    put32(file, uint32_t(data.size()));
    const std::string typed = std::string(type, 4) + data;
    file += typed;
    put32(file, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
}

inline std::string header(uint32_t width, uint32_t height, int bitDepth, int colourType) {
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr += {char(bitDepth), char(colourType), 0, 0, 0};
    std::string file("\x89PNG\r\n\x1a\n", 8);
    chunk(file, "IHDR", ihdr);
    return file;
}

// The rows, each a filter byte 0 and rowBytes of `value`, deflated as they go.
inline std::string deflatedRows(uint32_t height, size_t rowBytes, uint8_t value) {
    z_stream z{};
    deflateInit(&z, 1);
    std::vector<uint8_t> row(rowBytes + 1, value);
    row[0] = 0;
    std::string out;
    std::vector<uint8_t> buffer(1 << 16);
    for (uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = last ? nullptr : row.data();
        z.avail_in = last ? 0 : uInt(row.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A header declaring width x height over an empty image stream: damaged, but only a reader that
// goes past the header can tell.
inline std::string declaringOnly(uint32_t width, uint32_t height, int bitDepth = 8, int colourType = 6) {
    std::string file = header(width, height, bitDepth, colourType);
    chunk(file, "IDAT", std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11));
    chunk(file, "IEND", "");
    return file;
}

// A valid 8-bit grey image of one value.
inline std::string grey(uint32_t width, uint32_t height, uint8_t value) {
    std::string file = header(width, height, 8, 0);
    chunk(file, "IDAT", deflatedRows(height, width, value));
    chunk(file, "IEND", "");
    return file;
}

// A valid 16-bit image (grey, or RGB when three samples are given) with every pixel the same,
// with a gAMA chunk of gamma × 100000 when gamma is not 0.
inline std::string sixteenBit(uint32_t width, uint32_t height, const std::vector<uint16_t>& samples,
                              uint32_t gamma) {
    std::string file = header(width, height, 16, samples.size() == 3 ? 2 : 0);
    if (gamma != 0) {
        std::string g;
        put32(g, gamma);
        chunk(file, "gAMA", g);
    }
    std::string rows;
    for (uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);
        for (uint32_t x = 0; x < width; ++x) {
            for (const uint16_t s : samples) {
                rows += {char(s >> 8), char(s & 0xff)};
            }
        }
    }
    std::vector<Bytef> packed(compressBound(uLong(rows.size())));
    uLongf length = uLongf(packed.size());
    compress(packed.data(), &length, reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()));
    chunk(file, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), length));
    chunk(file, "IEND", "");
    return file;
}

inline void save(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace KQTestPNG
