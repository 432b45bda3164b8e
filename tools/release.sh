#!/usr/bin/env bash
# Makes the release into dist/:
#   Tarrowind-<version>-windows-x64.zip   the Windows program, a README for its users, the
#                                         licences and the third-party notices
#   tarrowind_<version>_amd64.deb         the Linux package
#   Tarrowind-<version>-source.tar.gz     the source of the commit it was built from
#   Tarrowind-<version>.spdx.json         the bill of materials (SPDX 2.3): the source's files and,
#                                         for each program, the components built into it
#   SHA256SUMS                            the checksums of the four
#
#   tools/release.sh                        install the packages, build both programs, package
#   tools/release.sh --no-setup             the same without installing the packages
#   tools/release.sh --package-only         package what build/ and build-windows/ already hold
#   tools/release.sh --check-reproducible   build the release twice from a clean copy of the
#                                           commit, in two folders at two times, with reprotest's
#                                           variations, and compare the two (see the README)
#
# The programs are built as of the commit's time (SOURCE_DATE_EPOCH), so the same commit gives
# the same bytes. Given a code-signing certificate (TARROWIND_SIGN_PFX and the other variables of
# tools/windows/sign.sh), the Windows program in the zip is signed. TARROWIND_DIST writes
# elsewhere than dist/; with --package-only, TARROWIND_LINUX_BUILD_DIR and
# TARROWIND_WINDOWS_BUILD_DIR name other builds than build/ and build-windows/ (the tests').
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dist="${TARROWIND_DIST:-$root/dist}"
linux_build="${TARROWIND_LINUX_BUILD_DIR:-$root/build}"
windows_build="${TARROWIND_WINDOWS_BUILD_DIR:-$root/build-windows}"
python=/usr/bin/python3

setup=yes
build=yes
for option in "$@"; do
    case "$option" in
        --no-setup) setup=no ;;
        --package-only) setup=no; build=no ;;
        --check-reproducible) exec "$root/tools/release/check-reproducible.sh" ;;
        *) echo "usage: $0 [--no-setup | --package-only | --check-reproducible]" >&2; exit 2 ;;
    esac
done

started=$SECONDS
if [ "$setup" = yes ]; then
    "$root/tools/setup.sh"
fi

SOURCE_DATE_EPOCH="$("$root/tools/source-date-epoch.sh")"
# Neither the builder's time zone, language nor umask reaches the release.
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
unset LANGUAGE
umask 022

if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "warning: the work tree has changes that are not committed; the source archive is the commit's" >&2
fi

if [ "$build" = yes ]; then
    # Only the program: the release needs none of the tests. Options already in the build's
    # cache (the test command's) stay as they are.
    cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build "$linux_build" -j "$(nproc)" --target Tarrowind
    TARROWIND_WINDOWS_BUILD_DIR="$windows_build" "$root/tools/build-windows.sh" --no-setup --program-only
fi

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux_build/CMakeCache.txt")"
exe="$windows_build/Tarrowind.exe"
for needed in "$linux_build/app/Tarrowind" "$exe"; do
    if [ ! -f "$needed" ]; then
        echo "error: $needed is missing; build it first (or run without --package-only)" >&2
        exit 1
    fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rm -rf "$dist"
mkdir -p "$dist"

# The Linux package; CPack writes its archives with the times of SOURCE_DATE_EPOCH.
cpack -G DEB --config "$linux_build/CPackConfig.cmake" -B "$work/deb" > "$work/cpack.log" \
    || { cat "$work/cpack.log" >&2; exit 1; }
cp "$work/deb/tarrowind_${version}_amd64.deb" "$dist/"

git -C "$root" archive --format=tar.gz --prefix="Tarrowind-$version/" \
    -o "$dist/Tarrowind-$version-source.tar.gz" HEAD

# The source's files and their licences, as reuse reads them (.reuse/dep5).
reuse --root "$root" spdx -o "$work/source.spdx" > /dev/null

"$python" "$root/tools/release/make_release.py" \
    --root "$root" --build "$linux_build" --windows-build "$windows_build" \
    --version "$version" --source-spdx "$work/source.spdx" --dist "$dist"

(cd "$dist" && sha256sum -- * > "$work/SHA256SUMS" && mv "$work/SHA256SUMS" SHA256SUMS)
echo "Release $version in $dist ($((SECONDS - started)) s):"
(cd "$dist" && cat SHA256SUMS)
