#!/usr/bin/env python3
"""Draws the status pictures of the pages into resources/pages/images.

  p1-8.gif   good:    a green round mark with a white tick
  p1-6.gif   failed:  a red round mark with a white cross
  p1-7.gif   warning: an amber triangle with a white "!"
  loading.gif         a small spinner for rows being checked (animated)

The status marks are 20x20, with @1.5x (30x30, for 144 DPI) and @2x (40x40)
variants; the spinner is 16x16, with @1.5x (24x24) and @2x (32x32). Every edge is anti-aliased against white, as the pages' rows are
white, and everything outside the shape is transparent.

Python's standard library only: the GIF89a files, LZW included, are written
here. The output depends on nothing but this script, so running it again
writes the same bytes.

  make_status_images.py [--out DIR]   write the pictures (default: the pages)
  make_status_images.py --check       the committed pictures are what this
                                      script draws, and decode back to it
  make_status_images.py --preview DIR the pictures as PNG, to look at
"""

import argparse
import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 8  # samples per pixel along each axis
# A pixel less covered than this stays transparent: a faint white fringe
# would show on anything but white.
MIN_COVERAGE = 0.1
WHITE = (255, 255, 255)

# ---------------------------------------------------------------- geometry


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def signed_dist_triangle(px, py, pts):
    """Negative inside the triangle (any winding), positive outside."""
    d = min(dist_to_segment(px, py, *pts[i], *pts[(i + 1) % 3]) for i in range(3))
    sides = []
    for i in range(3):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % 3]
        sides.append((bx - ax) * (py - ay) - (by - ay) * (px - ax))
    inside = all(s >= 0 for s in sides) or all(s <= 0 for s in sides)
    return -d if inside else d


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def hex_colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


# ------------------------------------------------------------------ shapes
# A shape answers, for a point in units of the picture's side (0..1), None
# outside and the point's colour inside.


def badge(top, bottom, rim, outline_dist, mark_dist):
    """A filled shape with a vertical gradient, a thin darker rim and a white
    mark. outline_dist(x, y): signed distance to the outline (negative
    inside); mark_dist(x, y): distance to the mark's centre line, minus its
    half width (negative on the mark)."""
    top, bottom, rim = hex_colour(top), hex_colour(bottom), hex_colour(rim)

    def shade(x, y, px):
        d = outline_dist(x, y)
        if d > 0:
            return None
        if mark_dist(x, y) <= 0:
            return WHITE
        # About one pixel of rim at any size, blended over half a pixel.
        rim_weight = max(0.0, min(1.0, (d * px + 1.25) / 0.5))
        return lerp(lerp(top, bottom, y), rim, rim_weight * 0.85)

    return shade


def circle_dist(x, y):
    return math.hypot(x - 0.5, y - 0.5) - 0.485


def strokes(segments, half_width):
    def dist(x, y):
        return min(dist_to_segment(x, y, *a, *b) for a, b in segments) - half_width

    return dist


TRIANGLE = ((0.5, 0.13), (0.095, 0.845), (0.905, 0.845))
TRIANGLE_ROUNDING = 0.075


def triangle_dist(x, y):
    return signed_dist_triangle(x, y, TRIANGLE) - TRIANGLE_ROUNDING


def exclamation_dist(x, y):
    bar = dist_to_segment(x, y, 0.5, 0.36, 0.5, 0.585) - 0.058
    dot = math.hypot(x - 0.5, y - 0.725) - 0.068
    return min(bar, dot)


GOOD = badge("#4fc66d", "#2a9a4b", "#1f7f3c", circle_dist,
             strokes((((0.265, 0.52), (0.43, 0.68)), ((0.43, 0.68), (0.74, 0.35))), 0.066))
FAILED = badge("#ef5d5d", "#cc3333", "#a82828", circle_dist,
               strokes((((0.335, 0.335), (0.665, 0.665)), ((0.335, 0.665), (0.665, 0.335))),
                       0.066))
