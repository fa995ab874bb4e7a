#!/usr/bin/env bash
# The Standalone app on JACK. Starts a dummy JACK server of its own (66 capture and
# 2 playback ports, 48 kHz, 512-frame periods) under a name nobody else uses, and a
# virtual display of its own; runs the app with a fresh home folder whose settings
# file chooses the JACK device; checks that the app registered 66 input (the
# seventh-order field and the head-locked pair) and 2 output ports; plays a noise burst into its W input and records its outputs
# (sferavox-jack-probe, which checks level, timing and finiteness); quits the app
# and checks that it stored the JACK device itself; starts it again on what it
# stored and checks its ports once more.
#
# usage: standalone-jack.sh <Standalone binary> <probe binary> <latency in samples>
#
# Every process it starts ends with it: on success, failure, an interrupt, and its
# own deadline. Should the script itself be killed, the kernel ends them (setpriv
# --pdeathsig): the app by an interrupt, the display by SIGTERM, the server by
# SIGKILL (a server whose client died can hang on SIGTERM; the next server to
# start reclaims its shared memory).
set -u
app="$1"
probe="$2"
latency="${3:-512}"
client="Sferavox HD"

for tool in jackd jack_lsp Xvfb setpriv; do
    command -v "$tool" > /dev/null || { echo "$tool is missing (scripts/setup installs it)"; exit 1; }
done

