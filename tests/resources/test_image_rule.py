#!/usr/bin/python3
"""One rule for a firmware image, written twice: the program checks an image before it erases
the unit (engine/ImageChecker, here through the image_check program), the build with
tools/image_rule.py. Both run over the same table of cases, and each must give the answer
the table expects, word for word: the line and what is wrong with it.

Usage: /usr/bin/python3 tests/resources/test_image_rule.py IMAGE_CHECK_PROGRAM REPO_ROOT
"""

import binascii
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER, REPO_ROOT = sys.argv[1:3]
sys.path.insert(0, os.path.join(REPO_ROOT, "tools"))
import image_rule  # noqa: E402


def record(record_type, offset, data, count=None, checksum_delta=0):
    body = bytes([len(data) if count is None else count, offset >> 8, offset & 0xFF, record_type]) + bytes(data)
    return body + bytes([(-sum(body) + checksum_delta) & 0xFF])


def line(rec, end=b"\r\n", upper=True):
    digits = rec.hex()
    return b":" + (digits.upper() if upper else digits).encode("ascii") + end


EXT = line(record(4, 0, [0, 0]))
DATA = [line(record(0, 16 * i, range(16 * i, 16 * i + 16))) for i in range(3)]
EOF = line(record(1, 0, []))
GOOD = EXT + b"".join(DATA) + EOF   # five lines


def frame_length(records):
    """The encoded program command, computed here: report ID, SOH, content with SOH, EOT and DLE escaped, EOT."""
    payload = bytes([3]) + b"".join(records)
    crc = binascii.crc_hqx(payload, 0)
    content = payload + bytes([crc & 0xFF, crc >> 8])
    return 3 + len(content) + sum(1 for b in content if b in (1, 4, 16))


def pair_of_length(wanted):
    """Two data records whose program command encodes to exactly `wanted` bytes, near the
    frame buffer's 1000: how many of their data bytes need escaping sets the length."""
    # Each escaped data byte adds one; the record headers and the CRC a few more.
    for escaped in range(max(0, wanted - 540), min(510, wanted - 520) + 1):
        for crc_salt in range(256):
            data = [0x10] * escaped + [0x20] * (510 - escaped)
            first = record(0, 0x2020, data[:255])
            second = record(0, 0x2020, data[255:-1] + [crc_salt])
            if frame_length([first, second]) == wanted:
                return line(first) + line(second)
    raise AssertionError("no pair of records encodes to %d bytes" % wanted)


def read(path):
    with open(path, "rb") as f:
        return f.read()


