#!/usr/bin/python3
"""The resource checker passes the committed resource set and catches a broken copy; it
knows the maker's images by their names.

Usage: /usr/bin/python3 tests/resources/test_check_resources.py [REPO_ROOT]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_checker(*paths):
    checker = os.path.join(REPO_ROOT, "tools", "check_resources.py")
    return subprocess.run([sys.executable, checker, *paths], capture_output=True, text=True)


def flip_checksum_digit(data):
    # Last checksum digit of the 100th line: still lower-case hex, now a wrong sum.
    lines = data.split(b"\r\n")
    digit = lines[99][-1:]
    lines[99] = lines[99][:-1] + (b"0" if digit != b"0" else b"1")
    return b"\r\n".join(lines)


def swap_extended_address_pair(data):
    # The first block's two type-04 records swapped: a non-zero upper address no
    # longer follows one that sets zero.
    lines = data.split(b"\r\n")
    lines[0], lines[1] = lines[1], lines[0]
    return b"\r\n".join(lines)


def drop_data_line(data):
    # One data record fewer: still well-formed records, one line short of the maker's count.
    lines = data.split(b"\r\n")
    del lines[99]
    return b"\r\n".join(lines)


def compiled_image():
    with open(os.path.join(REPO_ROOT, "tests", "fixtures", "mips32_zlib_bzip2.hex"), "rb") as f:
        return f.read()


def corrupt_png_pixel(data):
    position = data.index(b"IDAT") + 40
    return data[:position] + bytes([data[position] ^ 0x55]) + data[position + 1:]


class CheckResourcesTest(unittest.TestCase):
    def test_committed_resources_pass(self):
        result = run_checker(os.path.join(REPO_ROOT, "resources"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.count("OK "), 7, result.stdout)

    def test_images_by_their_names(self):
        # A real compiler's image under a name of its own gets the checks of any image; a
        # maker's image, known by its name, the exact ones; both must hold, or the file fails.
        cases = [
            ("mips32_zlib_bzip2.hex", compiled_image(), 0, "checked as an image of another build"),
            ("mips32_zlib_bzip2.hex", flip_checksum_digit(compiled_image()), 1, "checksum"),
            ("mips32_zlib_bzip2.hex", compiled_image().replace(b"\r\n", b"\n"), 1, "CR LF"),
            ("QV_KivC_firmware_1_81.hex", compiled_image(), 1, "lines, expected 7389"),
            ("QV_OC_firmware_1_91.hex", None, 0, "14059 lines"),
        ]
        for name, data, code, reason in cases:
            with self.subTest(name=name, reason=reason), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, name)
                if data is None:
                    shutil.copy(os.path.join(REPO_ROOT, "resources", name), path)
                else:
                    with open(path, "wb") as f:
                        f.write(data)
                result = run_checker(path)
                self.assertEqual(result.returncode, code, result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
                self.assertIn(name, result.stdout)
                self.assertIn(reason, result.stdout)

    def test_one_broken_file_fails_and_is_named(self):
        cases = [
            ("QV_KivC_firmware_1_81.hex", flip_checksum_digit, "checksum"),
            ("QV_KivC_firmware_1_81.hex", drop_data_line, "7388 lines, expected 7389"),
            ("QV_KivC_firmware_1_81.hex", lambda data: compiled_image(), "lines, expected 7389"),
            ("QV_OC_firmware_1_91.hex", swap_extended_address_pair, "type-04"),
            ("QV_KivC_changelog.txt", lambda data: data[:-2] + b"\r\n", "line break after the last line"),
            ("background.png", corrupt_png_pixel, "CRC"),
        ]
        for name, breakage, reason in cases:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as folder:
                copy = os.path.join(folder, "resources")
                shutil.copytree(os.path.join(REPO_ROOT, "resources"), copy)
                path = os.path.join(copy, name)
                with open(path, "rb") as f:
                    data = f.read()
                with open(path, "wb") as f:
                    f.write(breakage(data))
                result = run_checker(copy)
                self.assertEqual(result.returncode, 1, result.stdout)
                failures = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
                self.assertEqual(len(failures), 1, result.stdout)
                self.assertIn(name, failures[0])
                self.assertIn(reason, failures[0])


if __name__ == "__main__":
    # A repository root may be given on the command line; the other arguments go to unittest.
    for argument in sys.argv[1:]:
        if os.path.isdir(argument):
            REPO_ROOT = os.path.abspath(argument)
            sys.argv.remove(argument)
            break
    unittest.main()
