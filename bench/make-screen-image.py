#!/usr/bin/env python3
"""Draws the screen images the benchmarks scale: a desktop with a code editor, a photo viewer, a
terminal, a chart and a dock, as a remote screen shows them. Everything is drawn here from nothing
but arithmetic, so the images carry no one else's pixels: text comes from the 5 x 8 bitmap font
below, enlarged with exact area coverage (crisp at whole sizes, anti-aliased at fractional ones);
the photo is a landscape made of layered value noise with grain.

The output is deterministic (its own random generator, fixed seeds), so running it again gives the
same pixels as the committed files (and, with the same zlib, the same bytes):

    bench/make-screen-image.py            # writes bench/screen-1920x1080.png and -2560x1440.png
    bench/make-screen-image.py W H OUT    # one image of another size

Plain Python 3, standard library only; a few seconds per image.
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------------------------------------
# The font: 5 columns by 8 rows per glyph, one hex byte per row (16 = leftmost column). Capitals
# and digits use rows 0-6; row 7 holds descenders.
FONT = {
    ' ': '00000000000000', '.': '0000000000000c0c', ',': '00000000000c0408',
    ':': '000c0c000c0c00', ';': '000c0c000c0408', '-': '0000001f000000', '_': '0000000000001f',
    '(': '02040808080402', ')': '08040202020408', '[': '0e08080808080e', ']': '0e02020202020e',
    '{': '02040408040402', '}': '08040402040408', '/': '00010204081000', '\\': '00100804020100',
    '=': '00001f001f0000', '+': '0004041f040400', '*': '0004150e150400', '#': '0a0a1f0a1f0a0a',
    '<': '02040810080402', '>': '08040201020408', "'": '0c040800000000', '"': '0a0a0a00000000',
    '!': '04040404040004', '?': '0e110102040004', '&': '0c12140815120d',
    '%': '18190204081303', '@': '0e11010d15150e', '$': '040f140e051e04', '|': '04040404040404',
    '~': '00000815020000', '^': '040a1100000000', '`': '08040200000000',
    'A': '0e11111f111111', 'B': '1e11111e11111e', 'C': '0e11101010110e', 'D': '1c12111111121c',
    'E': '1f10101e10101f', 'F': '1f10101e101010', 'G': '0e11101711110f',
    'H': '1111111f111111', 'I': '0e04040404040e', 'J': '0702020202120c', 'K': '11121418141211',
    'L': '1010101010101f', 'M': '111b1515111111', 'N': '11111915131111', 'O': '0e11111111110e',
    'P': '1e11111e101010', 'Q': '0e11111115120d', 'R': '1e11111e141211', 'S': '0f10100e01011e',
    'T': '1f040404040404', 'U': '1111111111110e', 'V': '11111111110a04',
    'W': '1111111515150a', 'X': '11110a040a1111', 'Y': '1111110a040404', 'Z': '1f01020408101f',
    '0': '0e11131519110e', '1': '040c040404040e', '2': '0e11010204081f',
    '3': '1f02040201110e', '4': '02060a121f0202', '5': '1f101e0101110e', '6': '0608101e11110e',
    '7': '1f010204080808', '8': '0e11110e11110e', '9': '0e11110f01020c',
    'a': '00000e010f110f00', 'b': '1010161911111e00', 'c': '00000e1010110e00',
    'd': '01010d1311110f00', 'e': '00000e111f100e00', 'f': '0609081c08080800',
    'g': '00000f11110f010e', 'h': '1010161911111100', 'i': '04000c0404040e00',
    'j': '020006020202120c', 'k': '1010121418141200', 'l': '0c04040404040e00',
    'm': '00001a1515111100', 'n': '0000161911111100', 'o': '00000e1111110e00',
    'p': '00001e11111e1010', 'q': '00000d13130f0101', 'r': '0000161910101000',
    's': '00000e100e011e00', 't': '08081c0808090600', 'u': '0000111111130d00',
    'v': '00001111110a0400', 'w': '0000111115150a00',
    'x': '0000110a040a1100', 'y': '00001111110f010e', 'z': '00001f0204081f00',
}
GLYPHS = {}
for ch, hexrows in FONT.items():
    rows = [int(hexrows[i:i + 2], 16) for i in range(0, len(hexrows), 2)]
    rows += [0] * (8 - len(rows))
    GLYPHS[ch] = [(r, c) for r in range(8) for c in range(5) if rows[r] & (16 >> c)]
CELL_W, CELL_H = 6, 10  # advance and line height in font units


class Random:
    """A 32-bit linear congruential generator, so the images never depend on Python's own."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.state

    def uniform(self, lo=0.0, hi=1.0):
        return lo + (hi - lo) * (self.next() >> 8) / float(1 << 24)

    def integer(self, lo, hi):  # lo <= n < hi
        return lo + self.next() % (hi - lo)


