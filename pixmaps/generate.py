#!/usr/bin/env python3
"""Draws the protocol icon: a green speech bubble carrying a white kestrel in flight.

Writes protocols/{16,22,48}/whatsapp.png and protocols/scalable/whatsapp.svg next to this script. The PNGs are
rendered from the same shapes as the SVG with plain Python (zlib for the PNG stream), so they can be remade anywhere:

    python3 pixmaps/generate.py
"""
import math
import os
import struct
import zlib

GREEN = (0x1F, 0xA8, 0x55)
WHITE = (0xFF, 0xFF, 0xFF)

# Shapes in a 48 x 48 design grid, drawn in order.
BUBBLE = [("circle", (24.0, 22.0, 19.0)), ("polygon", [(10.0, 31.0), (5.5, 44.5), (20.0, 38.5)])]
BIRD = [
    ("ellipse", (24.5, 24.5, 9.5, 4.2, -18.0)),                       # body
    ("circle", (33.2, 19.6, 3.6)),                                     # head
    ("polygon", [(36.2, 18.6), (39.4, 20.2), (36.0, 21.4)]),           # beak
    ("polygon", [(19.0, 23.5), (30.0, 21.0), (13.0, 9.5)]),            # raised wing
    ("polygon", [(17.5, 25.0), (8.5, 30.5), (10.5, 24.0)]),            # tail
]
EYE = ("circle", (34.2, 18.8, 0.8))


def inside(shape, x, y):
    kind, p = shape
    if kind == "circle":
        cx, cy, r = p
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "ellipse":
        cx, cy, rx, ry, angle = p
        a = math.radians(angle)
        dx, dy = x - cx, y - cy
        u = dx * math.cos(a) + dy * math.sin(a)
        v = -dx * math.sin(a) + dy * math.cos(a)
        return (u / rx) ** 2 + (v / ry) ** 2 <= 1.0
    if kind == "polygon":
        hit = False
        n = len(p)
        for i in range(n):
            (x1, y1), (x2, y2) = p[i], p[(i + 1) % n]
            if (y1 > y) != (y2 > y) and x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
                hit = not hit
        return hit
    raise ValueError(kind)


def colour_at(x, y, with_eye):
    if with_eye and inside(EYE, x, y):
        return GREEN
    if any(inside(s, x, y) for s in BIRD):
        return WHITE
    if any(inside(s, x, y) for s in BUBBLE):
        return GREEN
    return None


def render(size, samples=8):
    scale = 48.0 / size
    with_eye = size >= 32  # too small to read below that
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) * scale, (py + (sy + 0.5) / samples) * scale, with_eye)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = samples * samples
            if a:
                row += bytes((r // a, g // a, b // a, 255 * a // n))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def svg():
    def element(shape, fill):
        kind, p = shape
        if kind == "circle":
            return '<circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (p[0], p[1], p[2], fill)
        if kind == "ellipse":
            return '<ellipse cx="%g" cy="%g" rx="%g" ry="%g" transform="rotate(%g %g %g)" fill="%s"/>' % (
                p[0], p[1], p[2], p[3], p[4], p[0], p[1], fill)
        points = " ".join("%g,%g" % xy for xy in p)
        return '<polygon points="%s" fill="%s"/>' % (points, fill)

    green = "#%02x%02x%02x" % GREEN
    parts = [element(s, green) for s in BUBBLE] + [element(s, "#ffffff") for s in BIRD] + [element(EYE, green)]
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">\n  '
            + "\n  ".join(parts) + "\n</svg>\n")


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "protocols")
    for size in (16, 22, 48):
        folder = os.path.join(here, str(size))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "whatsapp.png"), "wb") as out:
            out.write(png(size, render(size)))
    folder = os.path.join(here, "scalable")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "whatsapp.svg"), "w", encoding="utf-8") as out:
        out.write(svg())


if __name__ == "__main__":
    main()
