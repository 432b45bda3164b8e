#!/usr/bin/python3
"""Writes the wizard's logo outline, ui/LogoOutlineData.h and ui/LogoOutlineData.cpp.

The logo is a framed gain-curve badge (a soft-knee compressor curve) followed by a row
of rounded level bars whose peaks are squashed above a threshold: what the units do to
a signal. It is 465 x 100 units, a little wider than 4.5 : 1 so that it ends just above the
title line once the wizard has scaled it to 500 pixels wide.

The data is in the stream format that juce::Path::loadPathFromStream reads: 'n' (non-zero
winding), then per element 'm' x y, 'l' x y, 'b' x1 y1 x2 y2 x3 y3 (cubic) or 'c' (close),
coordinates as little-endian 32-bit floats, then 'e'. The output is deterministic:
run it again after changing the artwork and commit both files.

    /usr/bin/python3 tools/make_logo.py [--preview logo.svg]
"""

import argparse
import math
import os
import struct

WIDTH = 465.0
HEIGHT = 100.0

# A cubic through the control points (k, 0) and (1, k) follows a quarter circle closely.
KAPPA = 0.5522847498


class PathWriter:
    def __init__(self):
        self.data = bytearray(b"n")
        self.svg = []

    def _element(self, marker, *coordinates):
        self.data += marker.encode("ascii")
        for value in coordinates:
            self.data += struct.pack("<f", value)
        if marker == "c":
            self.svg.append("Z")
        else:
            letter = {"m": "M", "l": "L", "b": "C"}[marker]
            self.svg.append(letter + " " + " ".join(f"{v:.3f}" for v in coordinates))

    def move(self, x, y):
        self._element("m", x, y)

    def line(self, x, y):
        self._element("l", x, y)

    def cubic(self, x1, y1, x2, y2, x3, y3):
        self._element("b", x1, y1, x2, y2, x3, y3)

    def close(self):
        self._element("c")

    def finish(self):
        return bytes(self.data + b"e")

    def quarter_arc(self, cx, cy, r, start_angle, sweep):
        """A quarter circle from the current point (which lies on it at start_angle), sweep = +-90 degrees."""
        a0 = math.radians(start_angle)
        a1 = math.radians(start_angle + sweep)
        direction = 1.0 if sweep > 0 else -1.0
        x0, y0 = cx + r * math.cos(a0), cy + r * math.sin(a0)
        x3, y3 = cx + r * math.cos(a1), cy + r * math.sin(a1)
        # Tangents: derivative of (cos, sin) is (-sin, cos), in the direction of the sweep.
        t0 = (-math.sin(a0) * direction, math.cos(a0) * direction)
        t1 = (-math.sin(a1) * direction, math.cos(a1) * direction)
        self.cubic(x0 + KAPPA * r * t0[0], y0 + KAPPA * r * t0[1],
                   x3 - KAPPA * r * t1[0], y3 - KAPPA * r * t1[1],
                   x3, y3)

    def rounded_rectangle(self, x, y, w, h, r, clockwise=True):
        """Clockwise on screen (y down) when clockwise is True; the other way makes a hole."""
        if clockwise:
            self.move(x + r, y)
            self.line(x + w - r, y)
            self.quarter_arc(x + w - r, y + r, r, -90, 90)
            self.line(x + w, y + h - r)
            self.quarter_arc(x + w - r, y + h - r, r, 0, 90)
            self.line(x + r, y + h)
            self.quarter_arc(x + r, y + h - r, r, 90, 90)
            self.line(x, y + r)
            self.quarter_arc(x + r, y + r, r, 180, 90)
        else:
            self.move(x + w - r, y)
            self.line(x + r, y)
            self.quarter_arc(x + r, y + r, r, -90, -90)
            self.line(x, y + h - r)
            self.quarter_arc(x + r, y + h - r, r, 180, -90)
            self.line(x + w - r, y + h)
            self.quarter_arc(x + w - r, y + h - r, r, 90, -90)
            self.line(x + w, y + r)
            self.quarter_arc(x + w - r, y + r, r, 0, -90)
        self.close()

    def capsule(self, x, top, bottom, radius):
        """A vertical bar with round ends, centred on x."""
        self.move(x + radius, top + radius)
        self.line(x + radius, bottom - radius)
        self.quarter_arc(x, bottom - radius, radius, 0, 90)
        self.quarter_arc(x, bottom - radius, radius, 90, 90)
        self.line(x - radius, top + radius)
        self.quarter_arc(x, top + radius, radius, 180, 90)
        self.quarter_arc(x, top + radius, radius, 270, 90)
        self.close()


def soft_knee_gain(level, threshold=0.5, ratio=4.0, knee=0.3):
    """Output level of a compressor with a soft knee, for an input level 0..1."""
    over = level - threshold
    if 2.0 * over < -knee:
        return level
    if 2.0 * abs(over) <= knee:
        return level + (1.0 / ratio - 1.0) * (over + knee / 2.0) ** 2 / (2.0 * knee)
    return threshold + over / ratio