CASES = [
    # (what, image, expected answer)
    ("a good image, CR LF", GOOD, "OK"),
    ("lone LF line ends", GOOD.replace(b"\r\n", b"\n"), "OK"),
    ("lone CR line ends", GOOD.replace(b"\r\n", b"\r"), "OK"),
    ("no line end after the last line", GOOD[:-2], "OK"),
    ("lower-case digits", EXT + line(record(0, 0, [0xAB] * 4), upper=False) + EOF, "OK"),
    ("the end-of-file record alone", EOF, "OK"),
    ("empty", b"", "line 1: the image is empty"),
    ("nothing but a line end", b"\r\n", "line 1: blank line"),
    ("a blank line in the middle", EXT + DATA[0] + b"\r\n" + DATA[1] + EOF, "line 3: blank line"),
    ("a blank line at the end", GOOD + b"\r\n", "line 5: end-of-file record before the last line"),
    ("CR CR: a blank line", GOOD.replace(b"\r\n", b"\r\r", 1), "line 2: blank line"),
    ("no colon", EXT + DATA[0][1:] + EOF, "line 2: does not begin with ':'"),
    ("a pair that is no hex", EXT + DATA[0][:7] + b"zz" + DATA[0][9:] + EOF, "line 2: character 8 is not a hexadecimal digit"),
    ("a zero byte", EXT + DATA[0][:12] + b"\0" + DATA[0][13:] + EOF, "line 2: character 13 is not a hexadecimal digit"),
    ("a byte above ASCII", EXT[:3] + b"\xc3" + EXT[4:] + EOF, "line 1: character 4 is not a hexadecimal digit"),
    ("a trailing space", EXT + EOF[:-2] + b" \r\n", "line 2: character 12 is not a hexadecimal digit"),
    ("an odd digit", EXT + DATA[0][:-2] + b"0\r\n" + EOF, "line 2: odd number of hexadecimal digits"),
    ("a colon alone", EXT + b":\r\n" + EOF, "line 2: too short for a record: 0 bytes"),
    ("four bytes", EXT + b":00000001\r\n" + EOF, "line 2: too short for a record: 4 bytes"),
    ("a byte count too high", EXT + line(record(0, 0, [1, 2, 3, 4], count=5)) + EOF,
     "line 2: byte count 5 does not match its 4 data bytes"),
    ("a byte count too low", line(record(0, 0, [1, 2, 3, 4], count=0)) + EOF,
     "line 1: byte count 0 does not match its 4 data bytes"),
    ("a wrong checksum, first line", line(record(4, 0, [0, 0], checksum_delta=1)) + EOF,
     "line 1: checksum fb is wrong, expected fa"),
    ("a wrong checksum, last line", EXT + line(record(1, 0, [], checksum_delta=-0x10)), "line 2: checksum ef is wrong, expected ff"),
    ("a record after the end-of-file record", EXT + EOF + DATA[0], "line 2: end-of-file record before the last line"),
    ("two end-of-file records", EXT + EOF + EOF, "line 2: end-of-file record before the last line"),
    ("an end-of-file record with data, midway", EXT + line(record(1, 0, [1])) + EOF,
     "line 2: end-of-file record before the last line"),
    ("no end-of-file record", EXT + DATA[0], "line 2: the last line is not the end-of-file record"),
    ("a command of exactly the frame buffer", pair_of_length(1000) + EOF, "OK"),
    ("a command one byte over", pair_of_length(1001) + EOF,
     "line 1: the program command of lines 1 and 2 does not fit the frame buffer"),
    ("a command over, in the second pair", EXT + EXT + pair_of_length(1001) + EOF,
     "line 3: the program command of lines 3 and 4 does not fit the frame buffer"),
    ("a damaged line before an overlong command", EXT + b":\r\n" + pair_of_length(1001) + EOF,
     "line 2: too short for a record: 0 bytes"),
    # Real images: the embedded ones, a compiler's, and the fixture damaged on purpose.
    ("the image for bootloader 4.1", read(os.path.join(REPO_ROOT, "resources", "QV_KivC_firmware_1_81.hex")), "OK"),
    ("the image for bootloader 5.1", read(os.path.join(REPO_ROOT, "resources", "QV_OC_firmware_1_91.hex")), "OK"),
    ("a compiler's image", read(os.path.join(REPO_ROOT, "tests", "fixtures", "mips32_zlib_bzip2.hex")), "OK"),
    ("the damaged fixture", read(os.path.join(REPO_ROOT, "tests", "fixtures", "damaged_image.hex")),
     "line 6: character 30 is not a hexadecimal digit"),
]


class OneRuleTwoCheckers(unittest.TestCase):
    def test_both_checkers_give_the_expected_answer(self):
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for number, (_, image, _) in enumerate(CASES):
                paths.append(os.path.join(folder, "case-%02d.hex" % number))
                with open(paths[-1], "wb") as f:
                    f.write(image)
            program = subprocess.run([CHECKER, *paths], capture_output=True, text=True, check=True)
            answers = program.stdout.splitlines()
            self.assertEqual(len(answers), len(CASES), program.stdout)

            for (what, image, expected), answer in zip(CASES, answers):
                with self.subTest(what):
                    self.assertEqual(answer, expected, "the program's check")
                    self.assertEqual(image_rule.describe(image_rule.first_defect(image)), expected, "the build's check")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
