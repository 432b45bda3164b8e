#!/usr/bin/env bash
# Installs the Debian packages in tools/packages.txt.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi

mapfile -t packages < <(grep -v -E '^\s*(#|$)' "$here/packages.txt")

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${packages[@]}"
