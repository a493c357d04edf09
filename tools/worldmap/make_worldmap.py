#!/usr/bin/env python3
"""Builds the world outline resource of the projection previews.

Input: countries.txt written by export.R (public-domain 1:110m country outlines). The countries of
one colour group are dissolved into land areas by dropping every edge that two rings share in
opposite directions, then chaining what is left. The largest areas are kept.

Output (zlib stream, little-endian): int32 count, then per area a compact polygon record and an
int32 colour index; int32 count and the major graticule as two-point polylines; int32 count and
the minor graticule. Graticule lines are 10-degree segments; major every 30 degrees.

Usage: make_worldmap.py countries.txt WorldMap [preview.svg]
"""
import collections
import shlex
import struct
import sys
import zlib

AREA_COUNT = 49
POLYLINE, POLYGON = 3, 5

# Colour index per continent (palette: grey, red, yellow, green, blue, magenta).
COLOURS = {
    "Antarctica": 0, "Africa": 1, "Europe": 2, "Asia": 2, "North America": 3, "South America": 3,
    "Oceania": 5, "Seven seas (open ocean)": 5,
}
OWN_COLOUR = {"Greenland": 4}
# Overseas parts coloured with the land they lie on: (country, west of longitude) -> colour.
OVERSEAS = {("France", -25): 3}


def read_rings(path):
    rings = collections.OrderedDict()
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, tag, hole, x, y = shlex.split(line)
            continent, name = tag.split("|", 1)
            colour = OWN_COLOUR.get(name, COLOURS[continent])
            ring = rings.setdefault(int(k), (colour, hole == "1", []))
            ring[2].append((round(float(x), 7), round(float(y), 7)))
            for (country, west), c in OVERSEAS.items():
                if name == country and float(x) < west:
                    rings[int(k)] = (c, ring[1], ring[2])
    return rings.values()


def signed_area(r):
    return sum(r[i][0] * r[i + 1][1] - r[i + 1][0] * r[i][1] for i in range(len(r) - 1)) / 2


def dissolve(rings):
    """Outer rings counter-clockwise and holes clockwise, so that a shared edge appears once each
    way and both copies go."""
    edges = collections.Counter()
    for hole, pts in rings:
        if pts[0] != pts[-1]:
            pts = pts + [pts[0]]
        if (signed_area(pts) < 0) != hole:
            pts = pts[::-1]
        for a, b in zip(pts, pts[1:]):
            if a == b:
                continue
            if edges[(b, a)]:
                edges[(b, a)] -= 1
            else:
                edges[(a, b)] += 1
    out = collections.defaultdict(list)
    for (a, b), n in edges.items():
        out[a].extend([b] * n)
    result = []
    for start in list(out):
        while out[start]:
            ring = [start]
            p = start
            while out[p]:
                p = out[p].pop()
                ring.append(p)
                if p == start:
                    break
            if len(ring) > 3 and ring[-1] == start:
                result.append(ring[:-1])
    return result


def polygon_record(pts):
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    b = struct.pack("<Bii4d", POLYGON, len(pts), 1, min(xs), min(ys), max(xs), max(ys))
    b += b"".join(struct.pack("<2d", *p) for p in pts)
    return b + struct.pack("<i", len(pts))


def segment_record(a, b):
    return (struct.pack("<Bii4d", POLYLINE, 2, 1, min(a[0], b[0]), min(a[1], b[1]), max(a[0], b[0]),
                        max(a[1], b[1])) + struct.pack("<4d", *a, *b) + struct.pack("<i", 2))


def graticule():
    major, minor = [], []
    for lon in range(-180, 181, 10):
        for lat in range(-90, 90, 10):
            (major if lon % 30 == 0 else minor).append(((lon, lat), (lon, lat + 10)))
    for lat in range(-90, 91, 10):
        for lon in range(-180, 180, 10):
            (major if lat % 30 == 0 else minor).append(((lon, lat), (lon + 10, lat)))
    return major, minor


def main():
    groups = collections.defaultdict(list)
    for colour, hole, pts in read_rings(sys.argv[1]):
        groups[colour].append((hole, pts))
    # Counter-clockwise rings only: a hole kept on its own would paint a lake as land.
    areas = [(signed_area(r + [r[0]]), colour, r) for colour, rings in groups.items()
             for r in dissolve(rings)]
    areas = sorted((a for a in areas if a[0] > 0), key=lambda a: -a[0])[:AREA_COUNT]
    data = struct.pack("<i", len(areas))
    for _, colour, ring in areas:
        data += polygon_record(ring) + struct.pack("<i", colour)
    major, minor = graticule()
    for lines in (major, minor):
        data += struct.pack("<i", len(lines)) + b"".join(segment_record(a, b) for a, b in lines)
    with open(sys.argv[2], "wb") as f:
        f.write(zlib.compress(data, 9))
    if len(sys.argv) > 3:
        fills = ["#404040", "#ff0000", "#ffff00", "#008000", "#0000ff", "#ff00ff"]
        with open(sys.argv[3], "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" viewBox="-180 -90 360 180" width="1440">')
            for _, colour, ring in areas:
                d = " ".join(f"{x},{-y}" for x, y in ring)
                f.write(f'<polygon points="{d}" fill="{fills[colour]}" stroke="black" stroke-width="0.1"/>')
            f.write("</svg>")
    print(f"{len(areas)} areas, {sum(len(a[2]) for a in areas)} points, {len(major)} + {len(minor)} lines")


if __name__ == "__main__":
    main()