class Canvas:
    """An RGB image in a bytearray, row 0 at the top, with blending of coverage."""

    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = bytearray(width * height * 3)

    def blend(self, x, y, color, alpha):
        if alpha <= 0.0 or x < 0 or y < 0 or x >= self.w or y >= self.h:
            return
        i = (y * self.w + x) * 3
        px = self.px
        if alpha >= 1.0:
            px[i], px[i + 1], px[i + 2] = color
            return
        inv = 1.0 - alpha
        px[i] = int(px[i] * inv + color[0] * alpha + 0.5)
        px[i + 1] = int(px[i + 1] * inv + color[1] * alpha + 0.5)
        px[i + 2] = int(px[i + 2] * inv + color[2] * alpha + 0.5)

    def fill(self, x0, y0, x1, y1, color):
        """Whole-pixel rectangle [x0, x1) x [y0, y1), clipped."""
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.w, int(x1)), min(self.h, int(y1))
        if x0 >= x1 or y0 >= y1:
            return
        run = bytes(color) * (x1 - x0)
        for y in range(y0, y1):
            i = (y * self.w + x0) * 3
            self.px[i:i + len(run)] = run

    def fill_alpha(self, x0, y0, x1, y1, color, alpha):
        for y in range(max(0, int(y0)), min(self.h, int(y1))):
            for x in range(max(0, int(x0)), min(self.w, int(x1))):
                self.blend(x, y, color, alpha)

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        for y in range(int(y0), int(y1)):
            t = (y - y0) / max(1.0, (y1 - y0 - 1))
            c = tuple(int(top[k] + (bottom[k] - top[k]) * t + 0.5) for k in range(3))
            self.fill(x0, y, x1, y + 1, c)

    def rounded_rect(self, x0, y0, x1, y1, radius, color, alpha=1.0):
        """Anti-aliased rounded rectangle: straight parts filled, corners by distance coverage."""
        r = radius
        self.fill_alpha(x0 + r, y0, x1 - r, y1, color, alpha) if alpha < 1.0 else \
            self.fill(x0 + r, y0, x1 - r, y1, color)
        for (ax, bx) in ((x0, x0 + r), (x1 - r, x1)):
            cx = x0 + r if ax == x0 else x1 - r
            for y in range(int(y0), int(y1)):
                for x in range(int(ax), int(bx)):
                    py = y + 0.5
                    if py < y0 + r:
                        cy = y0 + r
                    elif py > y1 - r:
                        cy = y1 - r
                    else:
                        self.blend(x, y, color, alpha)
                        continue
                    d = math.hypot(x + 0.5 - cx, py - cy)
                    self.blend(x, y, color, alpha * min(1.0, max(0.0, r - d + 0.5)))

    def disc(self, cx, cy, r, color, alpha=1.0):
        for y in range(int(cy - r - 1), int(cy + r + 2)):
            for x in range(int(cx - r - 1), int(cx + r + 2)):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                self.blend(x, y, color, alpha * min(1.0, max(0.0, r - d + 0.5)))

    def line(self, xa, ya, xb, yb, color, width=1.0):
        """Anti-aliased line of the given width: coverage from the distance to the segment."""
        dx, dy = xb - xa, yb - ya
        length2 = dx * dx + dy * dy or 1e-9
        half = width / 2.0
        for y in range(int(min(ya, yb) - half - 1), int(max(ya, yb) + half + 2)):
            # Only the columns near the segment on this row: where its centre line crosses it.
            if abs(dy) > 1e-9:
                t0 = (y - half - 1 - ya) / dy
                t1 = (y + half + 2 - ya) / dy
                lo, hi = sorted((max(0.0, min(1.0, t0)), max(0.0, min(1.0, t1))))
                xs = (xa + dx * lo, xa + dx * hi)
                xmin, xmax = min(xs) - half - 1, max(xs) + half + 2
            else:
                xmin, xmax = min(xa, xb) - half - 1, max(xa, xb) + half + 2
            for x in range(int(xmin), int(xmax)):
                px, py = x + 0.5, y + 0.5
                t = max(0.0, min(1.0, ((px - xa) * dx + (py - ya) * dy) / length2))
                d = math.hypot(px - (xa + dx * t), py - (ya + dy * t))
                self.blend(x, y, color, min(1.0, max(0.0, half - d + 0.5)))

    def text(self, x, y, string, size, color, bold=False):
        """Draws the string with its top-left at (x, y); size is the height of one font unit in
        pixels. Each lit font cell is a square whose exact overlap with each pixel is its coverage,
        so whole sizes stay sharp and fractional ones get grey edges, as a rasterised face does."""
        pen = x
        for ch in string:
            cells = GLYPHS.get(ch, GLYPHS['?'])
            if cells:
                cover = {}
                for (r, c) in cells:
                    for extra in ((0, 0.6) if bold else (0,)):
                        sx0 = pen + (c + extra) * size
                        sy0 = y + r * size
                        sx1, sy1 = sx0 + size, sy0 + size
                        for py in range(int(math.floor(sy0)), int(math.ceil(sy1))):
                            oy = min(sy1, py + 1) - max(sy0, py)
                            for px in range(int(math.floor(sx0)), int(math.ceil(sx1))):
                                ox = min(sx1, px + 1) - max(sx0, px)
                                key = (px, py)
                                cover[key] = min(1.0, cover.get(key, 0.0) + ox * oy)
                for (px, py), a in cover.items():
                    self.blend(px, py, color, a)
            pen += CELL_W * size
        return pen

    def shadow(self, x0, y0, x1, y1, spread=14, strength=0.35):
        """A soft shadow around a window: darkness falling off with the distance outside it."""
        for y in range(int(y0 - spread + 4), int(y1 + spread + 4)):
            for x in range(int(x0 - spread), int(x1 + spread)):
                if x0 <= x < x1 and y0 <= y < y1:
                    continue
                ddx = max(x0 - x - 0.5, 0, x + 0.5 - x1)
                ddy = max(y0 - (y - 4) - 0.5, 0, (y - 4) + 0.5 - y1)
                d = math.hypot(ddx, ddy)
                if d < spread:
                    f = 1.0 - d / spread
                    self.blend(x, y, (0, 0, 0), strength * f * f)

    def png(self):
        raw = bytearray()
        stride = self.w * 3
        for y in range(self.h):
            raw.append(0)  # no filter: screen content compresses well as it is
            raw += self.px[y * stride:(y + 1) * stride]

        def chunk(kind, data):
            return struct.pack('>I', len(data)) + kind + data + struct.pack(
                '>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

        return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', self.w, self.h, 8, 2, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


# ---------------------------------------------------------------------------------------------
# Value noise for the photo: random values on a lattice, smoothly interpolated, several octaves.
class Noise:
    def __init__(self, seed, size=256):
        rnd = Random(seed)
        self.size = size
        self.values = [rnd.uniform() for _ in range(size * size)]

    def at(self, x, y):
        n = self.size
        xi, yi = int(math.floor(x)), int(math.floor(y))
        fx, fy = x - xi, y - yi
        fx = fx * fx * (3 - 2 * fx)
        fy = fy * fy * (3 - 2 * fy)
        v = self.values
        x0, x1, y0, y1 = xi % n, (xi + 1) % n, (yi % n) * n, ((yi + 1) % n) * n
        a = v[y0 + x0] + (v[y0 + x1] - v[y0 + x0]) * fx
        b = v[y1 + x0] + (v[y1 + x1] - v[y1 + x0]) * fx
        return a + (b - a) * fy

    def fractal(self, x, y, octaves):
        total, amp, norm = 0.0, 1.0, 0.0
        for _ in range(octaves):
            total += self.at(x, y) * amp
            norm += amp
            x, y, amp = x * 2.03, y * 2.03, amp * 0.5
        return total / norm


def mix(a, b, t):
    return tuple(a[k] + (b[k] - a[k]) * t for k in range(3))


def clamp8(v):
    return 0 if v < 0 else 255 if v > 255 else int(v + 0.5)


def draw_photo(cv, x0, y0, w, h, seed):
    """A landscape at dusk: graded sky with clouds, a sun, two mountain ridges, a lake with the
    sky's reflection and ripples, a meadow; film grain over everything."""
    sky_noise, ridge_noise, grass_noise = Noise(seed), Noise(seed + 1), Noise(seed + 2)
    rnd = Random(seed + 3)
    horizon = int(h * 0.58)
    sun_x, sun_y, sun_r = w * 0.68, h * 0.40, h * 0.07
    ridge_far = [h * 0.34 + h * 0.16 * ridge_noise.fractal(i / w * 6.0, 3.7, 5) for i in range(w)]
    ridge_near = [h * 0.45 + h * 0.14 * ridge_noise.fractal(i / w * 4.0 + 11.0, 8.1, 6) for i in range(w)]
    shore = [horizon + h * 0.10 + h * 0.10 * grass_noise.fractal(i / w * 3.0, 1.3, 4) for i in range(w)]
    top, low, glow = (38, 52, 110), (238, 150, 96), (255, 214, 150)
    px, stride = cv.px, cv.w * 3
    for j in range(h):
        row = (y0 + j) * stride
        for i in range(w):
            if j < horizon:
                t = j / horizon
                c = mix(top, low, t ** 1.6)
                cloud = sky_noise.fractal(i / w * 5.0, j / h * 12.0, 5)
                if cloud > 0.55:
                    c = mix(c, (250, 200, 190), min(1.0, (cloud - 0.55) * 3.0) * 0.7)
                d = math.hypot(i - sun_x, j - sun_y)
                if d < sun_r:
                    c = mix(c, glow, min(1.0, sun_r - d))
                else:
                    c = mix(c, glow, 0.5 * math.exp(-(d - sun_r) / (h * 0.12)))
                if j > ridge_far[i]:
                    c = mix(c, (92, 84, 128), 0.85)
                if j > ridge_near[i]:
                    shade = ridge_noise.fractal(i / w * 30.0, j / h * 30.0, 3)
                    c = mix((40, 46, 70), (70, 64, 92), shade)
            elif j < shore[i]:
                # The lake mirrors the sky above the horizon, broken up by horizontal ripples.
                mj = horizon - (j - horizon) - 1
                t = max(0.0, mj) / horizon
                ripple = sky_noise.at(i / w * 80.0, j / h * 400.0)
                c = mix(mix(top, low, t ** 1.6), (30, 40, 70), 0.35 + 0.3 * ripple)
                if abs(i - sun_x) < sun_r * (1.2 - 0.5 * ripple):
                    c = mix(c, glow, 0.5 * ripple)
            else:
                g = grass_noise.fractal(i / w * 60.0, j / h * 40.0, 4)
                depth = (j - shore[i]) / max(1.0, h - shore[i])
                c = mix((34, 70, 30), (96, 128, 48), g * (0.6 + 0.4 * depth))
            grain = (rnd.next() >> 24) / 255.0 * 12.0 - 6.0
            k = row + (x0 + i) * 3
            px[k] = clamp8(c[0] + grain)
            px[k + 1] = clamp8(c[1] + grain)
            px[k + 2] = clamp8(c[2] + grain)


# ---------------------------------------------------------------------------------------------
CODE = [
    ("// Copies the changed rows of the host's buffer into the frame texture.", 'c'),
    ("void Renderer::update(const Rect& changed, const uint8_t* pixels) {", 'k'),
    ("    if (!lock()) {", 'k'),
    ("        return; // the host is busy; the next update brings it", 'c'),
    ("    }", 'p'),
    ("    const Region region = regionFor(changed, bufferSize_);", 'p'),
    ("    for (uint64_t row = 0; row < region.height; ++row) {", 'k'),
    ("        std::memcpy(texture_ + row * pitch_, pixels + row * stride, 4 * region.width);", 'p'),
    ("    }", 'p'),
    ("    unlock();", 'p'),
    ("}", 'p'),
    ("", 'p'),
    ("static const char* kTitle = \"Remote screen - 1920 x 1080 @ 60 Hz\";", 's'),
    ("int scaleFor(double factor) { return factor > 1.0 ? 1 : 3; }", 'k'),
    ("", 'p'),
    ("struct Vertex { float position[2]; float texCoord[2]; };  // 16 bytes", 'k'),
    ("constexpr Vertex kQuad[4] = {{{-1, -1}, {0, 1}}, {{1, -1}, {1, 1}},", 'p'),
    ("                            {{-1, 1}, {0, 0}}, {{1, 1}, {1, 0}}};", 'p'),
    ("", 'p'),
    ("// TODO: measure the band height on machines with 4, 8 and 16 cores.", 'c'),
    ("template <typename T> T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }", 'k'),
    ("auto weights = lanczos(3, 1.5);  // taps: 7, sum = 1.000", 'p'),
    ("if (weights.size() != 7 || std::abs(sum(weights) - 1.0) > 1e-6) abort();", 'k'),
    ("printf(\"%d frames, %.2f ms each [%s]\\n\", frames, ms, ok ? \"ok\" : \"FAIL\");", 's'),
]
SYNTAX = {'c': (106, 153, 85), 'k': (0, 92, 197), 's': (163, 21, 21), 'p': (36, 41, 46)}

TERMINAL = [
    "$ make bench PRESET=release",
    "[ 98%] Building CXX object bench/CMakeFiles/kqdrawing-bench.dir/DrawBench.cpp.o",
    "[100%] Linking CXX executable bench/kqdrawing-bench",
    "$ ./build/release/bench/kqdrawing-bench --benchmark_filter=Draw",
    "Run on (15 X 2445 MHz CPU s)",
    "-------------------------------------------------------------",
    "Benchmark                          Time      CPU  Iterations",
    "-------------------------------------------------------------",
    "BM_Draw/1920x1080_to_2880x1620   4.21 ms  0.93 ms       166",
    "BM_Draw/1920x1080_to_3840x2160   2.87 ms  0.41 ms       244",
    "$ git status --short",
    " M bench/DrawBench.cpp",
    "?? bench/screen-2560x1440.png",
    "$ _",
]


def window(cv, x0, y0, x1, y1, title, dark=False):
    cv.shadow(x0, y0, x1, y1)
    body = (30, 30, 30) if dark else (250, 250, 250)
    bar_top, bar_bottom = ((58, 58, 60), (44, 44, 46)) if dark else ((236, 236, 236), (214, 214, 214))
    cv.rounded_rect(x0, y0, x1, y1, 8, body)
    cv.vgradient(x0 + 8, y0, x1 - 8, y0 + 8, bar_top, mix(bar_top, bar_bottom, 8 / 30.0))
    cv.rounded_rect(x0, y0, x1, y0 + 16, 8, bar_top)
    cv.vgradient(x0, y0 + 8, x1, y0 + 30, mix(bar_top, bar_bottom, 8 / 30.0), bar_bottom)
    cv.fill(x0, y0 + 30, x1, y0 + 31, (180, 180, 180) if not dark else (20, 20, 20))
    for k, col in enumerate(((255, 95, 86), (255, 189, 46), (39, 201, 63))):
        cv.disc(x0 + 16 + 20 * k, y0 + 15, 6, col)
        cv.disc(x0 + 16 + 20 * k, y0 + 15, 6, (0, 0, 0), 0.08)
        cv.disc(x0 + 16 + 20 * k, y0 + 15, 5, col)
    tw = len(title) * CELL_W * 1.5
    cv.text((x0 + x1 - tw) / 2, y0 + 9, title, 1.5, (220, 220, 220) if dark else (60, 60, 60))


def draw_screen(width, height):
    cv = Canvas(width, height)
    sx, sy = width / 1920.0, height / 1080.0
    X = lambda v: int(v * sx)
    Y = lambda v: int(v * sy)

    # Wallpaper: a diagonal gradient with large soft circles.
    for y in range(height):
        t = y / height
        left, right = mix((28, 44, 92), (90, 40, 110), t), mix((44, 110, 160), (200, 90, 120), t)
        row = bytearray()
        for x in range(0, width, 8):
            c = mix(left, right, x / width)
            row += bytes((clamp8(c[0]), clamp8(c[1]), clamp8(c[2]))) * min(8, width - x)
        cv.px[y * width * 3:(y + 1) * width * 3] = row
    rnd = Random(7)
    for _ in range(9):
        cv.disc(rnd.uniform(0, width), rnd.uniform(0, height), rnd.uniform(40, 160) * sx,
                (255, 255, 255), rnd.uniform(0.04, 0.10))

    # Menu bar.
    cv.fill(0, 0, width, 26, (232, 232, 236))
    cv.fill(0, 26, width, 27, (190, 190, 196))
    pen = 14
    for k, item in enumerate(("Viewer", "File", "Edit", "View", "Window", "Help")):
        pen = cv.text(pen, 6, item, 2, (20, 20, 20), bold=(k == 0)) + 18
    cv.text(width - 250, 6, "Wed 23 Dec  18:42", 2, (20, 20, 20))
    for k in range(4):  # status icons: a battery, bars, a dot
        cv.rounded_rect(width - 330 + 4 * k, 18 - 3 * k, width - 327 + 4 * k, 20, 1, (40, 40, 40))
    cv.rounded_rect(width - 300, 8, width - 274, 19, 3, (40, 40, 40))
    cv.fill(width - 298, 10, width - 282, 17, (90, 200, 90))

    # The code editor.
    ex0, ey0, ex1, ey1 = X(40), Y(60), X(1000), Y(780)
    window(cv, ex0, ey0, ex1, ey1, "Renderer.cpp - Editor")
    cv.fill(ex0, ey0 + 31, ex0 + 210, ey1 - 8, (240, 240, 243))
    cv.fill(ex0 + 210, ey0 + 31, ex0 + 211, ey1 - 8, (210, 210, 214))
    tree = ["v KQDrawing", "  v Metal", "    Renderer.cpp", "    Renderer.h", "    Texture.cpp",
            "    Cursor.cpp", "  > Shaders", "v bench", "    DrawBench.cpp", "    screen.png", "> tests",
            "  README.md", "  CMakeLists.txt"]
    for k, name in enumerate(tree):
        y = ey0 + 44 + k * 22
        if k == 2:
            cv.fill(ex0 + 4, y - 4, ex0 + 206, y + 17, (0, 110, 220))
        cv.text(ex0 + 12, y, name, 1.5 if k % 3 else 2, (255, 255, 255) if k == 2 else (50, 50, 55))
    code_x = ex0 + 260
    for k, (line, kind) in enumerate(CODE):
        y = ey0 + 44 + k * 21
        if y + 20 > ey1 - 180:
            break
        if k == 6:
            cv.fill(ex0 + 211, y - 3, ex1, y + 18, (255, 251, 221))  # the current line
        cv.text(ex0 + 220, y, "%3d" % (k + 1), 1.5, (150, 150, 160))
        size = 1.75 if k % 5 == 4 else 2
        cv.text(code_x, y, line[:int((ex1 - code_x - 8) / (CELL_W * size))], size, SYNTAX[kind])
    sel_y = ey0 + 44 + 7 * 21
    cv.fill_alpha(code_x + 8 * 12 * 2, sel_y - 3, code_x + 8 * 12 * 2 + 300, sel_y + 18, (0, 120, 255), 0.22)
    cv.fill(code_x + 37 * 12, ey0 + 44 + 6 * 21 - 2, code_x + 37 * 12 + 1, ey0 + 44 + 6 * 21 + 17, (0, 0, 0))

    # Its bottom panel: a chart of frame times with thin grid lines and anti-aliased curves.
    px0, py0, px1, py1 = ex0 + 211, ey1 - 172, ex1 - 1, ey1 - 8
    cv.fill(px0, py0, px1, py0 + 1, (200, 200, 205))
    cv.fill(px0, py0 + 1, px1, py1, (255, 255, 255))
    cv.text(px0 + 10, py0 + 8, "FRAME TIME (ms)", 1, (90, 90, 90), bold=True)
    gx0, gy0, gx1, gy1 = px0 + 40, py0 + 24, px1 - 16, py1 - 22
    for k in range(6):
        y = gy0 + (gy1 - gy0) * k // 5
        cv.fill(gx0, y, gx1, y + 1, (228, 228, 232))
        cv.text(px0 + 8, y - 4, "%2d" % (10 - 2 * k), 1, (120, 120, 120))
    for k in range(0, 13):
        x = gx0 + (gx1 - gx0) * k // 12
        cv.fill(x, gy0, x + 1, gy1, (236, 236, 240))
    noise = Noise(5)
    for series, (col, base) in enumerate((((220, 60, 50), 0.65), ((30, 130, 220), 0.3))):
        prev = None
        for k in range(0, gx1 - gx0, 6):
            v = base + 0.25 * (noise.fractal(k / 60.0, series * 9.0, 3) - 0.5)
            pt = (gx0 + k, gy1 - v * (gy1 - gy0))
            if prev:
                cv.line(prev[0], prev[1], pt[0], pt[1], col, 1.3)
            prev = pt
    for k in range(12):
        bh = (gy1 - gy0) * (0.1 + 0.08 * (k % 5))
        bx = gx0 + 8 + k * (gx1 - gx0) // 12
        cv.fill(bx, gy1 - bh, bx + 10, gy1, (170, 200, 240))

    # The photo viewer.
    vx0, vy0, vx1, vy1 = X(1040), Y(70), X(1880), Y(640)
    window(cv, vx0, vy0, vx1, vy1, "Lake at dusk.jpg")
    cv.fill(vx0, vy0 + 31, vx1, vy0 + 62, (246, 246, 246))
    for k, label in enumerate(("< >", "Zoom", "Rotate", "Share", "Edit")):
        bx = vx0 + 12 + k * 96
        cv.rounded_rect(bx, vy0 + 36, bx + 86, vy0 + 58, 5, (255, 255, 255))
        cv.rounded_rect(bx, vy0 + 36, bx + 86, vy0 + 58, 5, (0, 0, 0), 0.06)
        cv.rounded_rect(bx + 1, vy0 + 37, bx + 85, vy0 + 57, 4, (255, 255, 255))
        cv.text(bx + 43 - len(label) * 7.5, vy0 + 40, label, 1.5 + 0.5 * (k == 0), (40, 40, 40))
    draw_photo(cv, vx0 + 8, vy0 + 66, vx1 - vx0 - 16, vy1 - vy0 - 104, 41)
    cv.text(vx0 + 12, vy1 - 30, "4032 x 3024  -  f/1.8  1/250 s  ISO 64", 1.5, (90, 90, 90))
    cv.text(vx0 + 30, vy0 + 84, "Lake at dusk", 4, (255, 255, 255), bold=True)

    # The terminal.
    tx0, ty0, tx1, ty1 = X(1040), Y(668), X(1880), Y(1000)
    window(cv, tx0, ty0, tx1, ty1, "bench - zsh - 120 x 32", dark=True)
    for k, line in enumerate(TERMINAL):
        y = ty0 + 40 + k * 14
        if y + 12 > ty1 - 6:
            break
        color = (120, 220, 120) if line.startswith("$") else (210, 210, 210)
        cv.text(tx0 + 10, y, line[:int((tx1 - tx0 - 20) / 6)], 1, color)
    cv.fill(tx0 + 10 + 2 * 6, ty0 + 40 + 13 * 14, tx0 + 10 + 3 * 6, ty0 + 40 + 13 * 14 + 9, (200, 200, 200))

    # A dialog over the editor: heading, body text at two sizes, a checkbox and two buttons.
    dx0, dy0, dx1, dy1 = X(540), Y(520), X(1000), Y(720)
    cv.shadow(dx0, dy0, dx1, dy1, 20, 0.45)
    cv.rounded_rect(dx0, dy0, dx1, dy1, 10, (248, 248, 250))
    cv.text(dx0 + 20, dy0 + 18, "Scale factor changed", 3, (20, 20, 20), bold=True)
    cv.text(dx0 + 20, dy0 + 56, "The window moved to a display with", 2, (60, 60, 60))
    cv.text(dx0 + 20, dy0 + 78, "a backing scale factor of 2.0.", 2, (60, 60, 60))
    cv.text(dx0 + 20, dy0 + 102, "Redraw the whole view at the new size?", 1.25, (110, 110, 110))
    cv.rounded_rect(dx0 + 20, dy0 + 126, dx0 + 36, dy0 + 142, 3, (0, 110, 220))
    cv.line(dx0 + 23, dy0 + 134, dx0 + 27, dy0 + 138, (255, 255, 255), 2)
    cv.line(dx0 + 27, dy0 + 138, dx0 + 33, dy0 + 130, (255, 255, 255), 2)
    cv.text(dx0 + 44, dy0 + 128, "Always", 2, (40, 40, 40))
    cv.rounded_rect(dx1 - 210, dy1 - 44, dx1 - 120, dy1 - 16, 6, (225, 225, 228))
    cv.text(dx1 - 201, dy1 - 37, "Cancel", 2, (30, 30, 30))
    cv.rounded_rect(dx1 - 110, dy1 - 44, dx1 - 20, dy1 - 16, 6, (0, 110, 220))
    cv.text(dx1 - 101, dy1 - 37, "Redraw", 2, (255, 255, 255), bold=True)

    # Desktop icons with labels, and a hairline sketch of diagonals and a circle.
    for k, label in enumerate(("Screenshots", "notes.txt", "Projects")):
        ix, iy = X(440) + k * 110, Y(820)
        cv.rounded_rect(ix - 4, iy, ix + 44, iy + 56, 6, (250, 250, 250))
        cv.fill(ix + 6, iy + 14, ix + 34, iy + 15, (150, 150, 150))
        cv.fill(ix + 6, iy + 22, ix + 30, iy + 23, (150, 150, 150))
        cv.text(ix - 14, iy + 62, label, 1.25, (255, 255, 255))
    for k in range(12):
        a = k * math.pi / 12
        cv.line(X(250) + 90 * math.cos(a), Y(900) + 90 * math.sin(a), X(250) - 90 * math.cos(a),
                Y(900) - 90 * math.sin(a), (255, 255, 255), 0.8)

    # The dock.
    n = 11
    dock_w = n * 62 + 16
    kx0, ky0 = (width - dock_w) // 2, height - 74
    cv.rounded_rect(kx0, ky0, kx0 + dock_w, height - 6, 16, (255, 255, 255), 0.35)
    for k in range(n):
        ix = kx0 + 12 + k * 62
        c1 = ((k * 67) % 200 + 40, (k * 131) % 200 + 40, (k * 29) % 200 + 40)
        for j in range(52):
            cv.fill(ix + 4, ky0 + 8 + j, ix + 52, ky0 + 9 + j, tuple(clamp8(v * (1.1 - j / 100)) for v in c1))
        cv.rounded_rect(ix, ky0 + 6, ix + 56, ky0 + 62, 12, (255, 255, 255), 0.12)
        cv.text(ix + 16, ky0 + 22, chr(ord('A') + k), 4, (255, 255, 255), bold=True)
    cv.disc(kx0 + 12 + 28, height - 9, 2, (30, 30, 30))
    return cv


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    jobs = [(1920, 1080, os.path.join(here, 'screen-1920x1080.png')),
            (2560, 1440, os.path.join(here, 'screen-2560x1440.png'))]
    if len(argv) == 4:
        jobs = [(int(argv[1]), int(argv[2]), argv[3])]
    elif len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    for (w, h, path) in jobs:
        with open(path, 'wb') as out:
            out.write(draw_screen(w, h).png())
        print(path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
