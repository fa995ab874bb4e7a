#!/usr/bin/env bash
# Runs a command on a virtual display of its own that lacks the GLX extension
# (where an attached GL context ends the process on its render thread) and exits
# with the command's status.
set -u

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

"$@"
