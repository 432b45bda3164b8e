#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; run this again only to change them. Each is a small, readable
case the fuzzer starts its mutations from (input layouts: the comment at the top of
each harness)."""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def frame(payload):
    content = bytes(payload) + bytes([crc16(payload) & 0xFF, crc16(payload) >> 8])
    out = bytearray([0x01])
    for b in content:
        if b in (0x01, 0x04, 0x10):
            out.append(0x10)
        out.append(b)
    out.append(0x04)
    return bytes(out)


def chunk(data, keep_frame=False):
    assert len(data) < 128
    return bytes([len(data) | (0x80 if keep_frame else 0)]) + data


def record(kind, offset, data):
    body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + bytes(data)
    return (":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()).encode()


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame_assembler():
    identify = frame([0x01, 0x04, 0x01])
    padded = identify + bytes(64 - len(identify))
    write("frame_assembler", "identify-answer", chunk(padded))
    write("frame_assembler", "split-after-escape", chunk(identify[:2]) + chunk(identify[2:]))
    write("frame_assembler", "two-frames-one-chunk", chunk(frame([0x02]) + frame([0x03])))
    write("frame_assembler", "garbage-then-frame", chunk(b"\x55\x04\x10" + frame([0x04, 0xFF, 0x05])))
    write("frame_assembler", "untaken-frame", chunk(frame([0x02]), keep_frame=True) + chunk(frame([0x03])))
    write("frame_assembler", "chunk-of-100", chunk(bytes(100)) + chunk(identify))
    write("frame_assembler", "failed-read", b"\xff" + chunk(identify))
    long_frame = frame(list(range(250)))
    write("frame_assembler", "longest-frame", b"".join(chunk(long_frame[i:i + 99]) for i in range(0, len(long_frame), 99)))
    too_long = frame(list(range(251)))
    write("frame_assembler", "frame-too-long", b"".join(chunk(too_long[i:i + 99]) for i in range(0, len(too_long), 99)))
    write("frame_assembler", "short-content", chunk(b"\x01\x00\x00\x04"))


def hex_reader():
    ext = record(4, 0, [0, 0])
    data = record(0, 0x100, list(range(16)))
    eof = record(1, 0, [])
    lines = [
        ("image", b"\x40" + ext + b"\r\n" + data + b"\r\n" + eof + b"\r\n"),
        ("lower-case-lf-only", b"\x40" + ext.lower() + b"\n" + data.lower() + b"\n"),
        ("cr-only-no-last-end", b"\x40" + ext + b"\r" + data + b"\r" + eof),
        ("blank-and-colon-lines", b"\x40" + ext + b"\r\n\r\n:\r\n" + eof),
        ("odd-digit-and-non-hex", b"\x40" + b":00000001F\r\n:0000zz01FF\r\n"),
        ("longer-than-capacity", b"\x04" + data + b"\r\n" + ext + b"\r\n"),
        ("zero-byte-ends-line", b"\x40" + ext + b"\x00" + eof),
        ("multi-byte-characters", b"\x40" + ":0001\xc3\xa9\r\n:\xe2\x82\xac00\r\n:00\xff\r\n".encode("latin-1")),
        ("empty", b"\x40"),
    ]
    for name, content in lines:
        write("hex_reader", name, content)


# Session steps: kind bytes of UnitModel::Answer (tests/common/UnitModel.h). HELD holds an answer, and those behind
# it, until the clock jumps, to be read just before the session sees the new time; with
# LATE, just after; HELD | LATE + TWO_JUMPS, after the second jump. LOST (without HELD)
# loses the command on its way in.
PROPER, FRAMED, EXTRA, NONE, BAD_CRC, RAW, TWICE, FAILED_READ, UNPLUG = range(9)
HELD, LATE, TWO_JUMPS, LOST = 0x80, 9, 18, 9
FIXED_IMAGES = 12
# Byte 0 from DAMAGED on: a fixed image damaged (then a damage byte and a line byte).
DAMAGED = 128
WRONG_CHECKSUM, DIGIT_LOST, NOT_HEX, EARLY_END, LAST_LINE_LOST = 1, 2, 3, 5, 6

# Byte 2 of a session input: how the session is driven.
NO_LOG, TIME_TOLD_TWICE, STOP_AFTER_PASSES = 1, 100, 200


def session():
    for image in range(FIXED_IMAGES):
        write("session", "image-%d" % image, bytes([image, 0, 0]))

    write("session", "version-5.1", bytes([0, 1, 0]))
    write("session", "version-4.2", bytes([0, 2, 0]))
    write("session", "no-unit", bytes([0, 0xFF, 0]))
    write("session", "ticks-in-pairs", bytes([0, 0, TIME_TOLD_TWICE]))
    write("session", "no-log", bytes([0, 0, NO_LOG]))
    write("session", "erase-answer-while-identify-waits", bytes([0, 0, 0, FRAMED, 1, 0x02]))
    write("session", "destroyed-while-programming", bytes([0, 0, STOP_AFTER_PASSES + 1]))
    write("session", "destroyed-before-start", bytes([1, 0, STOP_AFTER_PASSES]))
    write("session", "stopped-mid-programming", bytes([7, 0, STOP_AFTER_PASSES + 3, PROPER, PROPER, PROPER]))
    write("session", "lost-identify-answer", bytes([0, 0, 0, NONE]))
    write("session", "corrupted-erase-answer", bytes([0, 0, 0, PROPER, BAD_CRC]))
    write("session", "repeated-answers", bytes([0, 0, 0, TWICE, TWICE, PROPER, TWICE]))
    write("session", "failed-read", bytes([0, 0, 0, PROPER, FAILED_READ]))
    write("session", "unplugged-while-programming", bytes([0, 0, 0, PROPER, PROPER, PROPER, UNPLUG]))
    write("session", "unplugged-while-identifying", bytes([0, 0, 0, UNPLUG]))
    write("session", "answer-at-the-deadline", bytes([0, 0, 0, HELD | PROPER, PROPER, HELD | PROPER]))
    write("session", "answer-past-the-deadline", bytes([0, 0, 0, HELD | LATE + PROPER, PROPER, HELD | LATE + PROPER]))
    write("session", "unknown-code", bytes([0, 0, 0, FRAMED, 1, 0x06]))
    write("session", "verify-answer", bytes([0, 0, 0, EXTRA, 3, 0x04, 0xFF, 0x05]))
    write("session", "identify-answer-while-programming",
          bytes([0, 0, 0, PROPER, PROPER, EXTRA, 3, 0x01, 0x04, 0x01]))
    write("session", "erase-answer-while-programming", bytes([0, 0, 0, PROPER, PROPER, EXTRA, 1, 0x02]))
    # An answer after its command's time-out, the answer to the re-send queued behind it, then
    # a command lost on its way in: the copy's answer must not pass for the lost command's.
    write("session", "late-identify-answer-then-lost-command",
          bytes([0, 0, 0, HELD | LATE + PROPER, PROPER, LOST]))
    write("session", "late-program-answer-then-lost-command",
          bytes([0, 0, 0, PROPER, PROPER, HELD | LATE + PROPER, PROPER, LOST]))
    write("session", "program-answer-two-time-outs-late-then-lost-command",
          bytes([0, 0, 0, PROPER, PROPER, HELD | LATE + TWO_JUMPS + PROPER, PROPER, PROPER, PROPER, LOST, PROPER, LOST]))
    write("session", "raw-chunk", bytes([0, 0, 0, RAW, 10]) + frame([0x01, 0x04, 0x01]))
    # The first image (five lines) damaged at its first, a middle and its last line: refused before the erase.
    for name, kind in (("wrong-checksum", WRONG_CHECKSUM), ("digit-lost", DIGIT_LOST), ("not-hex", NOT_HEX)):
        for where, line in (("first", 0), ("middle", 2), ("last", 4)):
            write("session", "damaged-%s-%s" % (name, where), bytes([DAMAGED, 0, 0, kind, line, PROPER, PROPER]))
    write("session", "damaged-early-end", bytes([DAMAGED, 0, 0, EARLY_END, 2, PROPER, PROPER]))
    write("session", "damaged-last-line-lost", bytes([DAMAGED, 0, 0, LAST_LINE_LOST, 0, PROPER, PROPER]))
    made = b":0200000400\r\n:0401000001020304F1\r\n:00000001FF"
    write("session", "made-image", bytes([FIXED_IMAGES, 0, 0, len(made)]) + bytes(
        ":::0123456789ABCDEFabcdef\r\n\r\n\r\n g".index(chr(c)) if chr(c) in ":0123456789ABCDEF\r\n" else 0 for c in made))


if __name__ == "__main__":
    frame_assembler()
    hex_reader()
    session()
    sys.exit(0)
