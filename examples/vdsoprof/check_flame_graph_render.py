#!/usr/bin/env python3
"""Draws vdsoprof's SVG flame graph in headless Chromium and checks the
picture against the frames that the SVG declares.

Usage: check_flame_graph_render.py VDSOPROF

Exits 77 (skipped) where there is no chromium. The screenshot is decoded
here (zlib and struct alone) and must show:
- every row of frames as wide as its rectangles add up to, and nothing
  below the bottom row, in the margins or between the title and the top row;
- each frame's own colour at its right end (where no label reaches);
- the labels and the title as dark pixels.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

SKIP = 77
SVG = "{http://www.w3.org/2000/svg}"
WIDTH = 800


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """(width, height, rows), each row a list of (r, g, b): 8-bit RGB or
    RGBA, not interlaced, as Chromium writes its screenshots."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, header, idat = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"unexpected PNG format {header}")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            predictor = (0, left, up, (left + up) // 2,
                         paeth(left, up, corner))[kind]
            line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


def declared_frames(svg_path):
    """[(y, x, width, height, (r, g, b))] of the frames' rectangles, and the
    image's height."""
    root = ET.parse(svg_path).getroot()
    frames = []
    for group in root.iter(SVG + "g"):
        rect = group.find(SVG + "rect")
        fill = rect.get("fill")
        rgb = tuple(int(c) for c in fill[4:-1].split(","))
        frames.append((float(rect.get("y")), float(rect.get("x")),
                       float(rect.get("width")), float(rect.get("height")),
                       rgb))
    return frames, int(root.get("height"))


def white(pixel):
    return min(pixel) >= 245


def dark(pixel):
    return max(pixel) < 90


def check_rows(rows, frames):
    """Each row of frames: as many coloured pixels across its middle as its
    rectangles are wide (a pixel of slack per edge)."""
    failures = []
    by_row = {}
    for y, x, width, height, _ in frames:
        by_row.setdefault(y, []).append((x, width, height))
    for y, row in sorted(by_row.items()):
        middle = int(y + row[0][2] / 2)
        drawn = sum(not white(p) for p in rows[middle])
        declared = sum(width for _, width, _ in row)
        if abs(drawn - declared) > 1 + 2 * len(row):
            failures.append(f"row at y={y}: {drawn} pixels drawn, "
                            f"{declared:.1f} declared")
    return failures


def check_blank(rows, frames):
    """Nothing outside the frames, below the title."""
    failures = []
    top = min(y for y, *_ in frames)
    bottom = max(y + height for y, _, _, height, _ in frames)
    left = min(x for _, x, *_ in frames)
    right = max(x + width for _, x, width, _, _ in frames)
    bands = {"between the title and the top row": range(int(top) - 4,
                                                        int(top)),
             "below the bottom row": range(int(bottom) + 2, len(rows))}
    for what, band in bands.items():
        if any(not white(p) for y in band for p in rows[y]):
            failures.append(f"pixels drawn {what}")
    for y in range(int(top), int(bottom)):
        if any(not white(p) for p in rows[y][:int(left) - 1] +
               rows[y][int(right) + 2:]):
            failures.append(f"pixels drawn in the side margins at y={y}")
            break
    return failures


def check_colours(rows, frames):
    """Each frame wide enough shows its own colour right of its label."""
    failures = []
    checked = 0
    for y, x, width, height, rgb in frames:
        if width < 10:
            continue
        checked += 1
        pixel = rows[int(y + height / 2)][int(x + width) - 2]
        if max(abs(a - b) for a, b in zip(pixel, rgb)) > 4:
            failures.append(f"frame at ({x}, {y}) shows {pixel}, not {rgb}")
    if checked == 0:
        failures.append("no frame wide enough to check its colour")
    return failures


def check_text(rows, frames):
    failures = []
    title_band = range(0, int(min(y for y, *_ in frames)) - 4)
    if not any(dark(p) for y in title_band for p in rows[y]):
        failures.append("no title drawn")
    y, x, _, height, _ = max(frames, key=lambda f: f[0])  # The "all" frame.
    label = [p for row in rows[int(y):int(y + height)]
             for p in row[int(x):int(x) + 30]]
    if not any(dark(p) for p in label):
        failures.append("no label drawn on the bottom row")
    return failures


def main():
    vdsoprof = sys.argv[1]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("skipped: no chromium on the PATH (Debian package chromium)")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        svg = os.path.join(tmp, "flame.svg")
        subprocess.run([vdsoprof, "--seconds=0.5", f"--svg={svg}",
                        f"--svg-width={WIDTH}"], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)
        frames, height = declared_frames(svg)
        png = os.path.join(tmp, "flame.png")
        run = subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-dev-shm-usage", "--hide-scrollbars",
             f"--user-data-dir={os.path.join(tmp, 'profile')}",
             f"--screenshot={png}", f"--window-size={WIDTH},{height}",
             "file://" + svg],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, HOME=tmp))
        if run.returncode != 0 or not os.path.exists(png):
            print(run.stdout, run.stderr)
            print(f"FAIL: chromium exited with {run.returncode}")
            return 1
        width, png_height, rows = read_png(png)
    failures = []
    if (width, png_height) != (WIDTH, height):
        failures.append(f"screenshot is {width}x{png_height}, "
                        f"not {WIDTH}x{height}")
    else:
        failures += check_rows(rows, frames)
        failures += check_blank(rows, frames)
        failures += check_colours(rows, frames)
        failures += check_text(rows, frames)
    print(f"{len(frames)} frames drawn in {width}x{png_height} pixels")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
