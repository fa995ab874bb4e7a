#!/usr/bin/env bash
# Makes the Debian package from an already built tree (no build of its own) into
# OUT and unpacks it into OUT/root for the tests that look inside.
# Usage: make-package.sh CPACK BUILD_DIR OUT
set -euo pipefail
cpack=$1 build=$2 out=$3

rm -rf "$out"
mkdir -p "$out"
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "expected one package in $out, found: ${debs[*]}"
    exit 1
fi
dpkg -x "${debs[0]}" "$out/root"
echo "${debs[0]}"
