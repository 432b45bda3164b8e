#!/usr/bin/python3
"""Checks the form of the seven files that are compiled into the program.

Usage: /usr/bin/python3 tools/check_resources.py [DIR]       the seven files in DIR
                                                              (default: the repository's resources/)
       /usr/bin/python3 tools/check_resources.py IMAGE...    firmware images on their own

Prints one line per file, OK or FAIL with the reason, and exits 0 only when every
file passes. Run it after putting the maker's files in place of the stand-ins:
the program relies on this form (line counts for the progress fraction, CR LF
lines, 600 x 400 background, and so on), not on the content.

The maker's images are known by their file names and held to their exact form, so a
copy that lost a line fails. An image under any other name (a compiler's output, say)
gets the checks of what the program needs of any image.
"""

import os
import re
import struct
import sys
import zlib

import image_rule

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Bytes per line, CR LF included: an extended linear address record is
# ":02000004" + 4 data digits + checksum = 15 characters; a data record with n
# bytes is 11 + 2n characters; the end-of-file record is 11.
EXTENDED_ADDRESS_LINE_BYTES = 17
END_OF_FILE_LINE_BYTES = 13
DATA_LINE_BYTES = {n: 13 + 2 * n for n in (16, 12, 8, 4)}

FIRMWARE_IMAGES = {
    # file name: (type-04 records, {data bytes: type-00 records}); one type-01 record each.
    "QV_KivC_firmware_1_81.hex": (246, {16: 7036, 12: 20, 8: 69, 4: 17}),
    "QV_OC_firmware_1_91.hex": (249, {16: 13703, 12: 19, 8: 71, 4: 16}),
}

CHANGELOGS = {
    # file name: (size in bytes, lines, newest release)
    "QV_KivC_changelog.txt": (713, 19, (1, 81)),
    "QV_OC_changelog.txt": (771, 22, (1, 91)),
}

PICTURES = {
    "background.png": (600, 400),
    "icon.png": (256, 256),
}

FONT_FILE = "Lato-Regular.ttf"
# The maker's copy has 16 tables; the published 2.015 file from the lato-webfont
# npm package carries a 'kern' table as well. Both are the same typeface.
FONT_TABLE_COUNTS = (16, 17)
FONT_REQUIRED_TABLES = (b"cmap", b"glyf", b"head", b"hhea", b"hmtx", b"loca", b"maxp", b"name", b"post", b"OS/2")

MAX_HEX_LINE = 43
HEX_LINE = re.compile(rb"^:([0-9a-f]{2})+$")

# An image from another build (a real compiler's output, say) has another record mix:
# digits in either case, record lengths up to 255 data bytes, types 02, 03 and 05 too.
RECORD_DATA_LENGTHS = {1: (0,), 2: (2,), 3: (4,), 4: (2,), 5: (4,)}


class CheckFailed(Exception):
    pass


def require(condition, reason):
    if not condition:
        raise CheckFailed(reason)


def split_crlf_lines(data, what):
    """Splits text whose lines are separated by CR LF; a lone CR or LF is an error."""
    lines = data.split(b"\r\n")
    for number, line in enumerate(lines, 1):
        require(b"\r" not in line and b"\n" not in line, "%s: lone CR or LF on line %d" % (what, number))
    return lines


def expected_hex_size(extended_records, data_records):
    return (extended_records * EXTENDED_ADDRESS_LINE_BYTES
            + sum(DATA_LINE_BYTES[n] * count for n, count in data_records.items())
            + END_OF_FILE_LINE_BYTES)


def require_image_rule(data):
    """The rule the program applies before it erases the unit, and the build before it embeds an image."""
    defect = image_rule.first_defect(data)
    require(defect is None, "damaged at " + image_rule.describe(defect))


