#!/usr/bin/env bash
# tools/release.sh --check-reproducible: builds the release of the checked-out commit twice with
# Debian's reprotest, from a clean clone, without the compiler cache, and compares the two with
# diffoscope. The second build runs in another folder, later (faketime, a year and more ahead),
# with another kernel version reported, address-space randomisation off, another CPU count, other
# environment variables, PATH, HOME, locale, time zone and umask.
#
# The time varies for all but unpacking the Windows libraries' source packages (below).
# Left out: user_group (it needs a second user account set up for it), fileordering (it needs
# disorderfs, a FUSE file system, which a container seldom allows) and domain_host (it needs
# user namespaces); none of the three reaches the build's inputs.
#
# TARROWIND_REPROTEST_OPTIONS adds options of reprotest's own (e.g. --min-cpus=2: both builds on
# two cores, which leaves the CPU count unvaried but makes the first build twice as fast).
#
# Both builds' artefacts, and diffoscope's report of any difference, stay in build-reproducible/.
# Each build is the release from nothing, about 9 minutes on a shared two-core machine; the check
# took 19 minutes there.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
store="$root/build-reproducible"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
# Large, and needed for this check only: not in tools/packages.txt.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends reprotest faketime diffoscope-minimal > /dev/null
"$root/tools/setup.sh"

commit="$(git -C "$root" rev-parse HEAD)"
epoch="$(git -C "$root" log -1 --format=%ct "$commit")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-local "$root" "$work/tarrowind"
git -C "$work/tarrowind" checkout --quiet --detach "$commit"

# dpkg-source fails to set its files' times under faketime ("Invalid argument"): the source
# packages of the Windows libraries are unpacked at the real time; their files' times reach no
# output.
mkdir -p "$work/unfaked"
printf '#!/bin/sh\nexec env -u LD_PRELOAD -u FAKETIME /usr/bin/dpkg-source "$@"\n' > "$work/unfaked/dpkg-source"
chmod +x "$work/unfaked/dpkg-source"

rm -rf "$store"
started=$SECONDS
# The release and the programs as the builds leave them (the .deb holds the Linux program stripped).
build_command="export PATH=$work/unfaked:\$PATH SOURCE_DATE_EPOCH=$epoch CCACHE_DISABLE=1 && tools/release.sh --no-setup"
build_command+=" && mkdir -p programs && cp build/app/Tarrowind build-windows/Tarrowind.exe programs/"
status=0
# shellcheck disable=SC2086
(cd "$work" && reprotest --verbosity 1 --store-dir "$store" ${TARROWIND_REPROTEST_OPTIONS:-} \
    --variations '+all,-user_group,-fileordering,-domain_host' \
    -c "$build_command" tarrowind 'dist/* programs/*') || status=$?

echo "Two builds of $commit in $((SECONDS - started)) s:"
for build in "$store"/control "$store"/experiment-1; do
    [ -d "$build" ] && (cd "$build" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sed "s|^|$(basename "$build"): |")
done
if [ "$status" -eq 0 ]; then
    echo "Reproducible: both builds are bit-identical."
else
    echo "NOT reproducible (or a build failed): see the diffoscope report in $store" >&2
fi
exit "$status"
