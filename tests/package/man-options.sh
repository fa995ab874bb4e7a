#!/usr/bin/env bash
# Each packaged program's manual page against its --help: the options that --help
# lists (the first column of its option lines) and the options the page's
# OPTIONS section describes (the tag line of each entry) are the same set.
# Usage: man-options.sh OUT
set -euo pipefail
root="$1/root"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Option names in a text, one a line: -x and --long-name words, not numbers (-180).
option_words() { grep -oE '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' | sed -E 's/^[^-]+//' | sort -u; }

# --help: lines indented by two spaces that start with a dash; the option column
# ends at the first run of two spaces (the description that follows may name
# other options, as in "not together with --yaw").
help_options() {
    grep -E '^  -' | sed -E 's/^  //; s/  .*//' | option_words
}

# The page, as roff: the line after each .TP in the OPTIONS section, with the
# escaped dashes and font changes taken out.
man_options() {
    awk '/^\.SH /{ inside = ($2 == "OPTIONS") } inside && tagged { print; tagged = 0 } inside && /^\.TP/{ tagged = 1 }' \
        | sed -E 's/\\-/-/g; s/\\f[BIRP]//g' | option_words
}

for program in sferavox-render sferavox-hd; do
    page="$root/usr/share/man/man1/$program.1.gz"
    [ -f "$page" ] || { fail "no manual page $page"; continue; }
    # man itself renders the page without a warning (what lintian also checks).
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "$program.1: $warnings"
    in_help=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$root/usr/bin/$program" --help | help_options)
    in_page=$(gzip -dc "$page" | man_options)
    [ -n "$in_help" ] || fail "$program --help lists no options"
    if [ "$in_help" != "$in_page" ]; then
        fail "$program: --help and the manual page list different options"
        diff -u --label "$program --help" --label "$program.1" <(echo "$in_help") <(echo "$in_page") || true
    fi
    # The synopsis names the program as it is installed.
    gzip -dc "$page" | grep -q -E "^\.B $program\$" || fail "$program.1 has no synopsis for $program"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "manual pages and --help list the same options"
