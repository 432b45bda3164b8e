#!/usr/bin/python3
"""Checks the hidapi source that tools/build-windows.sh built the Windows program with.

Usage: check_hidapi_source.py build-windows/deps

The build records where it unpacked and patched Debian's source package; this reads
that windows/hid.c, not the patch files, so a patch that was dropped or no longer
takes effect fails here. The program's worker reads with a 1 ms time-out and sends a
frame as one or more reports: a read that waits a second time after its event has
fired stalls every answer, and a write that completes at once must not count as failed.
A write that times out must not stay pending on the one write OVERLAPPED, or the next
write takes its completion for its own; the time-out is a setting of the handle.
Closing the device must not free the memory a cancelled read or write still completes
into: the worker closes it with the last read pending.
"""

import os
import re
import sys
import unittest

DEPS = None


def without_comments(source):
    return re.sub(r"/\*.*?\*/|//[^\n]*", " ", source, flags=re.S)


def block_from(source, open_brace):
    """The text of the brace-delimited block that starts at open_brace."""
    depth = 0
    for index in range(open_brace, len(source)):
        if source[index] == "{":
            depth += 1
        elif source[index] == "}":
            depth -= 1
            if depth == 0:
                return source[open_brace:index + 1]
    raise AssertionError("unbalanced braces")


def function_body(source, name):
    match = re.search(r"\b" + name + r"\s*\([^;{]*\)\s*\{", source)
    if not match:
        raise AssertionError(f"no definition of {name}")
    return block_from(source, match.end() - 1)


def call_arguments(body, function):
    """The argument lists of every call of function in body, each as one string."""
    calls = []
    for match in re.finditer(r"\b" + function + r"\s*\(", body):
        depth, start = 0, match.end() - 1
        for index in range(start, len(body)):
            depth += {"(": 1, ")": -1}.get(body[index], 0)
            if depth == 0:
                calls.append(" ".join(body[start + 1:index].split()))
                break
    return calls