def gain_curve_stroke(path, samples=70, half_width=3.6):
    """The gain curve as a filled stroke with round caps, inside the badge's window."""
    left, right, bottom, top = 22.0, 80.0, 78.0, 22.0
    scale_x = right - left
    scale_y = bottom - top
    # Output is drawn against the same axis as the input: a 1:1 line would reach the top right corner.
    centre = []
    for i in range(samples):
        level = i / (samples - 1)
        centre.append((left + level * scale_x, bottom - soft_knee_gain(level) * scale_y))

    normals = []
    for i in range(samples):
        (xa, ya) = centre[max(i - 1, 0)]
        (xb, yb) = centre[min(i + 1, samples - 1)]
        dx, dy = xb - xa, yb - ya
        length = math.hypot(dx, dy)
        normals.append((dy / length, -dx / length))

    side_a = [(x + nx * half_width, y + ny * half_width) for (x, y), (nx, ny) in zip(centre, normals)]
    side_b = [(x - nx * half_width, y - ny * half_width) for (x, y), (nx, ny) in zip(centre, normals)]

    def cap(centre_point, normal, from_side_a):
        # A half circle around the curve's end, from one side of the stroke to the other.
        cx, cy = centre_point
        angle = math.degrees(math.atan2(normal[1], normal[0])) + (0.0 if from_side_a else 180.0)
        sweep = 90.0
        path.quarter_arc(cx, cy, half_width, angle, sweep)
        path.quarter_arc(cx, cy, half_width, angle + sweep, sweep)

    path.move(*side_a[0])
    for point in side_a[1:]:
        path.line(*point)
    cap(centre[-1], normals[-1], True)
    for point in reversed(side_b[:-1]):
        path.line(*point)
    cap(centre[0], normals[0], False)
    path.close()


def level_bars(path, count=25, first_x=124.0, last_x=WIDTH - 4.0, radius=4.0):
    """Bars of a short loud passage; everything above the threshold is pressed down."""
    centre_y = HEIGHT / 2.0
    pitch = (last_x - first_x) / (count - 1)
    for i in range(count):
        t = i / (count - 1)
        raw = 0.18 + 0.82 * abs(math.sin(7.3 * t + 0.4) * (0.55 + 0.45 * math.sin(2.1 * t + 1.2)))
        level = soft_knee_gain(raw, threshold=0.55, ratio=3.0, knee=0.2)
        half_height = max(level / soft_knee_gain(1.0, threshold=0.55, ratio=3.0, knee=0.2), 0.16) * HEIGHT / 2.0
        x = first_x + i * pitch
        path.capsule(x, centre_y - half_height, centre_y + half_height, radius)


def build():
    path = PathWriter()
    path.rounded_rectangle(0.0, 0.0, 100.0, 100.0, 20.0, clockwise=True)
    path.rounded_rectangle(9.0, 9.0, 82.0, 82.0, 12.0, clockwise=False)
    gain_curve_stroke(path)
    level_bars(path)
    return path


def cpp_sources(data):
    header = """#pragma once

/*  The wizard's logo outline, in the stream format of juce::Path::loadPathFromStream.
    Generated by tools/make_logo.py; edit the tool, not this file.
*/
extern const unsigned char logoOutlineData[];
extern const int logoOutlineDataSize;
"""
    rows = []
    for start in range(0, len(data), 16):
        rows.append("    " + ", ".join(f"0x{b:02x}" for b in data[start:start + 16]) + ",")
    source = ("// Generated by tools/make_logo.py; edit the tool, not this file.\n"
              "#include \"LogoOutlineData.h\"\n\n"
              f"const unsigned char logoOutlineData[] =\n{{\n" + "\n".join(rows) + "\n};\n\n"
              f"const int logoOutlineDataSize = (int) sizeof (logoOutlineData);\n")
    return header, source


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
    parser.add_argument("--preview", help="also write an SVG picture of the outline here")
    args = parser.parse_args()

    path = build()
    data = path.finish()
    header, source = cpp_sources(data)

    for name, text in (("LogoOutlineData.h", header), ("LogoOutlineData.cpp", source)):
        with open(os.path.join(args.output_dir, name), "w", newline="\n") as f:
            f.write(text)

    if args.preview:
        with open(args.preview, "w") as f:
            f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH * 2:.0f}" height="{HEIGHT * 2:.0f}" '
                    f'viewBox="-5 -5 {WIDTH + 10:.0f} {HEIGHT + 10:.0f}">'
                    f'<rect x="-5" y="-5" width="{WIDTH + 10:.0f}" height="{HEIGHT + 10:.0f}" fill="#2a3140"/>'
                    f'<path fill="white" fill-rule="nonzero" d="{" ".join(path.svg)}"/></svg>\n')

    print(f"logo outline: {len(data)} bytes")


if __name__ == "__main__":
    main()