def check_hex(data, name):
    require_image_rule(data)
    extended_expected, data_expected = FIRMWARE_IMAGES[name]
    line_count_expected = extended_expected + sum(data_expected.values()) + 1
    require(data.endswith(b"\r\n"), "last line does not end with CR LF")
    lines = split_crlf_lines(data[:-2], "hex")
    require(len(lines) == line_count_expected, "%d lines, expected %d" % (len(lines), line_count_expected))

    type_counts = {0: 0, 1: 0, 4: 0}
    data_counts = {16: 0, 12: 0, 8: 0, 4: 0}
    upper = 0
    previous_extended_value = None  # value of the directly preceding line if it was type 04
    previous_address = -1
    ascending = True
    spans = []
    for number, line in enumerate(lines, 1):
        require(len(line) <= MAX_HEX_LINE, "line %d is %d characters long" % (number, len(line)))
        require(HEX_LINE.match(line) is not None,
                "line %d is not ':' and lower-case hex digit pairs" % number)
        record = bytes.fromhex(line[1:].decode("ascii"))
        require(len(record) >= 5 and record[0] == len(record) - 5, "line %d: byte count does not match" % number)
        require(sum(record) & 0xff == 0, "line %d: checksum is wrong" % number)
        record_type = record[3]
        offset = (record[1] << 8) | record[2]
        payload = record[4:-1]
        require(record_type in type_counts, "line %d: record type %02x" % (number, record_type))
        type_counts[record_type] += 1
        if number == 1:
            require(record_type == 4, "first line is not a type-04 record")
        if record_type == 4:
            require(len(payload) == 2 and offset == 0, "line %d: malformed type-04 record" % number)
            value = (payload[0] << 8) | payload[1]
            require(value == 0 or previous_extended_value == 0,
                    "line %d: type-04 record %04x not directly preceded by one setting 0000" % (number, value))
            upper = value
            previous_extended_value = value
            continue
        previous_extended_value = None
        if record_type == 1:
            require(number == len(lines) and line == b":00000001ff", "end-of-file record is not the last line")
            continue
        require(len(payload) in data_counts, "line %d: %d data bytes" % (number, len(payload)))
        data_counts[len(payload)] += 1
        address = (upper << 16) | offset
        ascending = ascending and address >= previous_address
        previous_address = address
        spans.append((address, address + len(payload), number))

    require(type_counts[4] == extended_expected, "%d type-04 records, expected %d" % (type_counts[4], extended_expected))
    require(type_counts[1] == 1, "%d type-01 records, expected 1" % type_counts[1])
    require(data_counts == data_expected,
            "data records by size %s, expected %s" % (data_counts, data_expected))
    require(not ascending, "records are in ascending address order")
    spans.sort()
    for (_, end, first_line), (start, _, second_line) in zip(spans, spans[1:]):
        require(start >= end, "records on lines %d and %d overlap" % (first_line, second_line))
    # With the counts and the line form fixed, the size follows from them.
    size = expected_hex_size(extended_expected, data_expected)
    require(len(data) == size, "%d bytes, expected %d" % (len(data), size))
    return "%d lines, %d bytes" % (len(lines), len(data))


def check_hex_of_another_build(data, name):
    """What the program needs of any image: its rule (every line one record with a valid
    checksum, the end-of-file record last and alone, every program command within the
    frame buffer), CR LF line ends, and no two records in the same place."""
    require_image_rule(data)
    require(data.endswith(b"\r\n"), "last line does not end with CR LF")
    lines = split_crlf_lines(data[:-2], "hex")
    records = [bytes.fromhex(line[1:].decode("ascii")) for line in lines]
    for number, record in enumerate(records, 1):
        record_type = record[3]
        require(record_type == 0 or record[0] in RECORD_DATA_LENGTHS.get(record_type, ()),
                "line %d: record type %02x with %d data bytes" % (number, record_type, record[0]))

    base = 0
    spans = []
    for number, record in enumerate(records, 1):
        offset = (record[1] << 8) | record[2]
        if record[3] == 4:
            base = ((record[4] << 8) | record[5]) << 16
        elif record[3] == 2:
            base = ((record[4] << 8) | record[5]) << 4
        elif record[3] == 0:
            spans.append((base + offset, base + offset + record[0], number))
    spans.sort()
    for (_, end, first_line), (start, _, second_line) in zip(spans, spans[1:]):
        require(start >= end, "records on lines %d and %d overlap" % (first_line, second_line))

    types = sorted({"%02x" % r[3] for r in records})
    return "%d lines, %d bytes, record types %s: checked as an image of another build" % (
        len(lines), len(data), " ".join(types))


def release_numbers(text):
    return [(int(major), int(minor)) for major, minor in re.findall(r"(?<![\d.])(\d+)\.(\d{2})(?![\d.])", text)]


def check_changelog(data, name):
    size, line_count, newest = CHANGELOGS[name]
    require(len(data) == size, "%d bytes, expected %d" % (len(data), size))
    require(all(b < 0x80 for b in data), "not 7-bit ASCII")
    require(not data.endswith(b"\r\n") and not data.endswith(b"\n") and not data.endswith(b"\r"),
            "line break after the last line")
    lines = split_crlf_lines(data, "text")
    require(len(lines) == line_count, "%d lines, expected %d" % (len(lines), line_count))
    releases = release_numbers(data.decode("ascii"))
    newest_text = "%d.%02d" % newest
    require(releases and releases[0] == newest, "the first release named is not %s" % newest_text)
    require(max(releases) == newest, "names a release newer than %s" % newest_text)
    return "%d lines, %d bytes, newest %s" % (len(lines), len(data), newest_text)


