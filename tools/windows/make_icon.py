#!/usr/bin/python3
"""Makes the program's Windows icon file from its 256 x 256 PNG picture.

Usage: make_icon.py icon.png Tarrowind.ico

The icon holds 16, 32 and 48 pixel frames as 32-bit bitmaps (scaled by ImageMagick)
and the 256 pixel frame as the PNG file itself, byte for byte: Windows takes a
PNG-compressed frame at that size, and re-encoding it would change the picture's file.
"""

import struct
import subprocess
import sys

BITMAP_SIZES = (16, 32, 48)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data):
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def rgba_pixels(png_path, size):
    """Top-down RGBA rows of the picture scaled to size x size."""
    data = subprocess.run(["/usr/bin/convert", png_path, "-resize", f"{size}x{size}!", "-depth", "8", "rgba:-"],
                          check=True, capture_output=True).stdout
    if len(data) != size * size * 4:
        raise SystemExit(f"convert gave {len(data)} bytes for a {size} x {size} frame")
    return data


def bitmap_frame(rgba, size):
    """A 32-bit DIB as icons hold it: header with doubled height, BGRA rows bottom-up, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    mask_rows = []
    mask_stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        row = bytearray()
        mask = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            row += bytes((b, g, r, a))
            if a == 0:
                mask[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    return header + b"".join(rows) + b"".join(mask_rows)


def main(png_path, ico_path):
    with open(png_path, "rb") as f:
        png = f.read()
    if png_size(png) != (256, 256):
        raise SystemExit(f"{png_path} is not 256 x 256")

    frames = [(size, bitmap_frame(rgba_pixels(png_path, size), size)) for size in BITMAP_SIZES]
    frames.append((256, png))

    directory = struct.pack("<HHH", 0, 1, len(frames))
    offset = len(directory) + 16 * len(frames)
    entries = b""
    for size, data in frames:
        # A width or height of 256 is written as 0.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)

    with open(ico_path, "wb") as f:
        f.write(directory + entries + b"".join(data for _, data in frames))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
