"""The programs depend on the source only: the Linux program built again, later, in another folder,
in another time zone, language and umask, is the same file, and so is its .deb; neither program
carries the build's folders, the Windows program carries no link time, and both carry the commit's
time as their compile time.

The second build goes through the compiler cache: a unit whose preprocessed source differs (a
date, a path) compiles again; what the compiler itself might vary in one unit is for
tools/release.sh --check-reproducible, which builds everything twice without the cache."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

build_dir, source_dir, exe = (os.path.abspath(a) for a in sys.argv[1:4])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cache_value(name):
    match = re.search(rf"^{name}:\w+=(.*)$", open(os.path.join(build_dir, "CMakeCache.txt")).read(), re.M)
    return match.group(1) if match else ""


def deb(build, out, env):
    """The .deb as tools/release.sh makes it, dated by SOURCE_DATE_EPOCH."""
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                   check=True, capture_output=True, cwd=build, env=env)
    return read(os.path.join(out, f"tarrowind_{cache_value('CMAKE_PROJECT_VERSION')}_amd64.deb"))


def main():
    epoch = int(subprocess.run([os.path.join(source_dir, "tools", "source-date-epoch.sh")], check=True,
                               capture_output=True, text=True).stdout)
    compiled = time.gmtime(epoch)
    # __DATE__ pads the day with a space.
    stamp = f"{time.strftime('%b', compiled)} {compiled.tm_mday:2d} {compiled.tm_year}".encode()
    programs = {"Linux": os.path.join(build_dir, "app", "Tarrowind")}
    if os.path.exists(exe):
        programs["Windows"] = exe
    for name, path in programs.items():
        data = read(path)
        for folder in {source_dir, build_dir, os.path.dirname(exe)}:
            check(folder.encode() not in data, f"the {name} program holds the folder {folder}")
        check(stamp in data and time.strftime("%H:%M:%S", compiled).encode() in data,
              f"the {name} program was not compiled as of the commit's time ({stamp.decode()})")
    if "Windows" in programs:
        data = read(exe)
        pe = int.from_bytes(data[0x3C:0x40], "little")
        check(data[pe:pe + 4] == b"PE\0\0", "Tarrowind.exe is not a PE file")
        check(int.from_bytes(data[pe + 8:pe + 12], "little") == 0, "Tarrowind.exe carries a link time")

    # Beside the build, at the same depth: the cache keys the units by their paths relative to it.
    rebuild = build_dir.rstrip("/") + "-rebuild"
    shutil.rmtree(rebuild, ignore_errors=True)
    env = dict(os.environ, TZ="America/Lima", LC_ALL="C", LANG="de_DE.UTF-8", SOURCE_DATE_EPOCH=str(epoch))
    umask = lambda: os.umask(0o077)  # noqa: E731
    options = [f"-D{n}={cache_value(n)}" for n in ["CMAKE_BUILD_TYPE", "TARROWIND_WARNINGS_AS_ERRORS",
                                                     "TARROWIND_BUILD_TESTS", "TARROWIND_BUILD_BENCH",
                                                     "TARROWIND_SANITIZER"]]
    try:
        subprocess.run(["cmake", "-S", source_dir, "-B", rebuild, "-G", "Ninja", *options], check=True,
                       stdout=subprocess.DEVNULL, env=env, preexec_fn=umask)
        subprocess.run(["cmake", "--build", rebuild, "--target", "Tarrowind"], check=True,
                       stdout=subprocess.DEVNULL, env=env, preexec_fn=umask)
        first, second = read(programs["Linux"]), read(os.path.join(rebuild, "app", "Tarrowind"))
        check(first == second, f"the Linux program built again differs in "
                               f"{sum(a != b for a, b in zip(first, second)) + abs(len(first) - len(second))} bytes")
        with tempfile.TemporaryDirectory() as out:
            check(deb(build_dir, os.path.join(out, "a"), dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
                  == deb(rebuild, os.path.join(out, "b"), env),
                  "the .deb built again differs")
    finally:
        shutil.rmtree(rebuild, ignore_errors=True)

    print(f"rebuild: {'0 failed' if not failures else f'{len(failures)} failed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
