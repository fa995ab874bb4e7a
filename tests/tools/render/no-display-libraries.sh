#!/usr/bin/env bash
# The renderer needs no display: it links no X11, XCB or OpenGL library, and a
# whole render (the demo scene, a SOFA set designed on the way) loads none either.
# Usage: no-display-libraries.sh RENDERER SOFA_FILE
set -euo pipefail
renderer=$1
sofa=$2
pattern='libX11|libxcb|libGL|libGLX|libEGL|libOpenGL|libXext|libXrandr|libXinerama|libXcursor'

linked=$(ldd "$renderer" | grep -E "$pattern" || true)
if [ -n "$linked" ]; then
    echo "the renderer links display libraries:" >&2
    echo "$linked" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# LD_DEBUG=libs reports every library the loader opens, dlopen included.
env -u DISPLAY -u WAYLAND_DISPLAY LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/loader" \
    "$renderer" -q --sofa "$sofa" -o "$work/out.wav" >/dev/null
test -s "$work/out.wav"
loaded=$(cat "$work"/loader.* | grep -E "calling init: .*($pattern)" || true)
if [ -n "$loaded" ]; then
    echo "the renderer loaded display libraries while it ran:" >&2
    echo "$loaded" >&2
    exit 1
fi
echo "no display library linked or loaded"
