#!/usr/bin/env python3
"""Writes the seed corpora under corpus/<target>/ in the byte encoding KQFuzzInput reads.

Seeds are small, readable starting points: plain cases each driver must handle, and the hostile
values it must survive. Run it after changing an encoding; the fuzzers grow their own corpora
from these in a working folder, never here."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def coord(value):
    """A coordinate: small whole values in one byte, anything else as a raw double."""
    if isinstance(value, int) and -128 <= value <= 127:
        return bytes([0, value & 0xFF])
    return bytes([4]) + struct.pack("<d", float(value))


def u8(value):
    return bytes([value & 0xFF])


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


NAN, INF = math.nan, math.inf

# geometry: rect (4 coordinates), size (2 coordinates), then which check: 0 integral rect and
# upload, 1 regions, 2 inner-frame quad.
def geometry_step(rect, size, check):
    return b"".join(coord(v) for v in rect) + b"".join(coord(v) for v in size) + u8(check)


geometry = {
    "whole-buffer": [((0, 0, 64, 48), (64, 48), c) for c in range(3)],
    "fractional": [((0.5, 0.5, 10.25, 3.75), (16.5, 8.9), c) for c in range(3)],
    "past-the-edges": [((60, 40, 20, 20), (64, 48), 0), ((-10, -10, 30, 30), (64, 48), 0),
                       ((100, 100, 5, 5), (64, 48), 0)],
    "negative-extent": [((50, 10, -20, 5), (64, 48), c) for c in range(3)],
    "non-finite": [((NAN, 0, 10, 10), (64, 48), 0), ((0, 0, INF, 10), (64, 48), 0),
                   ((0, 0, 10, 10), (NAN, INF), 0), ((0, 0, 10, 10), (-INF, 100), 2),
                   ((NAN, NAN, NAN, NAN), (NAN, NAN), 1)],
    "huge": [((1e300, 0, 1e300, 1e300), (1e300, 1e300), c) for c in range(3)] +
            [((2.0 ** 51, 0, 2.0 ** 51 + 1, 1), (2.0 ** 64, 10), 0),
             ((0, 0, 2.0 ** 63, 2.0 ** 64), (2.0 ** 64, 2.0 ** 64), 1)],
    "degenerate-complete-size": [((0, 0, 1, 1), (0, 100), 2), ((0, 0, 1, 1), (100, 1e-17), 2),
                                 ((25, 50, 50, 100), (-100, 200), 2)],
}
for name, steps in geometry.items():
    write("geometry", name, b"".join(geometry_step(*step) for step in steps))


def u16(value):
    return struct.pack("<H", value)


def tiff_rgba(wide, high, pixels):
    """A little-endian, uncompressed, one-strip TIFF of 8-bit RGBA with straight alpha."""
    entries = []
    header_size, count = 8, 11
    ifd_size = 2 + count * 12 + 4
    bits_offset = header_size + ifd_size
    data_offset = bits_offset + 8

    def entry(tag, kind, n, value):
        packed = struct.pack("<H", value) + b"\0\0" if kind == 3 and n == 1 else struct.pack("<I", value)
        entries.append(struct.pack("<HHI", tag, kind, n) + packed)

    entry(256, 3, 1, wide)
    entry(257, 3, 1, high)
    entry(258, 3, 4, bits_offset)
    entry(259, 3, 1, 1)
    entry(262, 3, 1, 2)
    entry(273, 4, 1, data_offset)
    entry(277, 3, 1, 4)
    entry(278, 3, 1, high)
    entry(279, 4, 1, len(pixels))
    entry(284, 3, 1, 1)
    entry(338, 3, 1, 2)
    ifd = struct.pack("<H", count) + b"".join(entries) + struct.pack("<I", 0)
    return b"II*\0" + struct.pack("<I", header_size) + ifd + struct.pack("<4H", 8, 8, 8, 8) + pixels


def arrow(side):
    """A cursor-like picture: an opaque triangle with a soft edge on a transparent ground."""
    out = bytearray()
    for y in range(side):
        for x in range(side):
            inside = x <= y
            out += bytes([255, 255, 255, 255]) if inside else bytes([0, 0, 0, 0])
    return bytes(out)


# cursor: a byte chooses the step (0 TIFF data, 1 mutated TIFF, 2 or 3 RGBA pixels, 4 bitmaps that do
# not match the image size, 5 the last image again or none, 6 a new frame size, 7 a draw); image
# steps end with the cursor rectangle.
def rect(x, y, w, h):
    return b"".join(coord(v) for v in (x, y, w, h))


def rgba_step(wide, high, row_choice, pixels, cursor, nominal=None):
    size = u8(1) if nominal is None else u8(0) + coord(nominal[0]) + coord(nominal[1])
    return u8(2) + u8(1) + u8(wide) + u8(1) + u8(high) + u8(0) + u8(row_choice) + size + pixels + cursor


def tiff_step(data, cursor):
    return u8(0) + u16(len(data)) + data + cursor


def frame_step(wide, high):
    return u8(6) + coord(wide) + coord(high)


DRAW = u8(7)
cursor16 = arrow(16)
tiff16 = tiff_rgba(16, 16, cursor16)
cursor = {
    "rgba-then-draw": frame_step(64, 48) + rgba_step(16, 16, 0, cursor16, rect(10, 10, 16, 16)) + DRAW,
    "tiff-then-draw": frame_step(64, 48) + tiff_step(tiff16, rect(40, 20, 16, 16)) + DRAW,
    "same-image-moves": frame_step(64, 48) + rgba_step(16, 16, 1, cursor16, rect(0, 0, 16, 16)) + DRAW +
                        u8(5) + u8(0) + rect(48, 32, 16, 16) + DRAW + u8(5) + u8(1) + rect(0, 0, 1, 1) + DRAW,
    "frame-size-changes": frame_step(64, 48) + rgba_step(16, 16, 0, cursor16, rect(20, 20, 16, 16)) + DRAW +
                          frame_step(32, 24) + DRAW + u8(5) + u8(0) + rect(20, 20, 16, 16) + DRAW +
                          frame_step(0, 0) + u8(5) + u8(0) + rect(1, 1, 8, 8) + DRAW,
    "hostile-rectangles": frame_step(64, 48) +
                          rgba_step(16, 16, 0, cursor16, rect(NAN, 0, 16, 16)) + DRAW +
                          u8(5) + u8(0) + rect(-1e300, 1e300, INF, -INF) + DRAW +
                          u8(5) + u8(0) + rect(60, 40, -80, -50) + DRAW +
                          u8(5) + u8(0) + rect(2.0 ** 63, 2.0 ** 64, 1, 1) + DRAW,
    "larger-than-its-data": frame_step(64, 48) +
                            rgba_step(16, 16, 0, cursor16, rect(5, 5, 16, 16), nominal=(1e300, 32)) + DRAW +
                            u8(4) + coord(64) + coord(64) + u8(1) + u8(4) + u8(4) + u8(3) + u8(1) +
                            bytes(100) + rect(0, 0, 64, 64) + DRAW,
    "short-rows": frame_step(64, 48) + rgba_step(16, 16, 3, cursor16[:-1], rect(1, 1, 16, 16)) + DRAW,
    "cut-tiff": frame_step(64, 48) + tiff_step(tiff16[: len(tiff16) // 2], rect(0, 0, 16, 16)) + DRAW +
                u8(1) + u8(2) + u8(2) + bytes(36) + u8(8) + bytes(16) + u8(0) + rect(0, 0, 3, 3) + DRAW,
}
for name, data in cursor.items():
    write("cursor", name, data)


# update: a byte chooses the step (0-2 a frame update, 3-4 a draw, 5 a size notice, 6 a window
# change, 7 a new lock plan: 0 grant, 1 refuse, 2 every other call, 3 from the input). An update
# carries its rectangle, maybe a new buffer size, bytes per row and bits per pixel (each picked from
# a list), a null-buffer byte, then the buffer's own bytes.
ROWS = ["tight", "tight2", "padded", "short", "zero", "double", "2^62", "2^63", "max", "bits"]
DEPTHS = [32, 32, 32, 32, 0, 8, 24, 64, "byte"]


class UpdateSeed:
    def __init__(self):
        self.data = b""
        self.size = (32.0, 24.0)

    def extent(self, value):
        if isinstance(value, int) and 0 <= value <= 40:
            return u8(2) + u8(value)
        return u8(0) + coord(value)

    def update(self, rect_, size=None, rows="tight", depth=32, null=False, pad=4):
        self.data += u8(0) + b"".join(coord(v) for v in rect_)
        if size is None:
            self.data += u8(1)
        else:
            self.data += u8(0) + self.extent(size[0]) + self.extent(size[1])
            self.size = tuple(float(v) for v in size)
        self.data += u8(pad - 1) + bytes(4) + u8(ROWS.index(rows)) + u8(0) + u8(DEPTHS.index(depth))
        self.data += u8(0 if null else 1)
        wide, high = (int(v) if 1 <= v < 2.0 ** 64 else 0 for v in self.size)
        width = 0.0 if math.isnan(self.size[0]) else self.size[0]
        tight = int(min(max(width, 0.0), 1e6)) * 4
        row = {"tight": tight, "tight2": tight, "padded": tight + pad, "short": tight - 1, "zero": 0,
               "double": tight * 2}[rows]
        length = 0 if wide == 0 or high == 0 else (high - 1) * row + wide * (depth // 8)
        fits = self.size[0] < 16385 and self.size[1] < 16385
        if length > 1 << 20 and fits:
            return self
        allocation = length if length <= 1 << 20 else 0
        self.data += bytes((i * 37 + 11) & 0xFF for i in range(allocation))
        return self

    def draw(self):
        self.data += u8(3)
        return self

    def notice(self, wide, high):
        self.data += u8(5) + coord(wide) + coord(high)
        return self

    def window(self, wide=None, high=None, factor=None):
        if factor is not None:
            self.data += u8(6) + u8(1) + u8([1.0, 2.0, 1.5, 0.5, 3.0].index(factor))
        else:
            self.data += u8(6) + u8(0) + u8(wide) + u8(high)
        return self

    def cursor(self, wide, high, rect_):
        pixels = bytes((i * 53) & 0xFF for i in range(wide * high * 4))
        self.data += u8(6) + u8(2) + u8(wide - 1) + u8(high - 1) + pixels + u8(1)
        self.data += b"".join(coord(v) for v in rect_)
        return self

    def plan(self, which):
        self.data += u8(7) + u8(which)
        return self


def update_seeds():
    s = {}
    s["whole-then-part"] = (UpdateSeed().update((0, 0, 16, 12), (16, 12)).draw()
                            .update((4, 3, 5, 4)).draw().update((0.5, 0.5, 2.25, 1.75)).draw())
    s["past-the-edges"] = (UpdateSeed().update((0, 0, 16, 12), (16, 12)).draw()
                           .update((10, 2, 20, 4)).update((2, 8, 4, 20)).update((40, 40, 4, 4))
                           .update((12, 8, 0, 4)).update((12, 8, -5, -3)).update((-4, -4, 8, 8)).draw())
    hostile = UpdateSeed().update((0, 0, 16, 12), (16, 12)).draw()
    for value in (NAN, INF, -INF, 1e300):
        for field in range(4):
            fields = [2, 2, 4, 4]
            fields[field] = value
            hostile.update(tuple(fields))
        hostile.update((0, 0, 16, 12), (value, 12)).update((0, 0, 16, 12), (16, value))
    s["hostile-fields"] = hostile.draw().update((0, 0, 16, 12), (16, 12)).draw()
    depths = UpdateSeed().update((0, 0, 16, 12), (16, 12)).draw()
    for depth in (0, 8, 24, 64):
        depths.update((2, 2, 8, 8), depth=depth)
        depths.update((0, 0, 16, 12), (12, 10), depth=depth)
    s["bits-per-pixel"] = depths.draw()
    s["short-rows-and-null"] = (UpdateSeed().update((0, 0, 16, 12), (16, 12)).update((0, 0, 16, 12), rows="short")
                                .update((0, 0, 8, 8), (8, 8), rows="short").update((0, 0, 16, 12), null=True)
                                .update((0, 0, 10, 10), (10, 10), null=True).draw()
                                .update((0, 0, 10, 10), (10, 10)).draw())
    s["lock-plans"] = (UpdateSeed().plan(1).update((0, 0, 16, 12), (16, 12)).draw().plan(2)
                       .update((0, 0, 16, 12)).update((0, 0, 16, 12)).update((0, 0, 16, 12)).draw()
                       .plan(0).update((0, 0, 16, 12)).draw())
    s["size-notices-and-windows"] = (UpdateSeed().update((0, 0, 16, 12), (16, 12)).draw().notice(16, 12)
                                     .draw().update((1, 1, 2, 2)).window(factor=2.0).draw()
                                     .window(24, 18).update((0, 0, 24, 18), (24, 18)).draw()
                                     .window(0, 0).draw().notice(NAN, -1).update((0, 0, 4, 4)).draw())
    s["above-the-device-limit"] = (UpdateSeed().update((0, 0, 16, 12), (16, 12))
                                   .update((0, 0, 4, 1), (16385, 1)).update((0, 0, 4, 4), (16384, 2))
                                   .update((0, 0, 16, 12), (16, 12)).draw())
    s["shrinking-buffer"] = (UpdateSeed().update((0, 0, 32, 24), (32, 24)).draw()
                             .update((0, 0, 32, 24), (8, 6)).draw().update((20, 10, 8, 8)).draw())
    s["cursor-over-changing-frames"] = (UpdateSeed().cursor(4, 4, (2, 2, 4, 4)).update((0, 0, 16, 12), (16, 12))
                                        .cursor(8, 8, (10, 6, 8, 8)).draw().update((0, 0, 8, 6), (8, 6))
                                        .draw().cursor(2, 2, (NAN, 1e300, -INF, 4)).draw()
                                        .notice(8, 6).cursor(3, 5, (-2, -2, 4, 4)).update((0, 0, 8, 6)).draw())
    for name, seed in s.items():
        write("update", name, seed.data)


update_seeds()


# view: buffer width and height, two window factors (indices into the driver's list), drawing
# view or not; then steps, each an operation byte and its arguments.
FACTOR = {math.nan: 0, INF: 1, -1: 2, 0: 3, 0.25: 5, 0.5: 6, 1: 7, 1.25: 9, 1.5: 10, 2: 11, 3: 13, 1e300: 14}
HOSTILE = {"nan": 0, "-nan": 1, "inf": 2, "-inf": 3, "-0": 4, "-5": 5, "1e-17": 6, "1e6": 9, "1e300": 10,
           "max": 11}


def extent(value):
    if isinstance(value, str):
        return bytes([0, HOSTILE[value]])
    return bytes([1]) + u16(int(value * 4))


class ViewSeed:
    def __init__(self, wide, high, factors=(1, 1), drawing_view=False):
        self.data = (u8(wide - 1) + u8(high - 1) + u8(FACTOR[factors[0]]) + u8(FACTOR[factors[1]])
                     + u8(1 if drawing_view else 0))

    def op(self, code, *args):
        self.data += u8(code) + b"".join(args)
        return self

    def rect(self, x, y, w, h):
        return u8(0) + u8(int(x * 2)) + u8(0) + u8(int(y * 2)) + extent(w) + extent(h)

    def window_frame(self, which, *r):
        return self.op(0, u8(which), self.rect(*r))

    def window_factor(self, which, factor):
        return self.op(1, u8(which), u8(FACTOR[factor]))

    def hosting_frame(self, *r):
        return self.op(2, self.rect(*r))

    def hosting_bounds(self, *r):
        return self.op(3, self.rect(*r))

    def container_bounds(self, *r):
        return self.op(5, self.rect(*r))

    def move(self, how, which=0):
        return self.op(6, u8(how), u8(which))

    def update(self):
        return self.op(7, u8(1), u8(5))

    def display(self, which=0):
        return self.op(9, u8(which))


def view_seeds():
    s = {}
    s["plain-frames"] = ViewSeed(32, 24).update().display().update().display()
    s["nan-and-infinite-geometry"] = (ViewSeed(16, 12).update().display().hosting_frame(0, 0, "nan", "inf")
                                      .update().display().window_frame(0, 0, 0, "-inf", 12).display()
                                      .hosting_bounds(0, 0, "nan", "nan").update().display()
                                      .hosting_frame(0, 0, 16, 12).update().display())
    s["hosting-moves-between-windows"] = (ViewSeed(24, 18, (1, 2)).update().display().move(2, 1).update()
                                          .display(1).move(0).update().display().move(3, 0).update().display()
                                          .move(1).update().display())
    s["drawing-view-at-factors"] = (ViewSeed(20, 15, (1.5, 2), drawing_view=True).update().display()
                                    .container_bounds(0, 0, 10, 7.5).update().display()
                                    .window_factor(0, 0.5).update().display().window_factor(0, math.nan)
                                    .display().window_factor(0, 3).update().display())
    for name, seed in s.items():
        write("view", name, seed.data)


view_seeds()
