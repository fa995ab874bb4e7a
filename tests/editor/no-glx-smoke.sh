#!/usr/bin/env bash
# On a virtual display of its own without the GLX extension (where an attached GL
# context ends the process on its render thread): the Standalone app opens, stays
# up and quits cleanly, and the window tests that depend on the display's OpenGL
# pass there too.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
app="$1"
tests="$2"

work="$(mktemp -d)"
xvfb=""
cleanup()
{
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -extension GLX -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    echo "the virtual display did not start"
    cat "$work/xvfb.log"
    exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
unset XAUTHORITY

if xdpyinfo | grep -q GLX; then
    echo "the display $DISPLAY has GLX"
    exit 1
fi

"$here/standalone-smoke.sh" "$app" without-gl || exit 1
"$tests" --gtest_brief=1 --gtest_filter='OpenGLProbe.*:EditorWindow.HeadViewOnlyWhereTheDisplayRunsOpenGL' || exit 1
echo "without GLX on $DISPLAY: the app and the window ran on the goniometer"
