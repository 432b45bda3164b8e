"""The release as tools/release.sh packages it from the builds: lintian's verdict on the .deb, the
Windows zip's contents, the bill of materials against what the builds really used, the checksums,
and the same release again from the same builds, at another time, byte for byte."""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile

build_dir, source_dir, exe = sys.argv[1], sys.argv[2], sys.argv[3]
windows_build = os.path.dirname(exe)
failures = []


def run(*args, **kw):
    # Parsed output: in the tools' own words, whatever the language of the machine.
    plain = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_MESSAGES")} | {"LC_ALL": "C"}
    return subprocess.run(list(args), check=True, capture_output=True, text=True, env=plain, **kw).stdout


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def release(dist, umask=0o022, **env):
    environment = dict(os.environ, TARROWIND_DIST=dist, TARROWIND_LINUX_BUILD_DIR=build_dir,
                       TARROWIND_WINDOWS_BUILD_DIR=windows_build, **env)
    subprocess.run([os.path.join(source_dir, "tools", "release.sh"), "--package-only"], env=environment,
                   check=True, stdout=subprocess.DEVNULL, preexec_fn=lambda: os.umask(umask))
    return sorted(os.listdir(dist))


def check_lintian(deb):
    result = subprocess.run(["lintian", "--display-info", "--show-overrides", deb], capture_output=True, text=True)
    print("lintian:\n" + (result.stdout + result.stderr or "(no output)\n"))
    tags = [l for l in result.stdout.splitlines() if re.match(r"[EW]: ", l)]
    check(result.returncode == 0 and not tags, f"lintian reports errors or warnings: {tags}")


def check_zip(path, version, epoch, sbom):
    folder = f"Tarrowind-{version}-windows-x64/"
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        check(names == [folder + n for n in ["Tarrowind.exe", "README.txt", "LICENSE.txt", "Lato-OFL.txt",
                                             "THIRD-PARTY-NOTICES.txt"]], f"the zip holds {names}")
        stamp = time.gmtime(epoch)[:6]
        for info in archive.infolist():
            check(info.date_time[:5] == stamp[:5], f"{info.filename} is dated {info.date_time}, not the commit's {stamp}")
        with open(exe, "rb") as f:
            check(archive.read(folder + "Tarrowind.exe") == f.read(), "the zip's Tarrowind.exe is not the build's")
        readme = archive.read(folder + "README.txt").decode()
        for needed in [r"%LOCALAPPDATA%\Tarrowind\Logs", "--log-folder", "osslsigncode verify", "SHA256SUMS",
                       f"Tarrowind-{version}-source.tar.gz"]:
            check(needed in readme, f"the Windows README does not say {needed!r}")
        check("\r\n" in readme and "\n" not in readme.replace("\r\n", ""), "the Windows README's lines do not end in CR LF")
        licence = archive.read(folder + "LICENSE.txt").decode()
        check("GNU GENERAL PUBLIC LICENSE" in licence and "Version 3" in licence, "LICENSE.txt is not the GPL 3")
        check("SIL OPEN FONT LICENSE" in archive.read(folder + "Lato-OFL.txt").decode(), "Lato-OFL.txt is not the OFL")
        notices = archive.read(folder + "THIRD-PARTY-NOTICES.txt").decode()

    # Every component of the Windows program is named with its version in the notices, with its
    # licence's own words.
    for component in components_of(sbom, "SPDXRef-WindowsProgram"):
        check(f"{component['name']}: " in notices and component["versionInfo"] in notices,
              f"the notices do not name {component['name']} {component['versionInfo']}")
    for words in ["This software is based in part on the work of the Independent JPEG Group",
                  "PNG Reference Library License version 2", "Jean-loup Gailly and Mark Adler",
                  "Raw Material Software", "Alan Ott", "GCC RUNTIME LIBRARY EXCEPTION", "winpthreads"]:
        check(words.lower() in notices.lower(), f"the notices lack {words!r}")


def components_of(sbom, program, kinds=("STATIC_LINK", "DYNAMIC_LINK", "CONTAINS")):
    packages = {p["SPDXID"]: p for p in sbom["packages"]}
    return [packages[r["relatedSpdxElement"]] for r in sbom["relationships"]
            if r["spdxElementId"] == program and r["relationshipType"] in kinds]


