#!/usr/bin/python3
"""Whether a firmware image can be sent whole: the rule the program applies before it erases
the unit (engine/ImageChecker.cpp), for the build and the resource checker.

Usage: /usr/bin/python3 tools/image_rule.py IMAGE...

Prints one line per image, OK or FAIL with the first line that breaks the rule and what is
wrong with it, and exits 0 only when every image passes. The build runs it over the images
it embeds and stops on a damaged one.

The rule and its reasons are the program's, word for word: tests/resources/test_image_rule.py
runs both over one table of cases and expects the same answer from each.
"""

import binascii
import os
import sys

PROGRAM_COMMAND = 3
END_OF_FILE_TYPE = 0x01
RECORD_OVERHEAD = 5            # byte count, offset (two bytes), type, checksum
FRAME_BUFFER = 1000            # the session's payload buffer and its encoded frame, each
HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")
ESCAPED = frozenset((0x01, 0x04, 0x10))   # SOH, EOT, DLE


def split_lines(data):
    """Lines as the program's reader splits them: at LF, at CR or CR LF, and at the end of
    the data. Yields each line and whether it is the last."""
    position, size = 0, len(data)
    while position < size:
        start = position
        while position < size and data[position] not in (0x0A, 0x0D):
            position += 1
        line = data[start:position]
        if position < size:
            carriage_return = data[position] == 0x0D
            position += 1
            if carriage_return and position < size and data[position] == 0x0A:
                position += 1
        yield line, position >= size


def read_record(line):
    """The record's bytes, or what is wrong with the line as a record."""
    if not line:
        return None, "blank line"
    if line[0] != ord(":"):
        return None, "does not begin with ':'"
    for column, c in enumerate(line[1:], 2):
        if c not in HEX_DIGITS:
            return None, "character %d is not a hexadecimal digit" % column
    if (len(line) - 1) % 2:
        return None, "odd number of hexadecimal digits"
    record = bytes.fromhex(line[1:].decode("ascii"))
    if len(record) < RECORD_OVERHEAD:
        return None, "too short for a record: %d bytes" % len(record)
    if record[0] != len(record) - RECORD_OVERHEAD:
        return None, "byte count %d does not match its %d data bytes" % (record[0], len(record) - RECORD_OVERHEAD)
    if sum(record) & 0xFF:
        checksum = record[-1]
        return None, "checksum %02x is wrong, expected %02x" % (checksum, (checksum - sum(record)) & 0xFF)
    return record, None


def fits_frame(payload):
    """Whether the session can encode this program command: the payload and its
    CRC-16/XMODEM in the payload buffer, and the frame (report ID, SOH, the content with
    SOH, EOT and DLE escaped, EOT) in the frame buffer."""
    crc = binascii.crc_hqx(payload, 0)
    content = payload + bytes((crc & 0xFF, crc >> 8))
    encoded = 3 + len(content) + sum(1 for b in content if b in ESCAPED)
    return len(content) <= FRAME_BUFFER and encoded <= FRAME_BUFFER


def first_defect(data):
    """(line, what is wrong) for the first line of the image that breaks the rule, or None."""
    if not data:
        return 1, "the image is empty"
    payload = bytearray((PROGRAM_COMMAND,))
    number, last_was_end_of_file = 0, False
    for number, (line, is_last) in enumerate(split_lines(data), 1):
        record, problem = read_record(line)
        if problem:
            return number, problem
        last_was_end_of_file = record[3] == END_OF_FILE_TYPE
        if last_was_end_of_file and not is_last:
            return number, "end-of-file record before the last line"
        payload += record
        # Two records to a command, the last record alone if it is left over.
        if number % 2 == 0 or is_last:
            if not fits_frame(bytes(payload)):
                first = number - 1 if number % 2 == 0 else number
                lines = "line %d" % number if first == number else "lines %d and %d" % (first, number)
                return first, "the program command of %s does not fit the frame buffer" % lines
            payload = bytearray((PROGRAM_COMMAND,))
    if not last_was_end_of_file:
        return number, "the last line is not the end-of-file record"
    return None


def describe(defect):
    return "OK" if defect is None else "line %d: %s" % defect


def main(paths):
    all_ok = True
    for path in paths:
        with open(path, "rb") as f:
            defect = first_defect(f.read())
        all_ok = all_ok and defect is None
        print("%-4s  %s%s" % ("OK" if defect is None else "FAIL", path,
                              "" if defect is None else ": damaged at " + describe(defect)))
    return 0 if all_ok else 1


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    sys.exit(main(sys.argv[1:]))
