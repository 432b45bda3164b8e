#!/usr/bin/python3
"""Writes the stand-in resource set into resources/.

The maker's firmware images, changelogs and pictures are not in this repository,
so this script produces files of the same form for building and testing:

  QV_KivC_firmware_1_81.hex   image sent to bootloader version 4.1
  QV_OC_firmware_1_91.hex     image sent to bootloader version 5.1
  QV_KivC_changelog.txt       the Kiv Compressor's release notes, in the changelog window
  QV_OC_changelog.txt         the Orvanelle Compressor's release notes, in the changelog window
  background.png              600 x 400 wizard background
  icon.png                    256 x 256 picture of the executable's icon
  Lato-Regular.ttf            the published Lato Regular 2.015 (plus Lato-OFL.txt)

Everything but the font is computed here with the standard library only, and the
output is the same, byte for byte, on every run. The font is taken from the npm
package lato-webfont@2.15.1, and only when it is missing.

A file already present that differs from what this script would write is left
alone (it may be the maker's real file) unless --force is given.

Usage: /usr/bin/python3 tools/generate_resources.py [--out DIR] [--force]
"""

import argparse
import glob
import hashlib
import math
import os
import struct
import subprocess
import sys
import tarfile
import tempfile
import zlib

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUT = os.path.join(REPO_ROOT, "resources")

LATO_PACKAGE = "lato-webfont@2.15.1"
LATO_FONT_MEMBER = "package/fonts/Lato-Regular.ttf"
LATO_LICENCE_MEMBER = "package/OFL.txt"
LATO_FONT_SHA256 = "089ab6d4a57e0e6c4dd3b681b6fd50a5184f1b902429d35e1227e52d6ccad1bd"
LATO_LICENCE_SHA256 = "bac163b7ef3044511d80804165ff7ca3df6677da83ed32f21fa6c17041d6fa28"


# ---------------------------------------------------------------------------
# Deterministic pseudo-random numbers (hash of a label and a counter), so the
# output never depends on the Python version's random module.

class HashRandom:
    def __init__(self, label):
        self.label = label
        self.counter = 0

    def next_bytes(self):
        digest = hashlib.sha256(("%s:%d" % (self.label, self.counter)).encode("ascii")).digest()
        self.counter += 1
        return digest

    def below(self, limit):
        return int.from_bytes(self.next_bytes()[:8], "big") % limit

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]


# ---------------------------------------------------------------------------
# Firmware images

# Record counts per image. Each image is a set of address blocks; every block
# starts with an extended linear address pair (0x0000, then the block's upper
# address), so a type-04 record that sets a non-zero value always follows one
# that sets zero. An odd number of type-04 records ends with a lone reset to zero.
FIRMWARE_IMAGES = [
    {
        "file": "QV_KivC_firmware_1_81.hex",
        "label": "kiv-compressor-1.81",
        "extended_address_records": 246,
        "data_records": {16: 7036, 12: 20, 8: 69, 4: 17},
    },
    {
        "file": "QV_OC_firmware_1_91.hex",
        "label": "orvanelle-compressor-1.91",
        "extended_address_records": 249,
        "data_records": {16: 13703, 12: 19, 8: 71, 4: 16},
    },
]

FLASH_START = 0x00010000
END_OF_FILE_LINE = ":00000001ff"


def hex_record(record_type, offset, data):
    body = bytes([len(data), (offset >> 8) & 0xff, offset & 0xff, record_type]) + bytes(data)
    checksum = (-sum(body)) & 0xff
    return ":" + (body + bytes([checksum])).hex()


