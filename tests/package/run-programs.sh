#!/usr/bin/env bash
# The programs unpacked from the package: every binary's libraries resolve, and
# the packaged renderer renders a scene with filters from a SOFA file, reading it
# with the reader helper installed beside it, to the same length as the built one.
# Usage: run-programs.sh OUT SOFA_DIR BUILT_RENDERER
set -euo pipefail
out=$1 sofa_dir=$2 built_renderer=$3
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

"$bin/sferavox-render" --help >"$scratch/help.txt" || fail "sferavox-render --help failed"
grep -q -- '--sofa FILE' "$scratch/help.txt" || fail "sferavox-render --help printed no usage"

sofa="$sofa_dir/MIT_KEMAR_normal_pinna.sofa"
if strace -f -e trace=execve -s 4096 -o "$scratch/exec.log" \
    "$bin/sferavox-render" -q --sofa "$sofa" -o "$scratch/packaged.wav"; then
    grep -q -F "execve(\"$bin/sferavox-sofa-reader\"" "$scratch/exec.log" \
        || fail "the packaged renderer did not start $bin/sferavox-sofa-reader: $(grep execve "$scratch/exec.log")"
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
