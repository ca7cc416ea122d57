#!/usr/bin/python3
"""Draw the KIVO application icons into icons/.

A cyan geometric "K" on a dark rounded square, rendered at every size the
packaging needs and written as RGBA PNGs plus the Windows .ico and Apple
.icns containers. Only the Python standard library is used, so the icons can
be regenerated on a bare Debian system; the pixels are the same on every
run, and so are the files as long as zlib compresses the same way.

    python3 scripts/gen-icons.py [output-dir]     # default: <repo>/icons
"""

import math
import os
import struct
import sys
import zlib

GROUND = (0x0D, 0x11, 0x17)
MARK = (0x00, 0xE5, 0xFF)

# The artwork is laid out on a 32-unit grid so that the 32x32 icon, the one
# most often seen, lands its straight edges exactly on pixel boundaries.
GRID = 32.0
GROUND_MARGIN = 1.0
GROUND_RADIUS = 7.0
STEM_LEFT, STEM_RIGHT = 8.0, 13.0
K_TOP, K_BOTTOM = 8.0, 24.0
# Horizontal extent of the arm's top edge and of the leg's foot.
ARM_INNER, ARM_OUTER = 17.0, 23.5
# Below this many pixels a five-unit stem rounds up and nearly closes the
# gap to the arm, so tiny icons get a stem one unit thinner.
SMALL_ICON = 24
SMALL_STEM_RIGHT = 12.0

# Edge pixels are sampled on an N x N grid; pixels wholly inside or outside
# every shape are decided from the distance field and not sampled at all.
SUPERSAMPLE = 8


def snap(value, scale):
    """Scale a grid coordinate to pixels, rounding half up.

    Rounding the structural coordinates (not the derived diagonal corners)
    keeps the stem and the horizontal edges crisp at sizes that are not a
    multiple of the grid, such as 16 and 48.
    """
    return math.floor(value * scale + 0.5)


class ConvexPolygon:
    """A convex polygon given clockwise in y-down pixel coordinates."""

    def __init__(self, points):
        self.edges = []
        count = len(points)
        for i in range(count):
            (x0, y0), (x1, y1) = points[i], points[(i + 1) % count]
            length = math.hypot(x1 - x0, y1 - y0)
            # Outward unit normal of a clockwise (y-down) polygon edge.
            nx, ny = (y1 - y0) / length, (x0 - x1) / length
            self.edges.append((nx, ny, nx * x0 + ny * y0))

    def distance(self, x, y):
        # Maximum over the edge half-planes: exact inside, a lower bound
        # outside, which is all the inside/outside/edge triage needs.
        return max(nx * x + ny * y - c for nx, ny, c in self.edges)


class RoundedSquare:
    def __init__(self, lo, hi, radius):
        self.centre = (lo + hi) / 2.0
        self.half = (hi - lo) / 2.0
        self.radius = radius

    def distance(self, x, y):
        qx = abs(x - self.centre) - self.half + self.radius
        qy = abs(y - self.centre) - self.half + self.radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - self.radius


def line_meet(a, b):
    """Intersection of x + y = a with y - x = b."""
    return ((a - b) / 2.0, (a + b) / 2.0)


def build_shapes(size):
    scale = size / GRID
    margin = snap(GROUND_MARGIN, scale)
    ground = RoundedSquare(margin, size - margin, GROUND_RADIUS * scale)

    stem_right = SMALL_STEM_RIGHT if size < SMALL_ICON else STEM_RIGHT
    left, right = snap(STEM_LEFT, scale), snap(stem_right, scale)
    top, bottom = snap(K_TOP, scale), snap(K_BOTTOM, scale)
    inner, outer = snap(ARM_INNER, scale), snap(ARM_OUTER, scale)

    stem = ConvexPolygon([(left, top), (right, top), (right, bottom), (left, bottom)])

    # Arm and leg are 45-degree bands; each runs on into the stem so that
    # the union has no seam where they join it.
    arm_upper, arm_lower = inner + top, outer + top  # x + y = const
    anchor = (left + right) / 2.0
    arm = ConvexPolygon([
        (inner, top), (outer, top),
        (anchor, arm_lower - anchor), (anchor, arm_upper - anchor),
    ])

    leg_right, leg_left = bottom - outer, bottom - inner  # y - x = const
    leg_start = (arm_upper + arm_lower) / 2.0  # begins midway across the arm
    leg = ConvexPolygon([
        line_meet(leg_start, leg_right), (outer, bottom), (inner, bottom),
        line_meet(leg_start, leg_left),
    ])
    return ground, [stem, arm, leg]