def split_into_blocks(total, block_count, rng):
    weights = [20 + rng.below(80) for _ in range(block_count)]
    weight_sum = sum(weights)
    sizes = [total * w // weight_sum for w in weights]
    for i in range(total - sum(sizes)):
        sizes[i % block_count] += 1
    return sizes


def make_firmware_image(image):
    rng = HashRandom(image["label"])
    counts = image["data_records"]
    block_count = image["extended_address_records"] // 2
    has_trailing_reset = image["extended_address_records"] % 2 == 1
    total_data = sum(counts.values())

    sizes = split_into_blocks(total_data, block_count, rng)
    lengths = [[16] * size for size in sizes]

    # Shorter records end a run of code, as a linker leaves them at the end of a section.
    short_lengths = [n for n in (12, 8, 4) for _ in range(counts[n])]
    rng.shuffle(short_lengths)
    for n in short_lengths:
        while True:
            block = rng.below(block_count)
            index = rng.below(sizes[block])
            if lengths[block][index] == 16:
                lengths[block][index] = n
                break

    # Lay the blocks out in ascending flash order; each record gets its own
    # 16-byte slot, so no two records overlap, and no block crosses a 64 KiB window.
    blocks = []
    cursor = FLASH_START
    for block_lengths in lengths:
        offsets = []
        span = 0
        for n in block_lengths:
            offsets.append(span)
            span += 16
            if n != 16 or rng.below(12) == 0:
                span += 16 * (1 + rng.below(16))
        cursor += 16 * rng.below(64)
        if (cursor & 0xffff) + span > 0x10000:
            cursor = (cursor | 0xffff) + 1
        blocks.append([(cursor + off, n) for off, n in zip(offsets, block_lengths)])
        cursor += span

    # Written out of address order, as a linker emits sections.
    order = list(range(block_count))
    rng.shuffle(order)

    lines = []
    record_number = 0
    for block_index in order:
        block = blocks[block_index]
        lines.append(hex_record(4, 0, b"\x00\x00"))
        lines.append(hex_record(4, 0, struct.pack(">H", block[0][0] >> 16)))
        for address, n in block:
            data = hashlib.sha256(("%s/data/%d" % (image["label"], record_number)).encode("ascii")).digest()[:n]
            record_number += 1
            lines.append(hex_record(0, address & 0xffff, data))
    if has_trailing_reset:
        lines.append(hex_record(4, 0, b"\x00\x00"))
    lines.append(END_OF_FILE_LINE)
    return "".join(line + "\r\n" for line in lines).encode("ascii")


# ---------------------------------------------------------------------------
# Changelogs: CR LF between lines, none after the last, 7-bit ASCII.

KIV_CHANGELOG = [
    "Kiv Compressor firmware release notes (newest first)",
    "",
    "Version 1.81",
    "- The gain reduction meter now follows fast transients more closely.",
    "- Fixed a rare click when the sidechain high-pass filter is switched on.",
    "",
    "Version 1.80",
    "- Added a soft knee option, available for ratios of 4:1 and above.",
    "- The output gain setting is now kept when the unit is switched off.",
    "",
    "Version 1.72",
    "- The attack control now moves in finer steps at its fast end.",
    "- Fixed the bypass indicator staying lit after leaving bypass mode.",
    "",
    "Version 1.70",
    "- Added stereo link of both channels, selected with the rear panel switch.",
    "- Improved the accuracy of the meters at lower input levels.",
    "",
    "Version 1.60 - the first public release.",
]

ORVANELLE_CHANGELOG = [
    "Orvanelle Compressor firmware release notes (newest first)",
    "",
    "Version 1.91",
    "- Smoother gain changes with the slowest release setting.",
    "- Fixed the input meter freezing after a long period of silence.",
    "",
    "Version 1.90",
    "- Added a parallel mix control to blend in the unprocessed signal.",
    "- The unit now starts up in about half the time it took before.",
    "",
    "Version 1.84",
    "- Fixed a level drop of the right channel in dual mono mode.",
    "- The ratio display no longer flickers at the highest ratios.",
    "",
    "Version 1.80",
    "- Added auto release, selected by turning the release control fully left.",
    "- Improved the accuracy of the threshold control at both ends.",
    "",
    "Version 1.71",
    "- Fixed a hum on the sidechain input when longer cables are used.",
    "",
    "Version 1.70 - the first public release.",
]


def make_changelog(lines):
    return "\r\n".join(lines).encode("ascii")


# ---------------------------------------------------------------------------
# PNG writing (8-bit RGBA, not interlaced)

def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload
            + struct.pack(">I", zlib.crc32(kind + payload) & 0xffffffff))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bytes_per_pixel):
    # Per row, the filter whose output has the smallest sum of signed magnitudes
    # (the usual heuristic); keeps the pictures small.
    out = bytearray()
    previous = bytes(len(rows[0]))
    for row in rows:
        n = len(row)
        left = bytes(bytes_per_pixel) + row[:-bytes_per_pixel]
        up_left = bytes(bytes_per_pixel) + previous[:-bytes_per_pixel]
        candidates = [
            (0, row),
            (1, bytes((row[i] - left[i]) & 0xff for i in range(n))),
            (2, bytes((row[i] - previous[i]) & 0xff for i in range(n))),
            (3, bytes((row[i] - ((left[i] + previous[i]) >> 1)) & 0xff for i in range(n))),
            (4, bytes((row[i] - paeth(left[i], previous[i], up_left[i])) & 0xff for i in range(n))),
        ]
        best = min(candidates, key=lambda c: sum(v if v < 128 else 256 - v for v in c[1]))
        out.append(best[0])
        out += best[1]
        previous = row
    return bytes(out)