class BuiltHidapiSource(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(DEPS, "hidapi.source")) as f:
            source_dir = f.read().strip()
        cls.source_dir = source_dir
        with open(os.path.join(source_dir, "windows", "hid.c"), encoding="utf-8", errors="replace") as f:
            cls.source = without_comments(f.read())
        if not os.path.isfile(os.path.join(DEPS, "hidapi.built")):
            raise AssertionError("the recorded hidapi source was never built through")

    def test_read_waits_only_for_its_event(self):
        body = function_body(self.source, "hid_read_timeout")

        results = [a for a in call_arguments(body, "GetOverlappedResult") if "&dev->ol" in a]
        self.assertTrue(results, "hid_read_timeout no longer fetches the read's result")
        for arguments in results:
            self.assertEqual(arguments.split(",")[-1].strip(), "FALSE",
                             f"hid_read_timeout waits again in GetOverlappedResult ({arguments})")

        # With the second wait gone, a negative time-out must wait in the event's wait.
        waits = call_arguments(body, "WaitForSingleObject")
        self.assertEqual(len(waits), 1, waits)
        self.assertIn("INFINITE", waits[0])
        self.assertNotRegex(body, r"if\s*\(\s*milliseconds\s*>=\s*0\s*\)\s*\{\s*[^}]*WaitForSingleObject",
                            "the event's wait is skipped for a negative time-out")

    def test_write_that_completes_at_once_succeeds(self):
        body = function_body(self.source, "hid_write")
        write = re.search(r"res\s*=\s*WriteFile\s*\([^;]*\);\s*if\s*\(\s*!\s*res\s*\)\s*\{", body)
        self.assertIsNotNone(write, "hid_write no longer checks WriteFile's result")

        failed_branch = block_from(body, write.end() - 1)
        after = body[write.end() - 1 + len(failed_branch):]
        completed = re.match(r"\s*else\s*\{", after)
        self.assertIsNotNone(completed, "hid_write has no branch for a WriteFile that completes at once")
        self.assertRegex(block_from(after, completed.end() - 1), r"function_result\s*=",
                         "hid_write fails a write that completed at once")

    def test_write_time_out_is_a_setting(self):
        self.assertIsNotNone(re.search(r"struct\s+hid_device_\s*\{[^}]*\bwrite_timeout_ms\s*;", self.source),
                             "the device has no write time-out of its own")
        setter = function_body(self.source, "hid_winapi_set_write_timeout")
        self.assertRegex(setter, r"dev->write_timeout_ms\s*=\s*timeout")

        body = function_body(self.source, "hid_write")
        waits = [a for a in call_arguments(body, "WaitForSingleObject") if "write_ol.hEvent" in a]
        self.assertTrue(waits, "hid_write no longer waits for its write")
        for arguments in waits:
            self.assertEqual(arguments.split(",")[-1].strip(), "dev->write_timeout_ms",
                             f"hid_write waits a fixed time ({arguments})")

        with open(os.path.join(self.source_dir, "windows", "hidapi_winapi.h"), encoding="utf-8") as f:
            header = without_comments(f.read())
        self.assertIsNotNone(re.search(r"void\s+HID_API_EXPORT_CALL\s+hid_winapi_set_write_timeout\s*\(", header),
                             "the header does not declare hid_winapi_set_write_timeout")

    def test_timed_out_write_does_not_stay_pending(self):
        body = function_body(self.source, "hid_write")
        write = re.search(r"res\s*=\s*WriteFile\s*\(", body)
        self.assertIsNotNone(write)

        # Before WriteFile reuses write_ol, an earlier write still pending on it is waited for.
        before = body[:write.start()]
        pending = re.search(r"if\s*\(\s*dev->write_pending\s*\)\s*\{", before)
        self.assertIsNotNone(pending, "hid_write reuses write_ol without looking whether a write is pending on it")
        self.assertTrue([a for a in call_arguments(block_from(before, pending.end() - 1), "WaitForSingleObject")
                         if "write_ol.hEvent" in a], "a write still pending on write_ol is not waited for")

        # The time-out cancels that write alone (CancelIo would end the pending read too) and
        # waits for it to end; what it cannot end is marked pending.
        timed_out = re.search(r"WaitForSingleObject\s*\(\s*dev->write_ol\.hEvent[^;]*;\s*"
                              r"if\s*\(\s*res\s*!=\s*WAIT_OBJECT_0\s*\)\s*\{", body[write.end():])
        self.assertIsNotNone(timed_out, "hid_write has no branch for a write that timed out")
        branch = block_from(body[write.end():], timed_out.end() - 1)
        self.assertNotRegex(branch, r"\bCancelIo\s*\(", "the time-out cancels every I/O of the handle")
        self.assertIn("&dev->write_ol", " ".join(call_arguments(branch, "CancelIoEx")),
                      "a write that timed out is left pending")
        self.assertTrue([a for a in call_arguments(branch, "WaitForSingleObject") if "write_ol.hEvent" in a],
                        "the cancelled write is not waited for")
        self.assertRegex(branch, r"dev->write_pending\s*=\s*TRUE", "a write the driver did not end is forgotten")

    def test_close_frees_only_after_pending_io_has_ended(self):
        body = function_body(self.source, "hid_close")
        freed = re.search(r"\bfree_hid_device\s*\(", body)
        self.assertIsNotNone(freed, "hid_close no longer frees the device")
        before_free = body[:freed.start()]

        for overlapped, pending in (("&dev->ol", "read_pending"), ("&dev->write_ol", "write_pending")):
            branch = re.search(r"if\s*\(\s*dev->" + pending + r"\s*\)\s*([^;]*);", before_free)
            self.assertIsNotNone(branch, f"hid_close frees the device without looking at {pending}")
            helper = re.match(r"[\w\s=]*?(\w+)\s*\(\s*dev\s*,\s*" + re.escape(overlapped), branch.group(1).strip())
            self.assertIsNotNone(helper, f"the I/O pending on {overlapped} is not cancelled and waited for")

            waits_for_it = function_body(self.source, helper.group(1))
            self.assertTrue(call_arguments(waits_for_it, "CancelIoEx"), "the pending I/O is not cancelled by its OVERLAPPED")
            self.assertTrue(call_arguments(waits_for_it, "WaitForSingleObject"), "the cancelled I/O is not waited for")


if __name__ == "__main__":
    DEPS = sys.argv.pop(1)
    unittest.main(verbosity=2)
