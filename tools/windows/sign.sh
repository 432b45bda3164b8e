#!/usr/bin/env bash
# Signs a Windows executable in place with Authenticode (SHA-256), so that Windows names
# its publisher and SmartScreen does not warn about an unknown one.
#
#   TARROWIND_SIGN_PFX=cert.pfx [TARROWIND_SIGN_PASSWORD=...] \
#   [TARROWIND_SIGN_TIMESTAMP_URL=http://...] tools/windows/sign.sh Tarrowind.exe
#
# The PKCS#12 file holds the code-signing certificate (with its chain) and its key. With a
# timestamp URL (RFC 3161) the signature stays valid after the certificate expires.
set -euo pipefail
exe="$1"
pfx="${TARROWIND_SIGN_PFX:?TARROWIND_SIGN_PFX names no certificate}"

signed="$(mktemp "$exe.signed.XXXXXX")"
trap 'rm -f "$signed"' EXIT

args=(sign -pkcs12 "$pfx" -h sha256 -n Tarrowind -in "$exe" -out "$signed")
if [ -n "${TARROWIND_SIGN_TIMESTAMP_URL:-}" ]; then
    args+=(-ts "$TARROWIND_SIGN_TIMESTAMP_URL")
fi

# The password goes through a pipe: a command line is visible to every user of the machine.
rm -f "$signed"
osslsigncode "${args[@]}" -readpass <(printf '%s' "${TARROWIND_SIGN_PASSWORD:-}") > /dev/null
chmod --reference="$exe" "$signed"
mv -f "$signed" "$exe"
echo "Signed $exe"