def make_png(width, height, rows):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    image_data = zlib.compress(filter_rows(rows, 4), 9)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", image_data) + png_chunk(b"IEND", b""))


def clamp_byte(value):
    return 0 if value < 0 else 255 if value > 255 else int(value)


def smoothstep(edge0, edge1, x):
    t = min(max((x - edge0) / (edge1 - edge0), 0.0), 1.0)
    return t * t * (3.0 - 2.0 * t)


BAYER_4X4 = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def make_background():
    # A calm blue-grey gradient, lighter behind the logo at the top and darker
    # towards the corners, with a few faint waveforms, so that white text and a
    # dark translucent text box both read well on it. Ordered dithering keeps the
    # gradient free of bands.
    width, height = 600, 400
    top = (46, 57, 74)
    bottom = (17, 21, 29)
    waves = [  # (centre y, amplitude, wavelength, phase, brightness)
        (262.0, 34.0, 410.0, 0.4, 9.0),
        (282.0, 22.0, 260.0, 1.9, 7.0),
        (300.0, 46.0, 530.0, 3.1, 6.0),
    ]
    rows = []
    for y in range(height):
        t = y / (height - 1)
        base = [top[c] + (bottom[c] - top[c]) * t for c in range(3)]
        row = bytearray()
        for x in range(width):
            dx = (x - 300.0) / 300.0
            dy = (y - 200.0) / 200.0
            vignette = 1.0 - 0.38 * smoothstep(0.45, 1.35, math.sqrt(dx * dx + dy * dy))
            gx = (x - 300.0) / 280.0
            gy = (y - 75.0) / 150.0
            glow = 16.0 * math.exp(-(gx * gx + gy * gy) * 1.6)
            wave_light = 0.0
            for centre, amplitude, wavelength, phase, brightness in waves:
                k = 2.0 * math.pi / wavelength
                # Fades in from the left and out to the right, like a trace on a scope.
                envelope = math.sin(math.pi * x / width) ** 2
                curve = centre + amplitude * envelope * math.sin(k * x + phase)
                slope = amplitude * envelope * k * math.cos(k * x + phase)
                distance = abs(y - curve) / math.sqrt(1.0 + slope * slope)
                wave_light += brightness * envelope * max(0.0, 1.0 - distance / 1.6)
            dither = (BAYER_4X4[y & 3][x & 3] + 0.5) / 16.0
            for c, tint in enumerate((0.85, 0.95, 1.15)):
                value = (base[c] + glow * tint + wave_light * tint) * vignette
                row.append(clamp_byte(math.floor(value + dither)))
            row.append(255)
        rows.append(bytes(row))
    return make_png(width, height, rows)


def inside_rounded_rect(x, y, left, top, right, bottom, radius):
    dx = max(left + radius - x, 0.0, x - (right - radius))
    dy = max(top + radius - y, 0.0, y - (bottom - radius))
    return dx * dx + dy * dy <= radius * radius


def inside_icon_glyph(x, y):
    # A bold arrow pointing down into a chip: "new firmware goes into the unit".
    if 106.0 <= x <= 150.0 and 34.0 <= y <= 104.0:
        return True
    if 100.0 <= y <= 150.0 and abs(x - 128.0) <= (150.0 - y) * 1.18:
        return True
    if inside_rounded_rect(x, y, 58.0, 166.0, 198.0, 206.0, 10.0):
        return True
    if 206.0 <= y <= 226.0:
        for pin_left in (72.0, 106.0, 140.0, 174.0):
            if pin_left <= x <= pin_left + 12.0:
                return True
    return False


