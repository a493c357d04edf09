#!/usr/bin/env python3
"""Writes the tree views' built-in state images: a zlib stream (level 9) holding an int32 byte
count and a 24-bit bitmap file, 24 cells of 16 x 16 in one row, fuchsia being transparent.

Cells 0-9: check box checked, mixed, unchecked, radio checked, unchecked (normal, then the same
five grayed); 10-19: the same twenty at the small size; 20-21: classic expand buttons (collapsed,
expanded); 22-23: empty.

Usage: make_tree_images.py OUTPUT
"""
import struct
import sys
import zlib

W, H, CELLS = 16, 16, 24
FUCHSIA = (255, 0, 255)
pixels = [[FUCHSIA] * (W * CELLS) for _ in range(H)]


def put(cell, x, y, colour):
    if 0 <= x < W and 0 <= y < H:
        pixels[y][cell * W + x] = colour


def check_box(cell, kind, grayed, small):
    lo, hi = (3, 11) if small else (1, 13)
    frame = (160, 160, 160) if grayed else (28, 81, 128)
    fill = (240, 240, 240) if grayed else (255, 255, 255)
    mark = (160, 160, 160) if grayed else (33, 33, 33)
    for y in range(lo, hi + 1):
        for x in range(lo, hi + 1):
            edge = x in (lo, hi) or y in (lo, hi)
            put(cell, x, y, frame if edge else fill)
    if kind == "checked":
        # A tick: down from the left, then up to the right.
        size = hi - lo
        pts = [(lo + 2, lo + size // 2), (lo + size // 2 - 1, hi - 3), (hi - 2, lo + 2)]
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            steps = max(abs(x1 - x0), abs(y1 - y0))
            for i in range(steps + 1):
                x = x0 + (x1 - x0) * i // steps
                y = y0 + (y1 - y0) * i // steps
                put(cell, x, y, mark)
                put(cell, x, y + 1, mark)
    elif kind == "mixed":
        for y in range(lo + 3, hi - 2):
            for x in range(lo + 3, hi - 2):
                put(cell, x, y, mark)


def radio(cell, checked, grayed, small):
    cx = cy = 7.5
    r = 4.5 if small else 6.5
    frame = (160, 160, 160) if grayed else (28, 81, 128)
    fill = (240, 240, 240) if grayed else (255, 255, 255)
    dot = (160, 160, 160) if grayed else (33, 33, 33)
    for y in range(H):
        for x in range(W):
            d = ((x + 0.5 - cx - 0.5) ** 2 + (y + 0.5 - cy - 0.5) ** 2) ** 0.5
            if d <= r - 1:
                put(cell, x, y, fill)
            elif d <= r:
                put(cell, x, y, frame)
            if checked and d <= r / 2.5:
                put(cell, x, y, dot)


def expand_button(cell, expanded):
    line, black, white = (153, 168, 172), (0, 0, 0), (255, 255, 255)
    for y in range(3, 12):
        for x in range(3, 12):
            put(cell, x, y, line if x in (3, 11) or y in (3, 11) else white)
    for x in range(5, 10):
        put(cell, x, 7, black)
    if not expanded:
        for y in range(5, 10):
            put(cell, 7, y, black)


order = [("check", "checked"), ("check", "mixed"), ("check", "unchecked"), ("radio", True), ("radio", False)]
for small in (False, True):
    for grayed in (False, True):
        for i, (what, arg) in enumerate(order):
            cell = i + (5 if grayed else 0) + (10 if small else 0)
            if what == "check":
                check_box(cell, arg, grayed, small)
            else:
                radio(cell, arg, grayed, small)
expand_button(20, False)
expand_button(21, True)

row_bytes = W * CELLS * 3
image = bytearray()
for y in range(H - 1, -1, -1):  # bottom-up rows
    for (r, g, b) in pixels[y]:
        image += bytes((b, g, r))
header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(image), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, W * CELLS, H, 1, 24, 0, len(image), 2835, 2835, 0, 0)
bmp = header + info + bytes(image)
with open(sys.argv[1], "wb") as f:
    f.write(zlib.compress(struct.pack("<i", len(bmp)) + bmp, 9))
