"""What each program is built from, read from the builds themselves: the Debian packages whose
files they compiled or linked, and the font they embed.

A component is a dict: name, version (the Debian version, or the font's), package (the Debian
source package), how (compiled, static or dynamic), license (SPDX expression) and licence_files
(the texts that go into the notices: Debian's copyright file of what was used, and the upstream
licence files of a source package built here)."""

import glob
import os
import re
import struct
import subprocess


# The tools' output is parsed: in their own words, whatever the builder's language.
PLAIN = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_MESSAGES")} | {"LC_ALL": "C"}


def run(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, env=PLAIN).stdout


def cmake_cache(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            match = re.match(rf"{re.escape(name)}(?::\w+)?=(.*)", line.rstrip("\n"))
            if match:
                return match.group(1)
    raise KeyError(f"{name} not in {build_dir}/CMakeCache.txt")


def cxx_compiler(build_dir):
    """The C++ compiler a build was configured with (a toolchain file's is not in the cache)."""
    files = glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
    with open(files[0]) as f:
        return re.search(r'set\(CMAKE_CXX_COMPILER "(.+?)"\)', f.read()).group(1)


def installed_package_of(path):
    """The installed binary package that owns a file, its source package and the source's version."""
    # With merged /usr, dpkg may know a library under /lib that the loader found under /usr/lib.
    candidates = []
    for name in [path, os.path.realpath(path)]:
        candidates += [name, re.sub(r"^/usr/", "/", name), "/usr" + name]
    owner = None
    for name in candidates:
        result = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True, env=PLAIN)
        if result.returncode == 0:
            owner = result.stdout.split(":")[0].strip()
            break
    if owner is None:
        raise LookupError(f"no installed package owns {path}")
    source, version = run("dpkg-query", "-W", "-f", "${source:Package} ${source:Version}", owner).split()
    return owner, source, version


def unpacked_source(deps_dir, package):
    """The source package that tools/build-windows.sh unpacked and built: its folder and version."""
    with open(os.path.join(deps_dir, package + ".source")) as f:
        folder = f.read().strip()
    changelog = os.path.join(folder, "debian", "changelog")
    source = run("dpkg-parsechangelog", "-l", changelog, "-S", "Source").strip()
    version = run("dpkg-parsechangelog", "-l", changelog, "-S", "Version").strip()
    return folder, source, version


def font_version(path):
    """The version in a TrueType font's head table (16.16 fixed point), as its maker numbers it."""
    with open(path, "rb") as f:
        data = f.read()
    tables = struct.unpack(">H", data[4:6])[0]
    for i in range(tables):
        tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        if tag == b"head":
            revision = struct.unpack(">i", data[offset + 4:offset + 8])[0]
            return f"{revision / 65536:.3f}"
    raise ValueError(f"{path}: no head table")


HIDAPI_LICENSE = "GPL-3.0-only OR BSD-3-Clause OR LicenseRef-HIDAPI"

# The licences of the Debian source packages the programs use, as their copyright files give them.
LICENSES = {
    "juce": "GPL-3.0-only AND ISC",
    "hidapi": HIDAPI_LICENSE,
    "libpng1.6": "libpng-2.0",
    "libjpeg-turbo": "IJG AND BSD-3-Clause AND Zlib",
    "zlib": "Zlib",
    "libz-mingw-w64": "Zlib",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "glibc": "LGPL-2.1-or-later",
    "systemd": "LGPL-2.1-or-later",
    "freetype": "FTL OR GPL-2.0-or-later",
}


def juce(build_dir, how):
    config = os.path.join(cmake_cache(build_dir, "JUCE_DIR"), "JUCEConfig.cmake")
    owner, source, version = installed_package_of(config)
    return dict(name="JUCE", package=source, version=version, how=how,
                comment="modules juce_core, juce_events (ISC), juce_data_structures, juce_graphics, "
                        "juce_gui_basics (GPL-3.0)",
                license=LICENSES[source],
                licence_files=[f"/usr/share/doc/{owner}/copyright"])


