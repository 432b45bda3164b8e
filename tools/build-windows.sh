#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/Tarrowind.exe, with Debian's mingw-w64.
#
# The libraries it needs beyond the mingw-w64 runtime and zlib (libpng and libjpeg for
# JUCE's image code, hidapi's Windows backend) are built from Debian's source packages,
# fetched from the Debian mirror this machine already installs from, into
# build-windows/deps. Everything is linked statically: the executable needs no DLL
# besides those of Windows itself.
#
#   tools/build-windows.sh              install the packages, then build
#   tools/build-windows.sh --no-setup   build only (tools/setup.sh has just run)
#   tools/build-windows.sh --program-only   Tarrowind.exe alone, not the test programs
#                                           (tools/release.sh); combines with --no-setup
#
# Beside it, for the tests under wine, Tarrowind_simunit.exe: the same program with the
# simulated unit linked in place of hidapi (and Tarrowind_simunit_several_reports.exe, which
# holds a compiled image whose frames need several output reports as the 4.1 image),
# claim_squatter.exe, which makes an object under the name of the program's claim on a unit
# first, and in build-windows/virtualhid the virtual unit that the release program updates
# under wine (tests/windows/virtualhid).
#
# Given a code-signing certificate, it signs Tarrowind.exe with Authenticode (see
# tools/windows/sign.sh): TARROWIND_SIGN_PFX names the PKCS#12 file, TARROWIND_SIGN_PASSWORD
# is its password, TARROWIND_SIGN_TIMESTAMP_URL an optional RFC 3161 timestamp server.
# Without a certificate the program is left unsigned.
#
# For the benchmark's build without one of our hidapi patches (bench/wine.sh):
# TARROWIND_WINDOWS_BUILD_DIR builds elsewhere than build-windows/, and
# TARROWIND_HIDAPI_LEAVE_OUT names patches of the series to leave out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TARROWIND_WINDOWS_BUILD_DIR:-$root/build-windows}"
deps="$out/deps"
prefix="$deps/prefix"
toolchain="$root/cmake/toolchain-mingw-w64.cmake"
jobs=2

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi

setup=yes
targets=(Tarrowind Tarrowind_simunit Tarrowind_simunit_several_reports claim_squatter tarrowind_virtual_unit)
for option in "$@"; do
    case "$option" in
        --no-setup) setup=no ;;
        --program-only) targets=(Tarrowind) ;;
        *) echo "usage: $0 [--no-setup] [--program-only]" >&2; exit 2 ;;
    esac
done
if [ "$setup" = yes ]; then
    "$root/tools/setup.sh"
fi

# apt-get source needs a deb-src entry; it names the same mirror as the machine's own
# binary entries, read from its apt sources now rather than written down here.
source_list=/etc/apt/sources.list.d/tarrowind-deb-src.sources
source_entry="$(/usr/bin/python3 "$root/tools/windows/debian_source_entry.py")"
if [ ! -f "$source_list" ] || [ "$(cat "$source_list")" != "$source_entry" ]; then
    printf '%s\n' "$source_entry" | $sudo tee "$source_list" > /dev/null
    $sudo apt-get update
fi

cross_cmake()
{
    local source="$1" build="$2"
    shift 2
    cmake -S "$source" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DTARROWIND_WINDOWS_DEPS="$prefix" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        "$@"
}