def render(size):
    """Return the icon as rows of straight (non-premultiplied) RGBA bytes."""
    ground, mark = build_shapes(size)
    # A pixel whose centre is further than half its diagonal from an edge
    # cannot be crossed by that edge.
    reach = math.sqrt(0.5) + 1e-9
    offsets = [(i + 0.5) / SUPERSAMPLE for i in range(SUPERSAMPLE)]
    samples = SUPERSAMPLE * SUPERSAMPLE

    def mark_distance(x, y):
        return min(shape.distance(x, y) for shape in mark)

    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            cx, cy = px + 0.5, py + 0.5
            dg, dm = ground.distance(cx, cy), mark_distance(cx, cy)
            if dg > reach:
                row += b"\0\0\0\0"
                continue
            if dg < -reach and dm > reach:
                row += bytes(GROUND) + b"\xff"
                continue
            if dg < -reach and dm < -reach:
                row += bytes(MARK) + b"\xff"
                continue
            in_ground = in_mark = 0
            for oy in offsets:
                for ox in offsets:
                    x, y = px + ox, py + oy
                    if ground.distance(x, y) <= 0.0:
                        in_ground += 1
                        if mark_distance(x, y) <= 0.0:
                            in_mark += 1
            if in_ground == 0:
                row += b"\0\0\0\0"
                continue
            in_plain = in_ground - in_mark
            for channel in range(3):
                mixed = (MARK[channel] * in_mark + GROUND[channel] * in_plain)
                row.append((mixed + in_ground // 2) // in_ground)
            row.append((255 * in_ground + samples // 2) // samples)
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def encode_png(size, rows):
    # Colour type 6 (RGBA), bit depth 8, no interlace: the program reads the
    # small and large icons back as exactly size*size*4 bytes of pixels.
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(raw, 9))
            + png_chunk(b"IEND", b""))


def encode_ico(pngs):
    """A Windows icon whose entries are stored as PNG (valid since Vista)."""
    sizes = sorted(pngs)
    directory = struct.pack("<HHH", 0, 1, len(sizes))
    offset = len(directory) + 16 * len(sizes)
    entries, images = b"", b""
    for size in sizes:
        data = pngs[size]
        side = 0 if size >= 256 else size  # 0 means 256 in the directory
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        images += data
        offset += len(data)
    return directory + entries + images


def encode_icns(entries):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data
                    for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


# PNG files named in the package icon list, by pixel size.
PNG_FILES = [(32, "32x32.png"), (128, "128x128.png"),
             (256, "128x128@2x.png"), (512, "icon.png")]
ICO_SIZES = [16, 32, 48, 256]
# ICNS element types that take PNG data: 'ic11'/'ic12'/'ic13'/'ic14' are the
# @2x variants of 16, 32, 128 and 256 points.
ICNS_TYPES = [(b"ic11", 32), (b"ic12", 64), (b"ic07", 128), (b"ic13", 256),
              (b"ic08", 256), (b"ic14", 512), (b"ic09", 512)]


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "icons")
    os.makedirs(out_dir, exist_ok=True)

    needed = {size for size, _ in PNG_FILES} | set(ICO_SIZES) | {s for _, s in ICNS_TYPES}
    pngs = {size: encode_png(size, render(size)) for size in sorted(needed)}

    outputs = [(name, pngs[size]) for size, name in PNG_FILES]
    outputs.append(("icon.ico", encode_ico({s: pngs[s] for s in ICO_SIZES})))
    outputs.append(("icon.icns", encode_icns([(k, pngs[s]) for k, s in ICNS_TYPES])))
    for name, data in outputs:
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print("wrote %s (%d bytes)" % (os.path.join(out_dir, name), len(data)))


if __name__ == "__main__":
    main()