def make_icon():
    size = 256
    samples = 4
    square = (10.0, 10.0, 246.0, 246.0, 50.0)
    inner = (15.0, 15.0, 241.0, 241.0, 45.0)
    top = (62.0, 92.0, 128.0)
    bottom = (24.0, 34.0, 50.0)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            square_hits = rim_hits = glyph_hits = 0
            for sy in range(samples):
                y = py + (sy + 0.5) / samples
                for sx in range(samples):
                    x = px + (sx + 0.5) / samples
                    if inside_rounded_rect(x, y, *square):
                        square_hits += 1
                        if not inside_rounded_rect(x, y, *inner):
                            rim_hits += 1
                        elif inside_icon_glyph(x, y):
                            glyph_hits += 1
            if square_hits == 0:
                row += b"\x00\x00\x00\x00"
                continue
            t = (py + 0.5) / size
            colour = [top[c] + (bottom[c] - top[c]) * t for c in range(3)]
            # A lighter rim keeps the dark square visible on a dark taskbar.
            rim = 0.22 * rim_hits / square_hits
            glyph = glyph_hits / square_hits
            for c in range(3):
                value = colour[c] + (255.0 - colour[c]) * rim
                value += (255.0 - value) * glyph
                row.append(clamp_byte(round(value)))
            row.append(clamp_byte(round(255.0 * square_hits / (samples * samples))))
        rows.append(bytes(row))
    return make_png(size, size, rows)


# ---------------------------------------------------------------------------
# Font

def fetch_lato():
    """Returns (font bytes, licence bytes) from the npm package, verified."""
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["npm", "pack", LATO_PACKAGE, "--silent"], cwd=work, check=True,
                        stdout=subprocess.DEVNULL)
        archives = glob.glob(os.path.join(work, "*.tgz"))
        if len(archives) != 1:
            raise RuntimeError("npm pack %s produced no archive" % LATO_PACKAGE)
        with tarfile.open(archives[0], "r:gz") as archive:
            font = archive.extractfile(LATO_FONT_MEMBER).read()
            licence = archive.extractfile(LATO_LICENCE_MEMBER).read()
    for name, data, expected in (("font", font, LATO_FONT_SHA256), ("licence", licence, LATO_LICENCE_SHA256)):
        if hashlib.sha256(data).hexdigest() != expected:
            raise RuntimeError("%s from %s has an unexpected SHA-256" % (name, LATO_PACKAGE))
    return font, licence


def sha256_of_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---------------------------------------------------------------------------

def write_resource(out_dir, name, data, force):
    path = os.path.join(out_dir, name)
    if os.path.exists(path):
        with open(path, "rb") as f:
            existing = f.read()
        if existing == data:
            print("%-28s unchanged (%d bytes)" % (name, len(data)))
            return
        if not force:
            print("%-28s KEPT: differs from the stand-in (use --force to overwrite)" % name)
            return
    with open(path, "wb") as f:
        f.write(data)
    print("%-28s written (%d bytes)" % (name, len(data)))


def provide_font(out_dir, force):
    font_path = os.path.join(out_dir, "Lato-Regular.ttf")
    licence_path = os.path.join(out_dir, "Lato-OFL.txt")
    font_ok = os.path.exists(font_path) and sha256_of_file(font_path) == LATO_FONT_SHA256
    licence_ok = os.path.exists(licence_path) and sha256_of_file(licence_path) == LATO_LICENCE_SHA256
    if font_ok and licence_ok:
        print("%-28s unchanged (verified)" % "Lato-Regular.ttf")
        return
    if os.path.exists(font_path) and not font_ok and not force:
        print("%-28s KEPT: not the lato-webfont 2.15.1 file (use --force to replace)" % "Lato-Regular.ttf")
        return
    font, licence = fetch_lato()
    write_resource(out_dir, "Lato-Regular.ttf", font, True)
    write_resource(out_dir, "Lato-OFL.txt", licence, True)


def main():
    parser = argparse.ArgumentParser(description="Write the stand-in resource set.")
    parser.add_argument("--out", default=DEFAULT_OUT, help="output folder (default: the repository's resources/)")
    parser.add_argument("--force", action="store_true", help="overwrite files that differ from the stand-ins")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    for image in FIRMWARE_IMAGES:
        write_resource(args.out, image["file"], make_firmware_image(image), args.force)
    write_resource(args.out, "QV_KivC_changelog.txt", make_changelog(KIV_CHANGELOG), args.force)
    write_resource(args.out, "QV_OC_changelog.txt", make_changelog(ORVANELLE_CHANGELOG), args.force)
    write_resource(args.out, "background.png", make_background(), args.force)
    write_resource(args.out, "icon.png", make_icon(), args.force)
    provide_font(args.out, args.force)
    return 0


if __name__ == "__main__":
    sys.exit(main())
