#!/usr/bin/env python3
"""Writes the seeds of the VNC fuzzer under corpus/vnc/: the server's side of short sessions, one
for each encoding and pseudo-encoding the viewer meets, in the layout KQVncFuzz.h reads (a few
bytes that choose the handshake, then server messages as they go on the wire).

The viewer asks for 32-bit pixels, B, G, R, unused in memory (little-endian, red shift 16), so a
pixel on the wire is those four bytes; Tight's and ZRLE's three-byte pixels are R, G, B and B, G, R
respectively. Run it after changing the layout; the fuzzer grows its own corpus from these in a
working folder, never here."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, "corpus", "vnc")

V33, V37, V38 = 0, 1, 2
NO_COMPRESSION_ASKED = 0xF0


ONE_TO_ONE, FIT, INTEGER = 0, 1, 2
FACTOR_1, FACTOR_1_5, FACTOR_2 = 0, 1, 2


def prefix(width, height, version=V38, vnc_auth=False, jpeg_quality=None, name=b"seed", view=ONE_TO_ONE,
           factor=FACTOR_1):
    choice = version | (4 if vnc_auth else 0) | NO_COMPRESSION_ASKED
    if jpeg_quality is not None:
        choice = (choice & 0x0F) | 0x08 | (6 << 4)
    return bytes([choice, jpeg_quality or 0, width, height, len(name) | view << 4 | factor << 6]) + name


def pixel(r, g, b):
    return bytes([b, g, r, 0])


def update(*rects):
    return struct.pack(">BBH", 0, 0, len(rects)) + b"".join(rects)


def rect(x, y, w, h, encoding, data=b""):
    return struct.pack(">HHHHi", x, y, w, h, encoding) + data


def pattern(w, h, seed=0):
    return b"".join(pixel((x * 16 + seed) & 255, (y * 16) & 255, (x ^ y) * 8 & 255)
                    for y in range(h) for x in range(w))


def compact(length):
    out = bytearray()
    while True:
        byte = length & 0x7F
        length >>= 7
        out.append(byte | (0x80 if length else 0))
        if not length:
            return bytes(out)


class Deflater:
    """One zlib stream kept across rectangles, as the encodings' streams are."""

    def __init__(self):
        self.stream = zlib.compressobj(6)

    def __call__(self, data):
        return self.stream.compress(data) + self.stream.flush(zlib.Z_SYNC_FLUSH)


RAW, COPYRECT, RRE, CORRE, HEXTILE, ZLIB, TIGHT, ZLIBHEX, ULTRA, TRLE, ZRLE, ZYWRLE = 0, 1, 2, 4, 5, 6, 7, 8, 9, 15, 16, 17
POINTER_POS, RICH_CURSOR, XCURSOR, DESKTOP_SIZE, LAST_RECT = -232, -239, -240, -223, -224
EXTENDED_DESKTOP_SIZE, ALPHA_CURSOR = -308, -314


def hextile(w, h):
    """Tiles of 16 x 16: one raw, one background only, one with a foreground and plain subrects,
    the rest with coloured subrects."""
    out = bytearray()
    index = 0
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            tw, th = min(16, w - tx), min(16, h - ty)
            kind = index % 4
            index += 1
            if kind == 0:
                out += bytes([1]) + pattern(tw, th, index)
            elif kind == 1:
                out += bytes([2]) + pixel(10, 20, 30)
            elif kind == 2:
                out += bytes([2 | 4 | 8]) + pixel(0, 0, 0) + pixel(255, 255, 255) + bytes([2, 0x00, 0x11, 0x22, 0x33])
            else:
                out += bytes([2 | 8 | 16]) + pixel(1, 2, 3) + bytes([2])
                out += pixel(200, 0, 0) + bytes([0x11, 0x32])
                out += pixel(0, 200, 0) + bytes([0x44, 0x10])
    return bytes(out)


