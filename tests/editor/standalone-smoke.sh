#!/usr/bin/env bash
# Starts the Standalone app on the current display, checks that its window is up
# and that it quits cleanly on an interrupt (the framework ends its message loop).
# With "without-gl" as the second argument the display has no OpenGL: the window
# must then run without the head view's GL child.
set -u
app="$1"
gl="${2:-with-gl}"
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }

"$app" > /tmp/sferavox-standalone.$$.log 2>&1 &
pid=$!

shown=0
for _ in $(seq 1 100); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Sferavox HD"'; then
        shown=1
        break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done

if [ "$shown" -ne 1 ]; then
    echo "the window did not appear"
    cat /tmp/sferavox-standalone.$$.log
    kill -9 "$pid" 2>/dev/null
    exit 1
fi

# The plug-in's own window carries the head view's 250 x 250 GL child, where the
# display can run it. A loaded machine may take a few seconds to lay it out, so
# its arrival is awaited; its absence is judged after the same second as before.
gl_child() {
    xwininfo -root -tree 2>/dev/null | grep -A3 '"Sferavox HD"' | grep -q ' 250x250+'
}
sleep 1 # let it paint and run its timers for a while
has_gl_child=0
if [ "$gl" != without-gl ]; then
    for _ in $(seq 1 100); do
        gl_child && { has_gl_child=1; break; }
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
elif gl_child; then
    has_gl_child=1
fi

if ! kill -0 "$pid" 2>/dev/null; then
    echo "the app ended while its window was open"
    cat /tmp/sferavox-standalone.$$.log
    exit 1
fi
if [ "$gl" = without-gl ] && [ "$has_gl_child" -eq 1 ]; then
    echo "the head view attached an OpenGL context on a display without GLX"
    xwininfo -root -tree
    kill -9 "$pid"
    exit 1
fi
if [ "$gl" != without-gl ] && [ "$has_gl_child" -ne 1 ]; then
    echo "the window is not the plug-in's editor"
    xwininfo -root -tree
    kill -9 "$pid"
    exit 1
fi
kill -INT "$pid"
for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "the app did not quit"
    kill -9 "$pid"
    exit 1
fi
wait "$pid"
status=$?
rm -f /tmp/sferavox-standalone.$$.log
echo "window shown, quit with status $status"
exit "$status"