WARNING = badge("#ffc53d", "#f39c0b", "#cf7f06", triangle_dist, exclamation_dist)


def render(shape, size):
    """The shape at size x size: a list of rows of colours, None for a
    transparent pixel; edges are blended with white."""
    rows = []
    n = SUPERSAMPLE
    for j in range(size):
        row = []
        for i in range(size):
            covered, acc = 0, [0.0, 0.0, 0.0]
            for sj in range(n):
                for si in range(n):
                    x = (i + (si + 0.5) / n) / size
                    y = (j + (sj + 0.5) / n) / size
                    c = shape(x, y, size)
                    if c is None:
                        c = WHITE
                    else:
                        covered += 1
                    for k in range(3):
                        acc[k] += c[k]
            if covered < MIN_COVERAGE * n * n:
                row.append(None)
            else:
                row.append(tuple(int(round(v / (n * n))) for v in acc))
        rows.append(row)
    return rows


SPINNER_DOTS = 8
SPINNER_HEAD = hex_colour("#1d5f9a")  # the pages' title-bar blue
SPINNER_TAIL = hex_colour("#d3dfea")


def spinner_frame(frame):
    """One frame of the spinner: eight dots on a ring, the darkest one a step
    further clockwise in each frame, the ones behind it fading."""

    def shape(x, y, px):
        for k in range(SPINNER_DOTS):
            angle = 2 * math.pi * k / SPINNER_DOTS - math.pi / 2
            cx, cy = 0.5 + 0.345 * math.cos(angle), 0.5 + 0.345 * math.sin(angle)
            if math.hypot(x - cx, y - cy) <= 0.115:
                behind = (frame - k) % SPINNER_DOTS
                return lerp(SPINNER_HEAD, SPINNER_TAIL, behind / (SPINNER_DOTS - 1))
        return None

    return shape


# --------------------------------------------------------------------- GIF


def quantise(frames):
    """A palette of at most 255 colours for every frame (index 0 is kept for
    transparency) and the frames as rows of indexes. Colours are rounded to
    coarser steps until they fit; a step of a few levels does not show."""
    step = 1
    while True:
        def q(c):
            return tuple(min(255, int(round(v / step)) * step) for v in c)

        colours = sorted({q(c) for f in frames for row in f for c in row if c is not None})
        if len(colours) <= 255:
            break
        step += 1
    index = {c: k + 1 for k, c in enumerate(colours)}
    palette = [WHITE] + colours
    indexed = [[0 if c is None else index[q(c)] for row in f for c in row] for f in frames]
    return palette, indexed


class BitWriter:
    """GIF packs codes from the least significant bit up."""

    def __init__(self):
        self.bytes = bytearray()
        self.acc = 0
        self.bits = 0

    def write(self, code, width):
        self.acc |= code << self.bits
        self.bits += width
        while self.bits >= 8:
            self.bytes.append(self.acc & 0xFF)
            self.acc >>= 8
            self.bits -= 8

    def finish(self):
        if self.bits:
            self.bytes.append(self.acc & 0xFF)
        return bytes(self.bytes)


MAX_CODES = 4096


def lzw_encode(pixels, min_code_size):
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out = BitWriter()
    width = min_code_size + 1
    table, next_code = {}, end + 1
    out.write(clear, width)
    prefix = pixels[0]
    for p in pixels[1:]:
        code = table.get((prefix, p))
        if code is not None:
            prefix = code
            continue
        out.write(prefix, width)
        if next_code < MAX_CODES:
            table[(prefix, p)] = next_code
            next_code += 1
            # The decoder adds its entries one code later, so it widens when
            # the code just added no longer fits: widen at the same point.
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            out.write(clear, width)
            table, next_code, width = {}, end + 1, min_code_size + 1
        prefix = p
    out.write(prefix, width)
    out.write(end, width)
    return out.finish()


