#!/usr/bin/env bash
# The programs unpacked from the package: every binary's libraries resolve; both
# programs print the project's version (the Standalone without any display); and
# the packaged renderer renders a scene with filters from a SOFA file, reading it
# with the reader helper installed in /usr/lib/sferavox-hd, to the same length as
# the built one.
# Usage: run-programs.sh OUT SOFA_DIR BUILT_RENDERER VERSION
set -euo pipefail
out=$1 sofa_dir=$2 built_renderer=$3 version=$4
root="$out/root"
bin="$root/usr/bin"
scratch="$out/programs"
rm -rf "$scratch"
mkdir -p "$scratch"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
        missing=$(ldd "$file" | grep 'not found' || true)
        [ -z "$missing" ] || fail "${file#"$root"}: $missing"
    fi
done < <(find "$root" -type f -print0)

# Nothing but the two programs is on PATH.
on_path=$(cd "$bin" && ls)
[ "$on_path" = "sferavox-hd
sferavox-render" ] || fail "/usr/bin holds: $on_path"

# --version: "NAME VERSION" on standard output, nothing on standard error, exit 0,
# also with other arguments after it; the Standalone with no display to open.
for program in sferavox-render sferavox-hd; do
    for args in "--version" "--version --no-such-option"; do
        # shellcheck disable=SC2086 # the arguments are split on purpose
        if env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$bin/$program" $args \
            >"$scratch/version.out" 2>"$scratch/version.err"; then
            [ "$(cat "$scratch/version.out")" = "$program $version" ] \
                || fail "$program $args printed: $(cat "$scratch/version.out")"
            [ ! -s "$scratch/version.err" ] || fail "$program $args wrote to standard error: $(cat "$scratch/version.err")"
        else
            fail "$program $args exited with $?"
        fi
    done
done
# An option it does not know stops the Standalone with status 2 and a hint,
# before any window.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$bin/sferavox-hd" --no-such-option >/dev/null 2>"$scratch/unknown.err" || status=$?
[ "$status" -eq 2 ] || fail "sferavox-hd --no-such-option exited with $status"
grep -q -F -- "--no-such-option" "$scratch/unknown.err" || fail "sferavox-hd did not name the unknown option"

"$bin/sferavox-render" --help >"$scratch/help.txt" || fail "sferavox-render --help failed"
grep -q -- '--sofa FILE' "$scratch/help.txt" || fail "sferavox-render --help printed no usage"

sofa="$sofa_dir/MIT_KEMAR_normal_pinna.sofa"
if strace -f -e trace=execve -s 4096 -o "$scratch/exec.log" \
    "$bin/sferavox-render" -q --sofa "$sofa" -o "$scratch/packaged.wav"; then
    reader="$root/usr/lib/sferavox-hd/sferavox-sofa-reader"
    grep -q -F "execve(\"$reader\"" "$scratch/exec.log" \
        || fail "the packaged renderer did not start $reader: $(grep execve "$scratch/exec.log")"
    "$built_renderer" -q --sofa "$sofa" -o "$scratch/built.wav"
    [ "$(stat -c %s "$scratch/packaged.wav")" -eq "$(stat -c %s "$scratch/built.wav")" ] \
        || fail "packaged and built renderer wrote different lengths"
    [ "$(stat -c %s "$scratch/packaged.wav")" -gt 1000000 ] || fail "the packaged renderer wrote a short file"
else
    fail "the packaged sferavox-render failed"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "unpacked programs run; their libraries resolve"
