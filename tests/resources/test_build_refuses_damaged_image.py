#!/usr/bin/python3
"""A build refuses a damaged firmware image, and a test's build that says its image is
damaged on purpose is let through; a good image that is damaged afterwards stops the next
build. Builds a small project that embeds one image with the program's build check
(tests/resources/image_check_probe), not the program itself.

Usage: /usr/bin/python3 tests/resources/test_build_refuses_damaged_image.py REPO_ROOT CMAKE NINJA
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO_ROOT, CMAKE, NINJA = sys.argv[1:4]
PROBE = os.path.join(REPO_ROOT, "tests", "resources", "image_check_probe")
DAMAGED = os.path.join(REPO_ROOT, "tests", "fixtures", "damaged_image.hex")
GOOD = os.path.join(REPO_ROOT, "resources", "QV_KivC_firmware_1_81.hex")


def build(folder, image, on_purpose=False):
    """Configures and builds the probe; returns the build's result and whether the image was embedded."""
    build_dir = os.path.join(folder, "build")
    subprocess.run([CMAKE, "-S", PROBE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + NINJA,
                    "-DTARROWIND_SOURCE_DIR=" + REPO_ROOT, "-DPROBE_IMAGE=" + image,
                    "-DPROBE_DAMAGED_ON_PURPOSE=" + ("ON" if on_purpose else "OFF")],
                   check=True, capture_output=True, text=True)
    result = subprocess.run([CMAKE, "--build", build_dir], capture_output=True, text=True)
    return result, os.path.exists(os.path.join(build_dir, "embedded.hex"))


class BuildRefusesDamagedImage(unittest.TestCase):
    def test_a_damaged_image_stops_the_build(self):
        with tempfile.TemporaryDirectory() as folder:
            result, embedded = build(folder, DAMAGED)
            self.assertNotEqual(result.returncode, 0, result.stdout)
            self.assertFalse(embedded, "the damaged image was embedded")
            self.assertIn("damaged at line 6: character 30 is not a hexadecimal digit", result.stdout)

    def test_damaged_on_purpose_is_let_through(self):
        with tempfile.TemporaryDirectory() as folder:
            result, embedded = build(folder, DAMAGED, on_purpose=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertTrue(embedded)

    def test_a_good_image_damaged_after_a_build_stops_the_next(self):
        with tempfile.TemporaryDirectory() as folder:
            image = os.path.join(folder, "QV_KivC_firmware_1_81.hex")
            shutil.copy(GOOD, image)
            result, embedded = build(folder, image)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertTrue(embedded)

            # A copy that lost one byte: the checksum digit of its 100th line.
            with open(image, "rb") as f:
                lines = f.read().split(b"\r\n")
            lines[99] = lines[99][:-1]
            with open(image, "wb") as f:
                f.write(b"\r\n".join(lines))
            result = subprocess.run([CMAKE, "--build", os.path.join(folder, "build")], capture_output=True, text=True)
            self.assertNotEqual(result.returncode, 0, result.stdout)
            self.assertIn("damaged at line 100: odd number of hexadecimal digits", result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
