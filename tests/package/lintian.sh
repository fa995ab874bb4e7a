#!/usr/bin/env bash
# Debian's package checker on the package make-package.sh made: no error and no
# warning. The tags it prints are shown whether it passes or not.
# Usage: lintian.sh OUT VERSION
set -euo pipefail
out=$1 version=$2
command -v lintian >/dev/null || { echo "lintian is missing (scripts/setup installs it)"; exit 1; }
deb="$out/sferavox-hd_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "FAIL: no $deb"; exit 1; }
status=0
lintian --fail-on error,warning --display-info --show-overrides "$deb" || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: lintian found errors or warnings in $deb"
    exit 1
fi
echo "lintian: no errors or warnings in $deb"
