"""The Linux package: what it holds, what it depends on, and a udev rule for the unit only."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

build_dir, source_dir = sys.argv[1], sys.argv[2]


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


def check_rule(text):
    rules = [l.strip() for l in text.splitlines() if l.strip() and not l.strip().startswith("#")]
    assert len(rules) == 1, f"expected one rule, got {rules}"
    pairs = re.findall(r'([A-Z]+(?:\{\w+\})?)\s*(==|\+=|=)\s*"([^"]*)"', rules[0])
    keys = {key: (op, value) for key, op, value in pairs}
    assert len(keys) == len(pairs), f"a key given twice: {pairs}"
    assert keys == {
        "SUBSYSTEM": ("==", "hidraw"),
        "KERNEL": ("==", "hidraw*"),
        "ATTRS{idVendor}": ("==", "04d8"),
        "ATTRS{idProduct}": ("==", "f045"),
        "TAG": ("+=", "uaccess"),
    }, f"the rule is not for the unit's hidraw node only: {keys}"


def rule_is_refused(text):
    try:
        check_rule(text)
    except AssertionError:
        return True
    return False


def main():
    rule = open(os.path.join(source_dir, "packaging/linux/70-tarrowind.rules")).read()
    check_rule(rule)
    # The check itself: a rule that reaches further must not pass.
    assert rule_is_refused(rule.replace('"f045"', '"f04*"'))
    assert rule_is_refused(rule.replace('TAG+="uaccess"', 'TAG+="uaccess", MODE="0666"'))
    assert rule_is_refused(rule.replace('SUBSYSTEM=="hidraw", ', ''))

    desktop = os.path.join(source_dir, "packaging/linux/tarrowind.desktop")
    assert shutil.which("desktop-file-validate"), "desktop-file-validate missing (tools/packages.txt: desktop-file-utils)"
    run("desktop-file-validate", desktop)

    with tempfile.TemporaryDirectory() as out:
        run("cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out, cwd=build_dir)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        deb = os.path.join(out, debs[0])

        files = set(l.split()[-1].lstrip(".") for l in run("dpkg-deb", "-c", deb).splitlines())
        for path in ["/usr/bin/Tarrowind",
                     "/usr/share/applications/tarrowind.desktop",
                     "/usr/share/icons/hicolor/256x256/apps/tarrowind.png",
                     "/usr/lib/udev/rules.d/70-tarrowind.rules",
                     "/usr/share/doc/tarrowind/LICENSE"]:
            assert path in files, f"{path} missing from the package: {sorted(files)}"

        depends = run("dpkg-deb", "-f", deb, "Depends")
        for package in ["libhidapi-hidraw0", "libx11-6", "libxext6", "libxrandr2", "libxinerama1", "libxcursor1"]:
            assert package in depends, f"{package} missing from Depends: {depends}"

        unpacked = os.path.join(out, "root")
        run("dpkg-deb", "-x", deb, unpacked)
        check_rule(open(os.path.join(unpacked, "usr/lib/udev/rules.d/70-tarrowind.rules")).read())
        with open(os.path.join(unpacked, "usr/share/icons/hicolor/256x256/apps/tarrowind.png"), "rb") as a, \
                open(os.path.join(source_dir, "resources/icon.png"), "rb") as b:
            assert a.read() == b.read(), "the icon is not the program's icon picture"
        assert "Exec=Tarrowind" in open(os.path.join(unpacked, "usr/share/applications/tarrowind.desktop")).read()

    print("packaging: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
