#!/usr/bin/python3
"""Prints a deb-src entry (deb822) for the Debian archive this machine already installs from.

The mirror is read from the machine's own apt sources at run time, so the source
packages come from the same place as the binary packages.
"""

import glob
import re
import sys


def release_codename():
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME":
                return value.strip('"')
    raise SystemExit("no VERSION_CODENAME in /etc/os-release")


def deb822_entries(path):
    with open(path) as f:
        text = f.read()
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no" or "deb" not in fields.get("types", "").split():
            continue
        yield {"uris": fields.get("uris", "").split(), "suites": fields.get("suites", "").split(),
               "components": fields.get("components", "").split(), "signed-by": fields.get("signed-by")}


def one_line_entries(path):
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            match = re.match(r"deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)", line)
            if not match:
                continue
            options = dict(o.split("=", 1) for o in (match.group(1) or "").split() if "=" in o)
            yield {"uris": [match.group(2)], "suites": [match.group(3)],
                   "components": match.group(4).split(), "signed-by": options.get("signed-by")}


def main():
    codename = release_codename()
    entries = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        entries += deb822_entries(path)
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            entries += one_line_entries(path)
        except FileNotFoundError:
            pass

    # The release's own archive: the entry that carries the plain release suite.
    archive = [e for e in entries if codename in e["suites"] and "main" in e["components"]]
    if not archive:
        raise SystemExit(f"no apt source for '{codename}' main found")
    entry = archive[0]

    print("# Source packages for the Windows build's libraries, from the machine's own Debian mirror.")
    print("Types: deb-src")
    print("URIs: " + entry["uris"][0])
    print("Suites: " + " ".join(s for s in entry["suites"] if s.startswith(codename)))
    print("Components: main")
    if entry["signed-by"]:
        print("Signed-By: " + entry["signed-by"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