def zrle_tiles(w, h, side=64):
    """ZRLE's tiles of 64 x 64 (TRLE's of 16 x 16): raw, solid, packed palette, plain RLE and
    palette RLE in turn."""
    out = bytearray()
    index = 0
    cpixel = lambda r, g, b: bytes([b, g, r])
    for ty in range(0, h, side):
        for tx in range(0, w, side):
            tw, th = min(side, w - tx), min(side, h - ty)
            n = tw * th
            kind = index % 5
            index += 1
            if kind == 0:
                out += bytes([0]) + b"".join(cpixel(x * 8 & 255, y * 8 & 255, 77) for y in range(th) for x in range(tw))
            elif kind == 1:
                out += bytes([1]) + cpixel(40, 80, 120)
            elif kind == 2:  # two colours, one bit a pixel, rows padded to bytes
                out += bytes([2]) + cpixel(0, 0, 0) + cpixel(255, 255, 0)
                row = (tw + 7) // 8
                out += bytes((0xAA if y % 2 else 0x55) for y in range(th) for _ in range(row))
            elif kind == 3:  # plain RLE: runs of 255 + ... + last, each a pixel then a length
                left = n
                while left:
                    run = min(left, 300)
                    out += cpixel(run & 255, 0, 255)
                    extra = run - 1
                    out += bytes([255] * (extra // 255) + [extra % 255])
                    left -= run
            else:  # palette RLE: index with the top bit set is a run
                out += bytes([128 + 3]) + cpixel(255, 0, 0) + cpixel(0, 255, 0) + cpixel(0, 0, 255)
                left = n
                colour = 0
                while left:
                    run = min(left, 40)
                    if run == 1:
                        out += bytes([colour])
                    else:
                        extra = run - 1
                        out += bytes([0x80 | colour] + [255] * (extra // 255) + [extra % 255])
                    left -= run
                    colour = (colour + 1) % 3
    return bytes(out)


def lzo_literals(data):
    """An LZO1X stream of nothing but one run of literals (at most 238 bytes), then its end."""
    assert 4 <= len(data) <= 238
    return bytes([17 + len(data)]) + data + bytes([0x11, 0, 0])


def tight_basic(stream_id, deflate, data, filter_id=None, filter_data=b""):
    control = stream_id << 4
    if filter_id is not None:
        control |= 0x40
    out = bytes([control])
    if filter_id is not None:
        out += bytes([filter_id]) + filter_data
    if len(data) < 12:
        return out + data
    packed = deflate(data)
    return out + compact(len(packed)) + packed


def tight_rgb(w, h, seed=0):
    return b"".join(bytes([(x * 16 + seed) & 255, (y * 16) & 255, 99]) for y in range(h) for x in range(w))


def jpeg_gray_8x8(level):
    """A baseline JPEG of one 8 x 8 grey block: the DC coefficient only, with the standard tables."""
    q = bytes([1] * 64)
    # Standard luminance DC table and the smallest AC table that codes end-of-block.
    dc_bits = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
    dc_vals = list(range(12))
    ac_bits = [1] + [0] * 15
    ac_vals = [0x00]
    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body
    out = b"\xFF\xD8"
    out += segment(0xDB, bytes([0]) + q)
    out += segment(0xC0, bytes([8]) + struct.pack(">HH", 8, 8) + bytes([1, 1, 0x11, 0]))
    out += segment(0xC4, bytes([0x00] + dc_bits + dc_vals))
    out += segment(0xC4, bytes([0x10] + ac_bits + ac_vals))
    out += segment(0xDA, bytes([1, 1, 0x00, 0, 63, 0]))
    # DC difference (level - 128) * 8 in category `size`, then end-of-block (AC code '0').
    dc = (level - 128) * 8
    size = abs(dc).bit_length()
    codes = {0: "00", 1: "010", 2: "011", 3: "100", 4: "101", 5: "110", 6: "1110", 7: "11110",
             8: "111110", 9: "1111110", 10: "11111110", 11: "111111110"}
    amplitude = dc if dc >= 0 else dc + (1 << size) - 1
    bits = codes[size] + (format(amplitude, "0%db" % size) if size else "") + "0"
    bits += "1" * (-len(bits) % 8)
    data = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    data = data.replace(b"\xFF", b"\xFF\x00")
    return out + data + b"\xFF\xD9"


def rich_cursor(w, h):
    pixels = b"".join(pixel(255, x * 30 & 255, y * 30 & 255) for y in range(h) for x in range(w))
    row = (w + 7) // 8
    mask = bytes((0xFF if (y + i) % 3 else 0x0F) for y in range(h) for i in range(row))
    return pixels + mask


def xcursor(w, h):
    row = (w + 7) // 8
    bitmap = bytes((0xF0 if y % 2 else 0x0F) for y in range(h) for _ in range(row))
    mask = bytes(0xFF for _ in range(h * row))
    return bytes([255, 255, 255, 0, 0, 0]) + bitmap + mask


def alpha_cursor(w, h):
    out = bytearray(struct.pack(">i", RAW))
    for y in range(h):
        for x in range(w):
            a = (x * 255) // max(1, w - 1)
            out += bytes([a * 200 // 255, 0, a * 50 // 255, a])
    return bytes(out)


def seeds():
    w, h = 40, 30
    # Each seed is a session of its own, with zlib streams of its own.
    zlib_stream = Deflater()
    zrle_stream = Deflater()
    tight_streams = [Deflater() for _ in range(4)]
    two_colour_rows = bytes((0xA5 if y % 2 else 0x5A) for y in range(8) for _ in range(2))
    yield "raw-fills-the-desktop", prefix(w, h) + update(rect(0, 0, w, h, RAW, pattern(w, h)))
    yield "raw-rectangles-in-several-updates", prefix(w, h) + b"".join(
        update(rect(i * 5, i * 3, 7, 5, RAW, pattern(7, 5, i))) for i in range(6))
    yield "raw-rectangle-past-the-right-edge", prefix(w, h) + update(
        rect(0, 0, 8, 4, RAW, pattern(8, 4)), rect(36, 0, 8, 4, RAW, pattern(8, 4)))
    yield "raw-version-3.3", prefix(w, h, V33) + update(rect(2, 2, 6, 6, RAW, pattern(6, 6)))
    yield "raw-version-3.7", prefix(w, h, V37) + update(rect(2, 2, 6, 6, RAW, pattern(6, 6)))
    yield "raw-after-vnc-authentication", prefix(w, h, V38, vnc_auth=True) + update(
        rect(0, 0, 4, 4, RAW, pattern(4, 4)))
    yield "copyrect-moves-a-block", prefix(w, h) + update(rect(0, 0, w, h, RAW, pattern(w, h))) + update(
        rect(20, 10, 12, 12, COPYRECT, struct.pack(">HH", 2, 3)), rect(0, 0, 10, 10, COPYRECT, struct.pack(">HH", 5, 5)))
    yield "copyrect-from-outside-the-desktop", prefix(w, h) + update(
        rect(0, 0, 10, 10, COPYRECT, struct.pack(">HH", 60000, 5)))
    rre = struct.pack(">I", 2) + pixel(9, 9, 9) + pixel(255, 0, 0) + struct.pack(">HHHH", 1, 1, 4, 3) \
        + pixel(0, 0, 255) + struct.pack(">HHHH", 6, 2, 3, 5)
    corre = struct.pack(">I", 2) + pixel(9, 9, 9) + pixel(255, 0, 0) + bytes([1, 1, 4, 3]) \
        + pixel(0, 0, 255) + bytes([6, 2, 3, 5])
    yield "rre-and-corre-subrectangles", prefix(w, h) + update(
        rect(0, 0, 12, 10, RRE, rre), rect(20, 10, 12, 10, CORRE, corre))
    yield "hextile-raw-background-and-subrects", prefix(w, h) + update(rect(0, 0, w, h, HEXTILE, hextile(w, h)))
    first = zlib_stream(pattern(20, 10))
    second = zlib_stream(pattern(10, 10, 3))
    yield "zlib-one-stream-over-two-rectangles", prefix(w, h) + update(
        rect(0, 0, 20, 10, ZLIB, struct.pack(">I", len(first)) + first),
        rect(5, 15, 10, 10, ZLIB, struct.pack(">I", len(second)) + second))
    tiles = zrle_stream(zrle_tiles(w * 4, h))
    yield "zrle-raw-solid-palette-and-run-tiles", prefix(w * 4, h) + update(
        rect(0, 0, w * 4, h, ZRLE, struct.pack(">I", len(tiles)) + tiles))
    hextile_tiles = hextile(w, h)
    # libvncclient does not decode ZlibHex: the session ends at it, saying so.
    yield "zlibhex-is-unknown-and-ends-the-session", prefix(w, h) + update(rect(0, 0, w, h, ZLIBHEX, hextile_tiles))
    trle = zrle_tiles(w, h, 16)
    yield "trle-raw-solid-palette-and-run-tiles", prefix(w, h) + update(rect(0, 0, w, h, TRLE, trle))
    zywrle_stream = Deflater()
    wavelet = zywrle_stream(zrle_tiles(w, h))
    yield "zywrle-tiles", prefix(w, h, jpeg_quality=3) + update(
        rect(0, 0, w, h, ZYWRLE, struct.pack(">I", len(wavelet)) + wavelet))
    ultra = lzo_literals(pattern(7, 8))
    yield "ultra-lzo-literals", prefix(w, h) + update(rect(3, 4, 7, 8, ULTRA, struct.pack(">I", len(ultra)) + ultra))
    yield "tight-fill", prefix(w, h) + update(rect(0, 0, w, h, TIGHT, bytes([0x80, 10, 200, 30])))
    yield "tight-basic-copy-filter-two-streams", prefix(w, h) + update(
        rect(0, 0, 16, 8, TIGHT, tight_basic(0, tight_streams[0], tight_rgb(16, 8))),
        rect(0, 8, 16, 8, TIGHT, tight_basic(1, tight_streams[1], tight_rgb(16, 8, 5), 0)),
        rect(20, 20, 2, 1, TIGHT, tight_basic(2, tight_streams[2], tight_rgb(2, 1))))
    tight_streams = [Deflater() for _ in range(4)]
    yield "tight-palette-two-and-many-colours", prefix(w, h) + update(
        rect(0, 0, 16, 8, TIGHT, tight_basic(0, tight_streams[0], two_colour_rows, 1,
                                             bytes([1, 255, 0, 0, 0, 0, 255]))),
        rect(16, 0, 8, 8, TIGHT, tight_basic(3, tight_streams[3], bytes(i % 3 for i in range(64)), 1,
                                            bytes([2, 255, 0, 0, 0, 255, 0, 0, 0, 255]))))
    tight_streams = [Deflater() for _ in range(4)]
    yield "tight-gradient-filter", prefix(w, h) + update(
        rect(4, 4, 16, 16, TIGHT, tight_basic(2, tight_streams[2], tight_rgb(16, 16), 2)))
    yield "tight-streams-reset", prefix(w, h) + update(
        rect(0, 0, 4, 4, TIGHT, tight_basic(0, Deflater(), tight_rgb(4, 4)))) + update(
        rect(0, 0, 4, 4, TIGHT, bytes([0x01]) + tight_basic(0, Deflater(), tight_rgb(4, 4, 9))[1:]))
    jpeg = jpeg_gray_8x8(180)
    yield "tight-jpeg", prefix(w, h, jpeg_quality=6) + update(
        rect(8, 8, 8, 8, TIGHT, bytes([0x90]) + compact(len(jpeg)) + jpeg))
    yield "desktop-size-grows-then-shrinks", prefix(w, h) + update(rect(0, 0, w, h, RAW, pattern(w, h))) + update(
        rect(0, 0, 64, 48, DESKTOP_SIZE)) + update(rect(30, 30, 8, 8, RAW, pattern(8, 8))) + update(
        rect(0, 0, 16, 12, DESKTOP_SIZE)) + update(rect(0, 0, 16, 12, RAW, pattern(16, 12)))
    resizes = update(rect(0, 0, w, h, RAW, pattern(w, h))) + update(rect(0, 0, 90, 20, DESKTOP_SIZE)) + update(
        rect(0, 0, 90, 20, RAW, pattern(90, 20))) + update(rect(0, 0, 7, 61, DESKTOP_SIZE)) + update(
        rect(0, 0, 7, 61, RAW, pattern(7, 61)))
    yield "desktop-size-changes-in-a-fit-view-at-factor-1.5", prefix(w, h, view=FIT, factor=FACTOR_1_5) + resizes
    yield "desktop-size-changes-in-an-integer-view-at-factor-2", prefix(w, h, view=INTEGER, factor=FACTOR_2) + resizes
    yield "desktop-size-changes-one-to-one-at-factor-2", prefix(w, h, factor=FACTOR_2) + resizes
    screens = bytes([1, 0, 0, 0]) + struct.pack(">IHHHHI", 1, 0, 0, 50, 20, 0)
    yield "extended-desktop-size", prefix(w, h) + update(
        rect(0, 0, 50, 20, EXTENDED_DESKTOP_SIZE, screens)) + update(rect(40, 10, 10, 10, RAW, pattern(10, 10)))
    yield "desktop-size-beyond-the-budget", prefix(w, h) + update(rect(0, 0, w, h, RAW, pattern(w, h))) + update(
        rect(0, 0, 65535, 65535, DESKTOP_SIZE))
    yield "rich-cursor-with-pointer-position", prefix(w, h) + update(
        rect(3, 2, 10, 12, RICH_CURSOR, rich_cursor(10, 12)), rect(20, 15, 0, 0, POINTER_POS)) + update(
        rect(35, 25, 0, 0, POINTER_POS))
    yield "xcursor-two-colours", prefix(w, h) + update(
        rect(1, 1, 12, 6, XCURSOR, xcursor(12, 6)), rect(5, 5, 0, 0, POINTER_POS))
    yield "alpha-cursor-then-hidden", prefix(w, h) + update(
        rect(2, 2, 8, 8, ALPHA_CURSOR, alpha_cursor(8, 8)), rect(10, 10, 0, 0, POINTER_POS)) + update(
        rect(0, 0, 0, 0, ALPHA_CURSOR, struct.pack(">i", RAW)))
    yield "cursor-larger-than-its-data", prefix(w, h) + update(
        rect(0, 0, 200, 200, RICH_CURSOR, rich_cursor(4, 4)))
    yield "last-rect-ends-an-update", prefix(w, h) + struct.pack(">BBH", 0, 0, 0xFFFF) + rect(
        0, 0, 4, 4, RAW, pattern(4, 4)) + rect(0, 0, 0, 0, LAST_RECT) + update(rect(4, 4, 2, 2, RAW, pattern(2, 2)))
    text = b"copied on the server"
    yield "bell-and-cut-text", prefix(w, h) + bytes([2]) + bytes([3, 0, 0, 0]) + struct.pack(
        ">I", len(text)) + text + bytes([2]) + update(rect(0, 0, 2, 2, RAW, pattern(2, 2)))
    yield "colour-map-entries", prefix(w, h) + bytes([1, 0]) + struct.pack(">HH", 0, 2) + bytes(12) + update(
        rect(0, 0, 2, 2, RAW, pattern(2, 2)))
    yield "server-resize-messages", prefix(w, h) + bytes([4, 0]) + struct.pack(">HH", 30, 20) + update(
        rect(0, 0, 30, 20, RAW, pattern(30, 20))) + bytes([0x0F, 0]) + struct.pack(">HHHHH", 24, 16, 24, 16, 0) + update(
        rect(0, 0, 4, 4, RAW, pattern(4, 4)))
    yield "text-chat-and-xvp", prefix(w, h) + bytes([11, 0, 0, 0]) + struct.pack(">i", 5) + b"hello" + bytes(
        [11, 0, 0, 0]) + struct.pack(">i", -1) + bytes([250, 0, 1, 1]) + update(rect(0, 0, 2, 2, RAW, pattern(2, 2)))
    yield "closes-mid-rectangle", prefix(w, h) + update(rect(0, 0, w, h, RAW, pattern(w, h)[:500]))


def main():
    os.makedirs(FOLDER, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(FOLDER, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