def by_name(components):
    return {c["name"]: c for c in components}


def upstream(debian_version):
    return re.sub(r"(\+ds|\+dfsg)?-[^-]*$", "", debian_version.split(":")[-1])


def check_sbom(sbom, dist, version):
    check(sbom["spdxVersion"] == "SPDX-2.3" and sbom["dataLicense"] == "CC0-1.0", "not an SPDX 2.3 document")
    packages = {p["SPDXID"]: p for p in sbom["packages"]}
    for spdx_id, name in [("SPDXRef-WindowsZip", f"Tarrowind-{version}-windows-x64.zip"),
                          ("SPDXRef-DebianPackage", f"tarrowind_{version}_amd64.deb"),
                          ("SPDXRef-Source", f"Tarrowind-{version}-source.tar.gz")]:
        check(packages[spdx_id]["checksums"][0]["checksumValue"] == sha256(os.path.join(dist, name)),
              f"the bill's checksum of {name} is not the file's")
    check(packages["SPDXRef-WindowsProgram"]["checksums"][0]["checksumValue"] == sha256(exe),
          "the bill's checksum of Tarrowind.exe is not the program's")

    # The Windows program: each library's version as its own code states it inside the executable,
    # and the source package that tools/build-windows.sh unpacked (its .dsc) or the file it linked.
    windows = by_name(components_of(sbom, "SPDXRef-WindowsProgram"))
    with open(exe, "rb") as f:
        binary = f.read()
    for name, package, marker in [("JUCE", "juce", b"JUCE v%s"),
                                  ("libpng", "libpng1.6", b"libpng version %s"),
                                  ("libjpeg-turbo", "libjpeg-turbo", b"libjpeg-turbo version %s"),
                                  ("zlib", "libz-mingw-w64", b"inflate %s Copyright")]:
        check(name in windows, f"{name} is not among Tarrowind.exe's components: {sorted(windows)}")
        if name not in windows:
            continue
        component = windows[name]
        check(component["sourceInfo"].startswith(f"Debian source package {package} "), f"{name}: {component['sourceInfo']}")
        check(marker % upstream(component["versionInfo"]).encode() in binary,
              f"Tarrowind.exe does not carry {name} {upstream(component['versionInfo'])}")
    for package in ["hidapi", "libpng1.6", "libjpeg-turbo"]:
        dsc = [f for f in os.listdir(os.path.join(windows_build, "deps", "src", package)) if f.endswith(".dsc")]
        used = dsc[0][len(package) + 1:-len(".dsc")] if len(dsc) == 1 else None
        # A .dsc's name leaves out the version's epoch.
        listed = [c["versionInfo"].split(":")[-1] for c in windows.values()
                  if c.get("sourceInfo", "").startswith(f"Debian source package {package} ")]
        check(listed == [used], f"{package}: the bill lists {listed}, the build unpacked {used}")
    zlib = re.search(r"ZLIB_LIBRARY_RELEASE:FILEPATH=(.*)", open(os.path.join(windows_build, "CMakeCache.txt")).read()).group(1)
    owner = run("dpkg-query", "-S", zlib).split(":")[0]
    check(windows.get("zlib", {}).get("versionInfo") == run("dpkg-query", "-W", "-f", "${source:Version}", owner),
          f"zlib's version is not that of {owner}, which the build linked ({zlib})")

    # The font: the file compiled in, and its version as fontconfig reads it.
    lato = os.path.join(source_dir, "resources", "Lato-Regular.ttf")
    revision = int(run("fc-scan", "--format", "%{fontversion}", lato)) / 65536
    for program in ["SPDXRef-WindowsProgram", "SPDXRef-LinuxProgram"]:
        font = by_name(components_of(sbom, program, ("CONTAINS",))).get("Lato")
        check(font is not None and font["checksums"][0]["checksumValue"] == sha256(lato)
              and font["versionInfo"] == f"{revision:.3f}" and font["licenseConcluded"] == "OFL-1.1",
              f"{program}: Lato is listed as {font}")

    # The Linux program: JUCE compiled in, and every shared library it needs, at the version installed.
    program = os.path.join(build_dir, "app", "Tarrowind")
    linux = by_name(components_of(sbom, "SPDXRef-LinuxProgram"))
    with open(program, "rb") as f:
        check(b"JUCE v%s" % upstream(linux["JUCE"]["versionInfo"]).encode() in f.read(), "the Linux program's JUCE version")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", program))
    dynamic = by_name(components_of(sbom, "SPDXRef-LinuxProgram", ("DYNAMIC_LINK",)))
    check(sorted(dynamic) == sorted(needed), f"the bill's shared libraries {sorted(dynamic)} are not the program's {needed}")
    for soname in ["libhidapi-hidraw.so.0", "libpng16.so.16", "libjpeg.so.62", "libz.so.1"]:
        check(soname in dynamic, f"{soname} is not among the Linux program's components")
    installed = run("dpkg-query", "-W", "-f", "${source:Package} ${source:Version}\n").splitlines()
    for soname, component in dynamic.items():
        source_package = component["sourceInfo"].split()[3]
        check(f"{source_package} {component['versionInfo']}" in installed,
              f"{soname}: {source_package} {component['versionInfo']} is not installed")

    # The source: every file the bill lists, with the checksum the file has, and every file of the
    # program's own code among them.
    files = {f["fileName"][2:] if f["fileName"].startswith("./") else f["fileName"]: f for f in sbom["files"]}
    for name, entry in files.items():
        with open(os.path.join(source_dir, name), "rb") as f:
            check(entry["checksums"][0]["checksumValue"] == hashlib.sha1(f.read()).hexdigest(), f"{name}: checksum")
    tracked = run("git", "-C", source_dir, "ls-files", "app", "engine", "ui", "resources", "CMakeLists.txt").split()
    check(set(tracked) <= set(files), f"files missing from the bill: {sorted(set(tracked) - set(files))[:5]}")
    check(files.get("resources/Lato-Regular.ttf", {}).get("licenseInfoInFiles") == ["OFL-1.1"], "Lato's file licence")
    check(files.get("engine/UpdateCore.cpp", {}).get("licenseInfoInFiles") == ["GPL-3.0-only"], "the code's licence")


