#!/usr/bin/env bash
# The package made by make-package.sh: its control fields, exactly the expected
# files with their modes and owners, installed binaries without an RPATH or any
# reference to the source or build tree, and the documents and bundle
# descriptions as in the tree.
# Usage: check-contents.sh OUT VERSION SOURCE_DIR BUILD_DIR LV2_BUILT_BUNDLE
set -euo pipefail
out=$1 version=$2 source=$3 build=$4 lv2_built=$5

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

arch=$(dpkg --print-architecture)
deb="$out/sferavox-hd_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no $deb"; ls "$out"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sferavox-hd ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = sound ] || fail "Section: $(field Section)"
maintainer='^Brightfold <[^@ ]+@[^> ]+>$'
[[ "$(field Maintainer)" =~ $maintainer ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# From dpkg-shlibdeps: the C library and the libraries the plug-in and the reader link.
for library in libc6 libstdc++6 libnetcdf libfftw3-single3 libsoxr0 libebur128-1 libx11-6 libgl1; do
    [[ ", $depends" == *", $library"* ]] || fail "Depends lacks $library: $depends"
done

# "mode owner path" for every entry; paths may hold spaces.
listing=$(dpkg-deb -c "$deb" | sed -E 's/^(\S+)\s+(\S+)\s+\S+\s+\S+\s+\S+\s+(.*)$/\1 \2 \3/' | sort)
vst3arch="$(uname -m)-linux"
expected=$(sort <<LIST
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/Sferavox HD
-rwxr-xr-x root/root ./usr/bin/sferavox-render
-rwxr-xr-x root/root ./usr/bin/sferavox-sofa-reader
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/lv2/
drwxr-xr-x root/root ./usr/lib/lv2/Sferavox HD.lv2/
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/dsp.ttl
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/libSferavox HD.so
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/manifest.ttl
-rwxr-xr-x root/root ./usr/lib/lv2/Sferavox HD.lv2/sferavox-sofa-reader
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/ui.ttl
drwxr-xr-x root/root ./usr/lib/vst3/
drwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/
drwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/
drwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/
-rw-r--r-- root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/Sferavox HD.so
-rwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/sferavox-sofa-reader
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/sferavox-hd/
-rw-r--r-- root/root ./usr/share/doc/sferavox-hd/NOTICE
-rw-r--r-- root/root ./usr/share/doc/sferavox-hd/copyright
LIST
)
if [ "$listing" != "$expected" ]; then
    fail "package contents differ:"
    diff -u --label expected --label packaged <(echo "$expected") <(echo "$listing") || true
fi

root="$out/root"
while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
        if readelf -d "$file" | grep -E 'RPATH|RUNPATH'; then
            fail "${file#"$root"} has a library search path"
        fi
    fi
    for tree in "$source" "$build"; do
        if grep -q -F "$tree" "$file"; then
            fail "${file#"$root"} refers to $tree"
        fi
    done
done < <(find "$root" -type f -print0)

doc="$root/usr/share/doc/sferavox-hd"
cmp "$source/NOTICE" "$doc/NOTICE" || fail "NOTICE differs from the tree's"
cmp "$source/packaging/copyright" "$doc/copyright" || fail "copyright differs from packaging/copyright"
head -n 1 "$doc/copyright" | grep -q -F 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "copyright is not in the machine-readable format"
for ttl in manifest.ttl dsp.ttl ui.ttl; do
    cmp "$lv2_built/$ttl" "$root/usr/lib/lv2/Sferavox HD.lv2/$ttl" || fail "$ttl differs from the built bundle's"
done
cmp "$root/usr/bin/sferavox-sofa-reader" "$root/usr/lib/lv2/Sferavox HD.lv2/sferavox-sofa-reader" || fail "reader copies differ"
cmp "$root/usr/bin/sferavox-sofa-reader" "$root/usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/sferavox-sofa-reader" \
    || fail "reader copies differ"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s) in $deb"
    exit 1
fi
echo "$deb: $(stat -c %s "$deb") bytes, contents as expected"