# Builds and installs one source package's library once; the stamp names the exact
# Debian version and the patches applied, so a newer source package or a changed patch
# is rebuilt. extra_headers are installed beside the library's own, as Debian's -dev
# package does.
#
# Our own patches to a package live in tools/windows/patches/PACKAGE, as Debian carries
# its own: a series file naming them in order, each with a DEP-3 header. One that does
# not apply exactly stops the build.
build_dependency()
{
    local package="$1" extra_headers="$2"
    shift 2
    local version
    version="$(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -V | tail -n 1)"
    local patches="$root/tools/windows/patches/$package"
    local patch_names=()
    if [ -f "$patches/series" ]; then
        mapfile -t patch_names < <(grep -v '^[[:space:]]*\(#\|$\)' "$patches/series")
    fi
    if [ "$package" = hidapi ] && [ -n "${TARROWIND_HIDAPI_LEAVE_OUT:-}" ]; then
        mapfile -t patch_names < <(printf '%s\n' "${patch_names[@]}" | grep -vxF -f <(tr ' ' '\n' <<< "$TARROWIND_HIDAPI_LEAVE_OUT"))
    fi
    # A library dated by its source package's changelog, as Debian's own build dates it: libjpeg-turbo
    # writes its build date into the library, which must not change with the day it is built.
    local build_id="$version dated-by-changelog"
    for name in "${patch_names[@]}"; do
        build_id+=" $name:$(sha256sum < "$patches/$name" | cut -d' ' -f1)"
    done
    local stamp="$deps/$package.built"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$build_id" ]; then
        return
    fi

    rm -f "$stamp"
    rm -rf "$deps/src/$package" "$deps/build/$package"
    mkdir -p "$deps/src/$package"
    # apt's download sandbox user must be able to write into the folder.
    chmod 777 "$deps/src/$package"
    (cd "$deps/src/$package" && apt-get source "$package=$version")
    local source
    source="$(find "$deps/src/$package" -mindepth 1 -maxdepth 1 -type d | head -n 1)"

    for name in "${patch_names[@]}"; do
        echo "Applying $package/$name"
        if ! patch -d "$source" -p1 --forward --batch --fuzz=0 < "$patches/$name"; then
            echo "error: $patches/$name does not apply to $package $version" >&2
            exit 1
        fi
    done
    # The tests read the source that was built, patches and all.
    echo "$source" > "$deps/$package.source"

    local SOURCE_DATE_EPOCH
    SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)"
    export SOURCE_DATE_EPOCH
    cross_cmake "$source" "$deps/build/$package" "$@"
    cmake --build "$deps/build/$package" -j "$jobs"
    cmake --install "$deps/build/$package"
    for header in $extra_headers; do
        cp "$source/$header" "$prefix/include/"
    done
    echo "$build_id" > "$stamp"
}

mkdir -p "$deps"
build_dependency libpng1.6 "" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
# JUCE's JPEG code includes the library's internal header too.
build_dependency libjpeg-turbo jpegint.h \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF -DWITH_JAVA=OFF
# hidapi carries upstream's later fixes to the Windows calls the program makes (see
# tools/windows/patches/hidapi).
build_dependency hidapi "" \
    -DBUILD_SHARED_LIBS=OFF -DHIDAPI_BUILD_HIDTEST=OFF
# hidapi's header marks its functions dllexport, for its DLL; linked in statically they
# would become exports of the program, so the archive's export directives go.
if x86_64-w64-mingw32-objdump -h "$prefix/lib/libhidapi.a" | grep '\.drectve' > /dev/null; then
    x86_64-w64-mingw32-objcopy --remove-section=.drectve "$prefix/lib/libhidapi.a"
fi

# The program itself, from the same sources and JUCE modules as the Linux build; the
# tests run on Linux.
juce_config="$(dpkg -L juce-modules-source | grep '/JUCEConfig\.cmake$')"
cross_cmake "$root" "$out" \
    -DJUCE_DIR="$(dirname "$juce_config")" \
    -DTARROWIND_BUILD_TESTS=OFF \
    -DTARROWIND_WARNINGS_AS_ERRORS="${TARROWIND_WARNINGS_AS_ERRORS:-OFF}"
cmake --build "$out" -j "$jobs" --target "${targets[@]}"
if [ -n "${TARROWIND_SIGN_PFX:-}" ]; then
    "$root/tools/windows/sign.sh" "$out/Tarrowind.exe"
fi
echo "Built $out/Tarrowind.exe"