def main():
    version = re.search(r"CMAKE_PROJECT_VERSION:STATIC=(.*)", open(os.path.join(build_dir, "CMakeCache.txt")).read()).group(1)
    epoch = int(run(os.path.join(source_dir, "tools", "source-date-epoch.sh")))
    with tempfile.TemporaryDirectory() as work:
        first, second = os.path.join(work, "first"), os.path.join(work, "second")
        names = release(first)
        check(names == sorted([f"Tarrowind-{version}-windows-x64.zip", f"tarrowind_{version}_amd64.deb",
                               f"Tarrowind-{version}-source.tar.gz", f"Tarrowind-{version}.spdx.json", "SHA256SUMS"]),
              f"the release holds {names}")
        sums = dict(reversed(l.split("  ", 1)) for l in open(os.path.join(first, "SHA256SUMS")).read().splitlines())
        check(sorted(sums) == sorted(set(names) - {"SHA256SUMS"}), f"SHA256SUMS lists {sorted(sums)}")
        for name, digest in sums.items():
            check(sha256(os.path.join(first, name)) == digest, f"SHA256SUMS is wrong for {name}")

        check_lintian(os.path.join(first, f"tarrowind_{version}_amd64.deb"))
        with open(os.path.join(first, f"Tarrowind-{version}.spdx.json")) as f:
            sbom = json.load(f)
        check_sbom(sbom, first, version)
        check_zip(os.path.join(first, f"Tarrowind-{version}-windows-x64.zip"), version, epoch, sbom)

        # Packaged again later (the zip keeps times to 2 s), in another time zone, language and
        # umask: the same bytes.
        time.sleep(2.5)
        release(second, umask=0o077, TZ="Pacific/Auckland", LC_ALL="C", LANG="fr_FR.UTF-8")
        for name in names:
            check(sha256(os.path.join(first, name)) == sha256(os.path.join(second, name)),
                  f"{name} differs when packaged again")

    print(f"release: {'0 failed' if not failures else f'{len(failures)} failed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
