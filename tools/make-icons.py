#!/usr/bin/env python3
"""Draws the launcher's application icon (a lime slash on the page's dark blue) at the bundle's sizes.

Usage: tools/make-icons.py OUT_DIR   (writes 32x32.png, 128x128.png, 128x128@2x.png, icon.png, icon.ico, icon.icns)
"""
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND = (13, 17, 32)
LIME = (190, 242, 60)


def pixel(x, y, size):
    # Rounded square with a slash from the lower left to the upper right, drawn with 4x4 supersampling.
    covered_shape = covered_slash = 0
    radius = size * 0.22
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            cx = min(max(px, radius), size - radius)
            cy = min(max(py, radius), size - radius)
            if (px - cx) ** 2 + (py - cy) ** 2 <= radius**2:
                covered_shape += 1
                u, v = px / size, py / size
                if abs((u - 0.5) + (v - 0.5)) < 0.09 and 0.2 < u < 0.8:
                    covered_slash += 1
    if covered_shape == 0:
        return (0, 0, 0, 0)
    t = covered_slash / covered_shape
    rgb = tuple(round(b + (l - b) * t) for b, l in zip(BACKGROUND, LIME))
    return rgb + (round(255 * covered_shape / 16),)


def png(size):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def ico(image, size):
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + image


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    sizes = {32: png(32), 128: png(128), 256: png(256), 512: png(512)}
    (out / "32x32.png").write_bytes(sizes[32])
    (out / "128x128.png").write_bytes(sizes[128])
    (out / "128x128@2x.png").write_bytes(sizes[256])
    (out / "icon.png").write_bytes(sizes[512])
    (out / "icon.ico").write_bytes(ico(sizes[256], 256))
    (out / "icon.icns").write_bytes(icns([(b"ic07", sizes[128]), (b"ic08", sizes[256]), (b"ic09", sizes[512])]))


if __name__ == "__main__":
    main()
