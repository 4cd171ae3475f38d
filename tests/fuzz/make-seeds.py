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
