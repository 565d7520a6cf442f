#!/usr/bin/env python3
"""Draws the style sheet's small indicator images into resources/tandrel:
the check box's tick and the arrows of spin boxes and drop-down lists, each at
1x and 2x. One image serves both themes, so each colour is chosen to stand at
least 3:1 against the surfaces it lies on in the dark and the light palette
(the tick is white on accent2; the arrows #6b7a8c on accentWash2 and panel2).
Run it after changing a shape: python3 scripts/draw_indicator_images.py"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "resources", "tandrel")
SAMPLES = 8  # per pixel and axis


def png(path, width, height, rgba_rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_polygon(px, py, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def draw(path, width, height, colour, covers):
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    if covers(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES):
                        hits += 1
            alpha = round(255 * hits / (SAMPLES * SAMPLES))
            row += [colour[0], colour[1], colour[2], alpha]
        rows.append(row)
    png(path, width, height, rows)


def tick(scale):
    size = 12 * scale
    points = [(2.6, 6.3), (5.0, 8.7), (9.6, 3.4)]
    half = 0.95  # half the stroke, at 1x
    pts = [(x * scale, y * scale) for x, y in points]

    def covers(x, y):
        return any(segment_distance(x, y, *pts[i], *pts[i + 1]) <= half * scale for i in range(len(pts) - 1))

    return size, size, covers


def arrow(scale, up):
    width, height = 9 * scale, 5 * scale
    top, bottom = 0.4 * scale, 4.6 * scale
    if up:
        points = [(0.4 * scale, bottom), (width - 0.4 * scale, bottom), (width / 2, top)]
    else:
        points = [(0.4 * scale, top), (width - 0.4 * scale, top), (width / 2, bottom)]
    return width, height, lambda x, y: inside_polygon(x, y, points)


def main():
    white = (0xFF, 0xFF, 0xFF)
    slate = (0x6B, 0x7A, 0x8C)
    for scale, suffix in ((1, ""), (2, "@2x")):
        w, h, covers = tick(scale)
        draw(os.path.join(OUT, "check%s.png" % suffix), w, h, white, covers)
        for name, up in (("spin-up", True), ("spin-down", False)):
            w, h, covers = arrow(scale, up)
            draw(os.path.join(OUT, "%s%s.png" % (name, suffix)), w, h, slate, covers)


if __name__ == "__main__":
    main()