def sub_blocks(data):
    out = bytearray()
    for k in range(0, len(data), 255):
        chunk = data[k:k + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def write_gif(frames, size, delay_cs=0):
    """GIF89a bytes of frames (rows of colours, None transparent), all
    size x size; more than one frame loops for ever, delay_cs apart."""
    palette, indexed = quantise(frames)
    table_bits = max(1, (len(palette) - 1).bit_length())
    palette += [WHITE] * ((1 << table_bits) - len(palette))
    min_code_size = max(2, table_bits)
    out = bytearray(b"GIF89a")
    # Global colour table of 2^table_bits entries, 8 bits of colour resolution;
    # the background is the transparent index.
    out += struct.pack("<HHBBB", size, size, 0x80 | 0x70 | (table_bits - 1), 0, 0)
    for c in palette:
        out += bytes(c)
    if len(frames) > 1:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", 0) + b"\x00"
    for pixels in indexed:
        # Graphic control: each frame is cleared to the background before the
        # next, so the transparent pixels of one never show the last.
        disposal = 2 if len(frames) > 1 else 0
        out += b"\x21\xf9\x04" + struct.pack("<BHB", (disposal << 2) | 1, delay_cs, 0) + b"\x00"
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        out.append(min_code_size)
        out += sub_blocks(lzw_encode(pixels, min_code_size))
    out += b"\x3b"
    return bytes(out)


# ------------------------------------------------------- reading, to check


def lzw_decode(data, min_code_size, count):
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    width = min_code_size + 1
    table = [(k,) for k in range(clear)] + [None, None]
    out, prev, pos = [], None, 0
    total_bits = len(data) * 8
    while pos + width <= total_bits:
        code = 0
        for b in range(width):
            bit = pos + b
            code |= ((data[bit >> 3] >> (bit & 7)) & 1) << b
        pos += width
        if code == clear:
            table = table[:end + 1]
            width, prev = min_code_size + 1, None
            continue
        if code == end:
            break
        if prev is None:
            entry = table[code]
        else:
            if code < len(table):
                entry = table[code]
                new = table[prev] + entry[:1]
            elif code == len(table):
                new = entry = table[prev] + table[prev][:1]
            else:
                raise ValueError("LZW code %d out of range" % code)
            if len(table) < MAX_CODES:
                table.append(new)
                if len(table) == (1 << width) and width < 12:
                    width += 1
        out.extend(entry)
        prev = code
    if len(out) != count:
        raise ValueError("decoded %d pixels, expected %d" % (len(out), count))
    return out


def read_gif(data):
    """The frames of a GIF written above: (width, height, frames), each
    frame rows of colours with None where transparent."""
    if data[:6] != b"GIF89a":
        raise ValueError("not GIF89a")
    w, h, flags, _, _ = struct.unpack_from("<HHBBB", data, 6)
    pos = 13
    palette = []
    if flags & 0x80:
        n = 1 << ((flags & 7) + 1)
        palette = [tuple(data[pos + 3 * k:pos + 3 * k + 3]) for k in range(n)]
        pos += 3 * n
    frames, transparent = [], None

    def skip_blocks(p):
        while data[p]:
            p += data[p] + 1
        return p + 1

    while True:
        tag = data[pos]
        if tag == 0x3B:
            break
        if tag == 0x21:
            label = data[pos + 1]
            if label == 0xF9:
                packed = data[pos + 3]
                transparent = data[pos + 6] if packed & 1 else None
            pos = skip_blocks(pos + 2)
        elif tag == 0x2C:
            _, _, fw, fh, fflags = struct.unpack_from("<HHHHB", data, pos + 1)
            if fflags & 0x80 or (fw, fh) != (w, h):
                raise ValueError("unexpected local table or frame size")
            min_code_size = data[pos + 10]
            p, chunks = pos + 11, bytearray()
            while data[p]:
                chunks += data[p + 1:p + 1 + data[p]]
                p += data[p] + 1
            pos = p + 1
            idx = lzw_decode(bytes(chunks), min_code_size, w * h)
            frames.append([[None if v == transparent else palette[v] for v in idx[r * w:(r + 1) * w]]
                           for r in range(h)])
        else:
            raise ValueError("unexpected block 0x%02x" % tag)
    return w, h, frames


def png(rows):
    """PNG bytes of rows of colours (transparent as a light checker), for
    looking at the pictures."""
    raw = bytearray()
    for j, row in enumerate(rows):
        raw.append(0)
        for i, c in enumerate(row):
            raw += bytes(c if c is not None else ((204,) * 3 if (i // 4 + j // 4) % 2 else (238,) * 3))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(bytes(raw)))
            + chunk(b"IEND", b""))


# -------------------------------------------------------------------- main

SCALES = (("", 20), ("@1.5x", 30), ("@2x", 40))
LOADING_SCALES = (("", 16), ("@1.5x", 24), ("@2x", 32))
LOADING_FRAMES = 8
LOADING_DELAY_CS = 10


def pictures():
    """file name -> (frames, size, delay)"""
    out = {}
    for name, shape in (("p1-8", GOOD), ("p1-6", FAILED), ("p1-7", WARNING)):
        for suffix, size in SCALES:
            out[name + suffix + ".gif"] = ([render(shape, size)], size, 0)
    for suffix, size in LOADING_SCALES:
        out["loading" + suffix + ".gif"] = ([render(spinner_frame(f), size)
                                             for f in range(LOADING_FRAMES)], size, LOADING_DELAY_CS)
    return out


def same_picture(a, b):
    """Equal but for the rounding of the palette."""
    for ra, rb in zip(a, b):
        for ca, cb in zip(ra, rb):
            if (ca is None) != (cb is None):
                return False
            if ca is not None and max(abs(x - y) for x, y in zip(ca, cb)) > 8:
                return False
    return True


def self_test_lzw():
    """Round trips that reach the full code table and its clear code, which
    the small pictures never do."""
    seed = 12345
    for min_code_size, count in ((2, 300), (8, 40000), (4, 70000)):
        pixels = []
        for _ in range(count):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            pixels.append((seed >> 16) % (1 << min_code_size))
        if lzw_decode(lzw_encode(pixels, min_code_size), min_code_size, count) != pixels:
            return "LZW round trip failed (code size %d, %d pixels)" % (min_code_size, count)
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.join(here, "..", "..", "resources", "pages", "images")
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=default_out)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--preview", metavar="DIR")
    args = ap.parse_args()

    failures = []
    if args.check:
        problem = self_test_lzw()
        if problem:
            failures.append(problem)
    for name, (frames, size, delay) in sorted(pictures().items()):
        data = write_gif(frames, size, delay)
        path = os.path.join(args.out, name)
        if args.check:
            try:
                with open(path, "rb") as f:
                    stored = f.read()
            except OSError as e:
                failures.append("%s: %s" % (name, e))
                continue
            if stored != data:
                failures.append("%s differs from what this script draws" % name)
            w, h, decoded = read_gif(stored)
            if (w, h) != (size, size) or len(decoded) != len(frames) or not all(
                    same_picture(a, b) for a, b in zip(decoded, frames)):
                failures.append("%s does not decode to its picture" % name)
        elif args.preview:
            os.makedirs(args.preview, exist_ok=True)
            w, h, decoded = read_gif(data)
            for k, rows in enumerate(decoded):
                # Enlarged 8 times, so that the edges can be judged.
                big = [[c for c in row for _ in range(8)] for row in rows for _ in range(8)]
                suffix = "" if len(decoded) == 1 else "-%d" % k
                with open(os.path.join(args.preview, name[:-4] + suffix + ".png"), "wb") as f:
                    f.write(png(big))
        else:
            os.makedirs(args.out, exist_ok=True)
            with open(path + ".tmp", "wb") as f:
                f.write(data)
            os.replace(path + ".tmp", path)
    for failure in failures:
        print("make_status_images: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
