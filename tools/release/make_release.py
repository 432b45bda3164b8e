"""Writes the Windows zip and the bill of materials of a release (tools/release.sh calls it, after
the .deb and the source archive are in the release folder).

Both are the same whenever they are made from the same builds: the zip's entries go in a fixed
order with the time of SOURCE_DATE_EPOCH, and the bill's creation time is that time too."""

import argparse
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import components as found  # noqa: E402

EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def windows_text(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def component_line(c):
    origin = f"Debian source package {c['package']} {c['version']}" if c["package"] else f"version {c['version']}"
    return f"- {c['name']}: {origin}, {c['license']}" + (f"\n  ({c['comment']})" if c.get("comment") else "")


def notices(version, components):
    parts = [
        f"Third-party software in Tarrowind {version} for Windows",
        "",
        "Tarrowind.exe is linked statically: it carries the following software, built from the",
        "Debian source packages named (`apt-get source PACKAGE=VERSION` fetches each one), the",
        "Lato font and the runtime of the compiler. Their copyright notices and licences follow.",
        "",
        *[component_line(c) for c in components],
        "",
        "This software is based in part on the work of the Independent JPEG Group.",
        "",
        f"Tarrowind is under the GNU General Public License version 3 (LICENSE.txt). Its source,",
        f"Tarrowind-{version}-source.tar.gz, is published with this program; it holds the patches",
        "applied to hidapi in tools/windows/patches/hidapi. The GPL's complete corresponding source",
        "is that archive with the Debian source packages above.",
    ]
    for c in components:
        for path in c["licence_files"]:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            title = f"{c['name']}: {os.path.basename(path)}"
            parts += ["", "", "=" * 78, title, "=" * 78, "", text.rstrip("\n")]
    return "\n".join(parts) + "\n"


def write_zip(path, entries):
    """entries: (name, bytes) in the order they go in."""
    # The zip format keeps local time to two seconds from 1980 on.
    stamp = time.gmtime(max(EPOCH, 315532800))[:6]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
            archive.writestr(info, data)


def parse_tag_value(text):
    """The files of a tag-value SPDX document (reuse's) and the licences it extracted."""
    files, extracted, current, key = [], [], None, None
    lines = iter(text.splitlines())
    for line in lines:
        if ":" not in line:
            continue
        tag, value = line.split(":", 1)
        value = value.strip()
        if value.startswith("<text>"):
            value = value[len("<text>"):]
            while "</text>" not in value:
                value += "\n" + next(lines)
            value = value[:value.index("</text>")]
        if tag == "FileName":
            current = dict(fileName=value, licenseInfoInFiles=[], checksums=[])
            files.append(current)
            key = "file"
        elif tag == "LicenseID":
            extracted.append(dict(licenseId=value))
            key = "licence"
        elif key == "file" and tag == "SPDXID":
            current["SPDXID"] = value
        elif key == "file" and tag == "FileChecksum":
            algorithm, digest = value.split(":", 1)
            current["checksums"].append(dict(algorithm=algorithm.strip(), checksumValue=digest.strip()))
        elif key == "file" and tag == "LicenseConcluded":
            current["licenseConcluded"] = value
        elif key == "file" and tag == "LicenseInfoInFile":
            current["licenseInfoInFiles"].append(value)
        elif key == "file" and tag == "FileCopyrightText":
            current["copyrightText"] = value
        elif key == "licence" and tag == "ExtractedText":
            extracted[-1]["extractedText"] = value
        elif key == "licence" and tag == "LicenseName":
            extracted[-1]["name"] = value
    return files, extracted


def package(spdx_id, name, version, **fields):
    entry = dict(SPDXID=spdx_id, name=name, versionInfo=version, downloadLocation="NOASSERTION",
                 filesAnalyzed=False, licenseConcluded="NOASSERTION", licenseDeclared="NOASSERTION",
                 copyrightText="NOASSERTION")
    entry.update(fields)
    return entry


def component_package(c, prefix, index):
    spdx_id = f"SPDXRef-{prefix}-{index}"
    fields = dict(licenseDeclared=c["license"], licenseConcluded=c.get("license_concluded", c["license"]))
    if c["package"]:
        fields["supplier"] = "Organization: Debian"
        fields["sourceInfo"] = f"Debian source package {c['package']} version {c['version']}"
        fields["externalRefs"] = [dict(referenceCategory="PACKAGE-MANAGER", referenceType="purl",
                                       referenceLocator=f"pkg:deb/debian/{c['package']}@{c['version']}?arch=source")]
    else:
        fields["supplier"] = c["supplier"]
        with open(c["file"], "rb") as f:
            fields["checksums"] = [dict(algorithm="SHA256", checksumValue=sha256(f.read()))]
    if c.get("comment"):
        fields["comment"] = c["comment"]
    return package(spdx_id, c["name"], c["version"], **fields)


RELATIONSHIP = {"static": "STATIC_LINK", "compiled": "STATIC_LINK", "embedded": "CONTAINS", "dynamic": "DYNAMIC_LINK"}


def deb_program(deb):
    """The program as the .deb installs it (stripped)."""
    tar_bytes = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        return tar.extractfile("./usr/bin/Tarrowind").read()


def main():
    parser = argparse.ArgumentParser()
    for option in ["root", "build", "windows-build", "version", "source-spdx", "dist"]:
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    version, dist = args.version, args.dist

    windows = found.windows_components(args.root, args.windows_build)
    linux = found.linux_components(args.root, args.build)

    # The zip.
    with open(os.path.join(args.windows_build, "Tarrowind.exe"), "rb") as f:
        exe = f.read()
    with open(os.path.join(args.root, "packaging", "windows", "README.txt")) as f:
        readme = f.read().replace("@VERSION@", version)
    with open(os.path.join(args.root, "LICENSE")) as f:
        licence = f.read()
    with open(os.path.join(args.root, "resources", "Lato-OFL.txt")) as f:
        lato = f.read()
    folder = f"Tarrowind-{version}-windows-x64"
    zip_name = folder + ".zip"
    write_zip(os.path.join(dist, zip_name), [
        (f"{folder}/Tarrowind.exe", exe),
        (f"{folder}/README.txt", windows_text(readme)),
        (f"{folder}/LICENSE.txt", windows_text(licence)),
        (f"{folder}/Lato-OFL.txt", windows_text(lato)),
        (f"{folder}/THIRD-PARTY-NOTICES.txt", windows_text(notices(version, windows))),
    ])

    # The bill of materials.
    with open(args.source_spdx) as f:
        files, extracted = parse_tag_value(f.read())
    files.sort(key=lambda entry: entry["fileName"])
    sha1s = sorted(c["checksumValue"] for entry in files for c in entry["checksums"] if c["algorithm"] == "SHA1")
    verification = hashlib.sha1("".join(sha1s).encode()).hexdigest()

    deb_name = f"tarrowind_{version}_amd64.deb"
    source_name = f"Tarrowind-{version}-source.tar.gz"
    artefacts = {}
    for name in [zip_name, deb_name, source_name]:
        with open(os.path.join(dist, name), "rb") as f:
            artefacts[name] = sha256(f.read())
    checksum = lambda digest: [dict(algorithm="SHA256", checksumValue=digest)]  # noqa: E731

    packages = [
        package("SPDXRef-Source", "Tarrowind source", version, packageFileName=source_name,
                checksums=checksum(artefacts[source_name]), filesAnalyzed=True,
                packageVerificationCode=dict(packageVerificationCodeValue=verification),
                licenseConcluded="GPL-3.0-only", licenseDeclared="GPL-3.0-only",
                licenseInfoFromFiles=sorted({l for entry in files for l in entry["licenseInfoInFiles"]}),
                hasFiles=[entry["SPDXID"] for entry in files], primaryPackagePurpose="SOURCE"),
        package("SPDXRef-WindowsZip", "Tarrowind for Windows (zip)", version, packageFileName=zip_name,
                checksums=checksum(artefacts[zip_name]), primaryPackagePurpose="ARCHIVE",
                licenseDeclared="GPL-3.0-only"),
        package("SPDXRef-WindowsProgram", "Tarrowind.exe", version, packageFileName="Tarrowind.exe",
                checksums=checksum(sha256(exe)), primaryPackagePurpose="APPLICATION",
                licenseDeclared="GPL-3.0-only"),
        package("SPDXRef-DebianPackage", "tarrowind", version, packageFileName=deb_name,
                checksums=checksum(artefacts[deb_name]), primaryPackagePurpose="INSTALL",
                licenseDeclared="GPL-3.0-only"),
        package("SPDXRef-LinuxProgram", "Tarrowind (Linux)", version, packageFileName="/usr/bin/Tarrowind",
                checksums=checksum(sha256(deb_program(os.path.join(dist, deb_name)))),
                primaryPackagePurpose="APPLICATION", licenseDeclared="GPL-3.0-only"),
    ]
    relationships = [
        dict(spdxElementId="SPDXRef-DOCUMENT", relationshipType="DESCRIBES", relatedSpdxElement=target)
        for target in ["SPDXRef-Source", "SPDXRef-WindowsZip", "SPDXRef-DebianPackage"]
    ] + [
        dict(spdxElementId="SPDXRef-WindowsZip", relationshipType="CONTAINS", relatedSpdxElement="SPDXRef-WindowsProgram"),
        dict(spdxElementId="SPDXRef-DebianPackage", relationshipType="CONTAINS", relatedSpdxElement="SPDXRef-LinuxProgram"),
        dict(spdxElementId="SPDXRef-WindowsProgram", relationshipType="GENERATED_FROM", relatedSpdxElement="SPDXRef-Source"),
        dict(spdxElementId="SPDXRef-LinuxProgram", relationshipType="GENERATED_FROM", relatedSpdxElement="SPDXRef-Source"),
    ]
    for program, prefix, parts in [("SPDXRef-WindowsProgram", "Windows", windows),
                                   ("SPDXRef-LinuxProgram", "Linux", linux)]:
        for index, c in enumerate(parts, 1):
            entry = component_package(c, prefix, index)
            packages.append(entry)
            relationships.append(dict(spdxElementId=program, relationshipType=RELATIONSHIP[c["how"]],
                                      relatedSpdxElement=entry["SPDXID"]))

    hidapi = next(c for c in windows if c["package"] == "hidapi")
    with open(next(p for p in hidapi["licence_files"] if p.endswith("LICENSE-orig.txt"))) as f:
        extracted.append(dict(licenseId="LicenseRef-HIDAPI", name="HIDAPI original licence", extractedText=f.read()))

    document = dict(
        spdxVersion="SPDX-2.3",
        dataLicense="CC0-1.0",
        SPDXID="SPDXRef-DOCUMENT",
        name=f"Tarrowind-{version}",
        # Unique to this release's bytes, and the same each time they are built.
        documentNamespace=f"https://tarrowind.example/spdx/Tarrowind-{version}-"
                          + sha256("".join(artefacts[n] for n in sorted(artefacts)).encode()),
        creationInfo=dict(created=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(EPOCH)),
                          creators=["Tool: tools/release.sh", "Tool: reuse"]),
        packages=packages,
        files=files,
        hasExtractedLicensingInfos=extracted,
        relationships=relationships,
    )
    with open(os.path.join(dist, f"Tarrowind-{version}.spdx.json"), "w") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