# What a run that was killed outright left behind (its process id is in the names):
# the scratch folder, and its server's sockets and semaphores.
for left in "${TMPDIR:-/tmp}"/sferavox-jack.*.* /dev/shm/jack_sferavox-test-*_0_0; do
    [ -e "$left" ] || continue
    pid="${left##*/sferavox-jack.}"
    pid="${pid##*/jack_sferavox-test-}"
    pid="${pid%%[.-]*}"
    case "$pid" in '' | *[!0-9]*) continue ;; esac
    kill -0 "$((10#$pid))" 2>/dev/null && continue
    case "$left" in
        /dev/shm/*)
            name="${left#/dev/shm/jack_}"
            name="${name%_0_0}"
            rm -rf /dev/shm/jack_"$name"_* /dev/shm/jack_sem.*_"$name"_*
            ;;
        *) rm -rf "$left" ;;
    esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/sferavox-jack.$$.XXXXXX")"
# Server names of a fixed 27 characters: with some lengths (24, 40: 8 more than a
# multiple of 16) every JACK client of jackd 1.9.21 aborts in malloc while it
# connects, so a name made of numbers of any width failed now and then.
server_name()
{
    printf 'sferavox-test-%07d-%05d' "$$" "$RANDOM"
}
server="$(server_name)"
jackd_pid=""
app_pid=""
xvfb_pid=""
watchdog_pid=""

# True once the process has ended, waiting up to $2 tenths of a second.
ended_within()
{
    local pid="$1" tenths="$2"
    for _ in $(seq 1 "$tenths"); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$pid" 2>/dev/null
}

# Ends a process: the given signal (default SIGTERM) and up to 10 s, then SIGTERM
# and up to 5 s, then SIGKILL.
stop()
{
    local pid="$1" signal="${2:-TERM}"
    [ -n "$pid" ] || return 0
    kill -"$signal" "$pid" 2>/dev/null
    if ! ended_within "$pid" 100; then
        if [ "$signal" = TERM ] || { kill -TERM "$pid" 2>/dev/null; ! ended_within "$pid" 50; }; then
            echo "process $pid did not end on SIG$signal or SIGTERM: killed"
            kill -KILL "$pid" 2>/dev/null
        fi
    fi
    wait "$pid" 2>/dev/null
    return 0
}

cleanup()
{
    local status=$?
    trap - EXIT INT TERM HUP
    # The app first and by its own quit (an interrupt): it closes its JACK client,
    # without which the server can hang on its way out (jackd 1.9.21).
    stop "$app_pid" INT
    stop "$jackd_pid"
    stop "$xvfb_pid"
    # A server that had to be killed leaves its sockets and semaphores behind.
    rm -rf /dev/shm/jack_"$server"_* /dev/shm/jack_sem.*_"$server"_* /dev/shm/jack_db-*/jack_"$server"_* 2>/dev/null
    if [ -n "$watchdog_pid" ]; then
        kill "$watchdog_pid" 2>/dev/null
        wait "$watchdog_pid" 2>/dev/null
    fi
    if [ "$status" -ne 0 ]; then
        for log in "$work"/*.log; do
            [ -f "$log" ] || continue
            echo "--- $(basename "$log") (last lines)"
            tail -n 30 "$log"
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 1' INT TERM HUP

# The script's own deadline, well inside the test's timeout.
(
    for _ in $(seq 1 1800); do
        sleep 0.1
        kill -0 $$ 2>/dev/null || exit 0
    done
    echo "the test ran out of time"
    kill -TERM $$ 2>/dev/null
) &
watchdog_pid=$!

# jack_lsp on our server; a server that hangs cannot hold the script. It runs in
# a subshell of its own, so that a jack_lsp ended by a signal is not reported on
# every poll; the failures are counted and the last one kept for the report
# (in files: lsp often runs in a pipeline's subshell).
lsp()
{
    local status
    # (The exit keeps the subshell from becoming jack_lsp itself.)
    ( timeout -k 2 10 jack_lsp -s "$server" "$@" 2>"$work/lsp.err"; exit $? ) 2>/dev/null
    status=$?
    if [ "$status" -ne 0 ]; then
        echo "$status" >> "$work/lsp-failures"
        { echo "jack_lsp $* ended with status $status:"; tail -n 5 "$work/lsp.err"; } > "$work/lsp-last-failure.txt"
    fi
    return "$status"
}

# What tells a broken machine from a broken app: how often jack_lsp failed and
# how, and the shared memory the server needs.
report_environment()
{
    echo "jack_lsp failed $(cat "$work/lsp-failures" 2>/dev/null | wc -l) times"
    [ -f "$work/lsp-last-failure.txt" ] && cat "$work/lsp-last-failure.txt"
    df -h /dev/shm 2>/dev/null | tail -n 1 | awk '{ print "/dev/shm: " $4 " free of " $2 }'
}

fail()
{
    echo "FAIL: $*"
    report_environment
    exit 1
}

# The machine cannot run a JACK server at all: nothing of the app was tried.
skip()
{
    echo "SKIPPED: $*"
    report_environment
    exit 77
}

# Clients find this server and no other; none starts a server of its own.
export JACK_DEFAULT_SERVER="$server"
export JACK_NO_START_SERVER=1
export JACK_NO_AUDIO_RESERVATION=1
unset JACK_PROMISCUOUS_SERVER
# The app keeps its settings in ~/.config/<name>.settings.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME/.config"
settings="$HOME/.config/$client.settings"

# Synchronous mode: the server waits for every client in each period (up to the
# timeout), so a slow machine delays periods instead of losing them. 160 ports are
# plenty (the system's 68, the app's 68 and the probe's 3) and keep the server's
# shared memory small, which a small /dev/shm needs.
# On a loaded machine a server can fail to come up; a second one, under a new
# name, gets another chance before the test gives up.
start_server()
{
    setpriv --pdeathsig KILL jackd --no-realtime --sync --timeout 5000 --port-max 160 --name "$server" \
        -d dummy --rate 48000 --period 512 --capture 66 --playback 2 >> "$work/jackd.log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 1 300); do
        lsp | grep -q '^system:capture_66$' && return 0
        kill -0 "$jackd_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
if ! start_server; then
    echo "the first JACK server did not start; trying another"
    stop "$jackd_pid"
    rm -rf /dev/shm/jack_"$server"_* /dev/shm/jack_sem.*_"$server"_* 2>/dev/null
    server="$(server_name)"
    export JACK_DEFAULT_SERVER="$server"
    start_server || skip "no JACK server answers on this machine: $(tail -n 3 "$work/jackd.log" | tr '\n' ' ')"
fi

# A display of its own, without GLX: the window runs without the head view's
# OpenGL, which keeps the two cores for the audio.
setpriv --pdeathsig TERM Xvfb -displayfd 3 -extension GLX -screen 0 1280x1024x24 -nolisten tcp \
    3>"$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$work/display" ] || fail "the virtual display did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
unset XAUTHORITY

# The audio device as the app's device manager stores it, input not muted.
cat > "$settings" << 'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000.0" audioDeviceInChans="111111111111111111" audioDeviceOutChans="11"/>
  </VALUE>
  <VALUE name="shouldMuteInput" val="0"/>
</PROPERTIES>
EOF
cp "$settings" "$work/prepared.settings"

# Counts the app's ports by direction: "<inputs> <outputs>".
count_ports()
{
    lsp -p | awk -v prefix="$client:" '
        index($0, prefix) == 1 { port = $0; next }
        port != "" && /properties:/ {
            if ($0 ~ /input/) ins++
            if ($0 ~ /output/) outs++
            port = ""
        }
        END { printf "%d %d\n", ins, outs }'
}

# Starts the app and waits (up to 60 s) for its 66 inputs and 2 outputs.
start_app()
{
    local run="$1"
    setpriv --pdeathsig INT "$app" > "$work/app-$run.log" 2>&1 &
    app_pid=$!
    local ports=""
    for _ in $(seq 1 300); do
        ports="$(count_ports)"
        [ "$ports" = "66 2" ] && break
        kill -0 "$app_pid" 2>/dev/null || fail "the app ended on start ($run)"
        sleep 0.2
    done
    [ "$ports" = "66 2" ] || fail "the app's JACK ports ($run): $ports inputs and outputs, not 66 2: $(lsp | tr '\n' ' ')"
    for k in $(seq 1 66); do
        lsp | grep -qx "$client:in_$k" || fail "no port $client:in_$k"
    done
    for k in 1 2; do
        lsp | grep -qx "$client:out_$k" || fail "no port $client:out_$k"
    done
    echo "$run: the app registered 66 JACK inputs and 2 outputs"
}

# Quits the app as a user's interrupt does; it must end by itself within 20 s.
quit_app()
{
    local run="$1"
    kill -INT "$app_pid" 2>/dev/null
    for _ in $(seq 1 200); do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$app_pid" 2>/dev/null; then
        fail "the app did not quit ($run)"
    fi
    wait "$app_pid"
    local status=$?
    app_pid=""
    [ "$status" -eq 0 ] || fail "the app quit with status $status ($run)"
}

start_app first
timeout -k 5 60 "$probe" "$client" "$latency" > "$work/probe.log" 2>&1
probe_status=$?
cat "$work/probe.log"
[ "$probe_status" -eq 0 ] || fail "the sound through the app (probe status $probe_status)"
quit_app first

# The app wrote the device it ran on into its settings itself.
cmp -s "$settings" "$work/prepared.settings" && fail "the app did not save its settings"
grep -q 'deviceType="JACK"' "$settings" || fail "the saved settings do not choose JACK: $(cat "$settings")"
grep -q 'audioInputDeviceName="system"' "$settings" || fail "the saved settings lost the input device: $(cat "$settings")"
echo "the app stored the JACK device in its settings"

start_app second
quit_app second

echo "JACK: 66 in, 2 out, sound through, device choice kept"
exit 0