def lato(root):
    path = os.path.join(root, "resources", "Lato-Regular.ttf")
    return dict(name="Lato", package=None, version=font_version(path), how="embedded",
                comment="Lato Regular, the published font file, compiled in as a resource",
                license="OFL-1.1", supplier="Person: Łukasz Dziedzic (dziedzic@typoland.com)",
                file=path, licence_files=[os.path.join(root, "resources", "Lato-OFL.txt")])


def windows_components(root, windows_build):
    deps = os.path.join(windows_build, "deps")
    components = [juce(windows_build, "static"), lato(root)]

    licence_texts = {
        "hidapi": ["LICENSE.txt", "LICENSE-orig.txt", "LICENSE-bsd.txt"],
        "libpng1.6": ["LICENSE"],
        "libjpeg-turbo": ["LICENSE.md", "README.ijg"],
    }
    names = {"hidapi": "hidapi", "libpng1.6": "libpng", "libjpeg-turbo": "libjpeg-turbo"}
    for package, files in licence_texts.items():
        folder, source, version = unpacked_source(deps, package)
        assert source == package, f"{folder} holds {source}, not {package}"
        component = dict(name=names[package], package=source, version=version, how="static",
                         license=LICENSES[source],
                         licence_files=[os.path.join(folder, "debian", "copyright")]
                         + [os.path.join(folder, f) for f in files])
        if package == "hidapi":
            series = os.path.join(root, "tools", "windows", "patches", "hidapi", "series")
            patches = [l.strip() for l in open(series) if l.strip() and not l.startswith("#")]
            component["comment"] = ("built from the source package with the patches in "
                                    "tools/windows/patches/hidapi: " + ", ".join(patches))
            component["license_concluded"] = "GPL-3.0-only"
        components.append(component)

    # zlib, and the compiler's runtime, come as the cross toolchain's prebuilt static libraries.
    zlib = cmake_cache(windows_build, "ZLIB_LIBRARY_RELEASE")
    owner, source, version = installed_package_of(zlib)
    components.append(dict(name="zlib", package=source, version=version, how="static", license=LICENSES[source],
                           licence_files=[f"/usr/share/doc/{owner}/copyright"]))

    compiler = cxx_compiler(windows_build)
    libstdcxx = run(compiler, "-print-file-name=libstdc++.a").strip()
    owner, source, version = installed_package_of(libstdcxx)
    components.append(dict(name="GCC runtime (libstdc++, libgcc)", package=source, version=version,
                           how="static", license=LICENSES[source],
                           licence_files=[f"/usr/share/doc/{owner}/copyright"]))

    winpthread = run(compiler, "-print-file-name=libwinpthread.a").strip()
    owner, source, version = installed_package_of(winpthread)
    components.append(dict(name="mingw-w64 runtime (CRT, winpthreads)", package=source, version=version,
                           how="static", license="NOASSERTION",
                           comment="public-domain, ZPL-2.1 and MIT-style parts; see its copyright file",
                           licence_files=[f"/usr/share/doc/{owner}/copyright"]))
    return components


def linux_components(root, linux_build):
    program = os.path.join(linux_build, "app", "Tarrowind")
    components = [juce(linux_build, "compiled"), lato(root)]

    # The shared libraries the program loads, as the loader finds them on this machine.
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", program))
    if not needed:
        raise LookupError(f"readelf names no shared library that {program} needs")
    resolved = {}
    for line in run("ldd", program).splitlines():
        match = re.match(r"\s*(\S+) => (\S+)", line)
        if match:
            resolved[match.group(1)] = match.group(2)
    for soname in needed:
        owner, source, version = installed_package_of(resolved[soname])
        components.append(dict(name=soname, package=source, version=version, how="dynamic",
                               binary_package=owner, license=LICENSES.get(source, "NOASSERTION"),
                               comment=f"loaded at run time from Debian's {owner}, a dependency of the package",
                               licence_files=[]))
    return components