def check_png(data, name):
    width_expected, height_expected = PICTURES[name]
    require(data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature")
    position = 8
    chunks = []
    while position < len(data):
        require(position + 12 <= len(data), "truncated chunk")
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        payload = data[position + 8:position + 8 + length]
        require(len(payload) == length and position + 12 + length <= len(data), "truncated %r chunk" % kind)
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        require(zlib.crc32(kind + payload) & 0xffffffff == crc, "CRC of %r chunk is wrong" % kind.decode("latin-1"))
        chunks.append((kind, payload))
        position += 12 + length
    require(chunks and chunks[0][0] == b"IHDR" and len(chunks[0][1]) == 13, "IHDR is not the first chunk")
    require(chunks[-1][0] == b"IEND", "IEND is not the last chunk")
    width, height, depth, colour_type, compression, filter_method, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    require((width, height) == (width_expected, height_expected),
            "%d x %d, expected %d x %d" % (width, height, width_expected, height_expected))
    require(depth == 8 and colour_type == 6, "not 8-bit RGBA (depth %d, colour type %d)" % (depth, colour_type))
    require(compression == 0 and filter_method == 0, "unknown compression or filter method")
    require(interlace == 0, "interlaced")
    try:
        pixels = zlib.decompress(b"".join(payload for kind, payload in chunks if kind == b"IDAT"))
    except zlib.error as e:
        raise CheckFailed("image data does not inflate: %s" % e)
    stride = 1 + 4 * width
    require(len(pixels) == height * stride, "image data has %d bytes, expected %d" % (len(pixels), height * stride))
    require(all(pixels[row * stride] <= 4 for row in range(height)), "unknown row filter")
    return "%d x %d RGBA, %d bytes" % (width, height, len(data))


def font_names(data, tables):
    offset, length = tables[b"name"]
    _, count, string_offset = struct.unpack(">HHH", data[offset:offset + 6])
    names = {}
    for i in range(count):
        platform, encoding, language, name_id, name_length, name_offset = struct.unpack(
            ">6H", data[offset + 6 + 12 * i:offset + 18 + 12 * i])
        raw = data[offset + string_offset + name_offset:offset + string_offset + name_offset + name_length]
        if platform == 3 and encoding in (0, 1) and language == 0x409:
            names.setdefault(name_id, raw.decode("utf-16-be", "replace"))
        elif platform == 1 and encoding == 0 and language == 0:
            names.setdefault(name_id, raw.decode("latin-1"))
    return names


def check_font(data, name):
    require(len(data) >= 12, "too short for a font")
    sfnt_version, table_count = struct.unpack(">IH", data[:6])
    require(sfnt_version == 0x00010000, "sfnt version %08x, expected 00010000" % sfnt_version)
    require(table_count in FONT_TABLE_COUNTS, "%d tables" % table_count)
    require(len(data) >= 12 + 16 * table_count, "truncated table directory")
    tables = {}
    for i in range(table_count):
        tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        require(offset + length <= len(data), "table %r lies past the end" % tag)
        tables[tag] = (offset, length)
    missing = [tag.decode("ascii") for tag in FONT_REQUIRED_TABLES if tag not in tables]
    require(not missing, "missing tables %s" % ", ".join(missing))
    head_offset, head_length = tables[b"head"]
    require(head_length >= 54, "short head table")
    font_revision, _, magic = struct.unpack(">iII", data[head_offset + 4:head_offset + 16])
    (units_per_em,) = struct.unpack(">H", data[head_offset + 18:head_offset + 20])
    require(magic == 0x5F0F3CF5, "head table has a bad magic number")
    require(units_per_em == 2000, "%d units per em, expected 2000" % units_per_em)
    require(round(font_revision / 65536.0, 3) == 2.015, "font revision %.3f, expected 2.015" % (font_revision / 65536.0))
    names = font_names(data, tables)
    require(names.get(1) == "Lato", "family %r, expected 'Lato'" % names.get(1))
    require(names.get(2) == "Regular", "style %r, expected 'Regular'" % names.get(2))
    require(names.get(5, "").startswith("Version 2.015"), "version string %r" % names.get(5))
    return "Lato Regular 2.015, %d tables, %d bytes" % (table_count, len(data))


def checks():
    for name in FIRMWARE_IMAGES:
        yield name, check_hex
    for name in CHANGELOGS:
        yield name, check_changelog
    for name in PICTURES:
        yield name, check_png
    yield FONT_FILE, check_font


def image_checks(paths):
    for path in paths:
        name = os.path.basename(path)
        yield path, check_hex if name in FIRMWARE_IMAGES else check_hex_of_another_build


def main(argv):
    paths = argv[1:] or [os.path.join(REPO_ROOT, "resources")]
    if len(paths) == 1 and os.path.isdir(paths[0]):
        files = ((os.path.join(paths[0], name), check) for name, check in checks())
    else:
        files = image_checks(paths)
    all_ok = True
    for path, check in files:
        name = os.path.basename(path)
        try:
            with open(path, "rb") as f:
                data = f.read()
            print("OK    %-26s %s" % (name, check(data, name)))
        except (CheckFailed, OSError) as e:
            all_ok = False
            print("FAIL  %-26s %s" % (name, e))
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
