#!/usr/bin/python3
"""The resource checker passes the committed resource set and catches a broken copy.

Usage: /usr/bin/python3 tests/resources/test_check_resources.py [REPO_ROOT]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_checker(folder):
    checker = os.path.join(REPO_ROOT, "tools", "check_resources.py")
    return subprocess.run([sys.executable, checker, folder], capture_output=True, text=True)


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

    def test_an_image_of_another_build_passes(self):
        # A real compiler's image in place of the maker's, as the README allows.
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "resources")
            shutil.copytree(os.path.join(REPO_ROOT, "resources"), copy)
            with open(os.path.join(copy, "QV_KivC_firmware_1_81.hex"), "wb") as f:
                f.write(compiled_image())
            result = run_checker(copy)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(result.stdout.count("OK "), 7, result.stdout)
            self.assertIn("another build", result.stdout)

    def test_one_broken_file_fails_and_is_named(self):
        cases = [
            ("QV_KivC_firmware_1_81.hex", lambda data: flip_checksum_digit(compiled_image()), "checksum"),
            ("QV_KivC_firmware_1_81.hex", lambda data: compiled_image().replace(b"\r\n", b"\n"), "CR LF"),
            ("QV_KivC_firmware_1_81.hex", flip_checksum_digit, "checksum"),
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
