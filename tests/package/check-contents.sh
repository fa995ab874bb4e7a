#!/usr/bin/env bash
# The package made by make-package.sh: its control fields, exactly the expected
# files with their modes and owners, installed binaries without an RPATH or any
# reference to the source or build tree, the documents, manual pages and bundle
# descriptions as in the tree, the changelog, the icon, the desktop entry and the
# AppStream description.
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
icon_entries=""
for size in 16 32 48 64 128 256; do
    icon_entries+="drwxr-xr-x root/root ./usr/share/icons/hicolor/${size}x${size}/
drwxr-xr-x root/root ./usr/share/icons/hicolor/${size}x${size}/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/sferavox-hd.png
"
done
expected=$(sort <<LIST
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/sferavox-hd
-rwxr-xr-x root/root ./usr/bin/sferavox-render
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/lv2/
drwxr-xr-x root/root ./usr/lib/lv2/Sferavox HD.lv2/
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/dsp.ttl
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/libSferavox HD.so
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/manifest.ttl
-rwxr-xr-x root/root ./usr/lib/lv2/Sferavox HD.lv2/sferavox-sofa-reader
-rw-r--r-- root/root ./usr/lib/lv2/Sferavox HD.lv2/ui.ttl
drwxr-xr-x root/root ./usr/lib/sferavox-hd/
-rwxr-xr-x root/root ./usr/lib/sferavox-hd/sferavox-sofa-reader
drwxr-xr-x root/root ./usr/lib/vst3/
drwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/
drwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/
drwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/
-rw-r--r-- root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/Sferavox HD.so
-rwxr-xr-x root/root ./usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/sferavox-sofa-reader
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/sferavox-hd.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/sferavox-hd/
-rw-r--r-- root/root ./usr/share/doc/sferavox-hd/NOTICE
-rw-r--r-- root/root ./usr/share/doc/sferavox-hd/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/sferavox-hd/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
${icon_entries}drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/sferavox-hd.svg
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/sferavox-hd.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/sferavox-render.1.gz
drwxr-xr-x root/root ./usr/share/metainfo/
-rw-r--r-- root/root ./usr/share/metainfo/com.brightfold.sferavoxhd.metainfo.xml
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
reader="$root/usr/lib/sferavox-hd/sferavox-sofa-reader"
cmp "$reader" "$root/usr/lib/lv2/Sferavox HD.lv2/sferavox-sofa-reader" || fail "reader copies differ"
cmp "$reader" "$root/usr/lib/vst3/Sferavox HD.vst3/Contents/$vst3arch/sferavox-sofa-reader" || fail "reader copies differ"

# The changelog: Debian's format, its latest entry for this package and version,
# compressed without a name or time stamp (gzip -n), as lintian wants.
changelog="$doc/changelog.gz"
plain_changelog="$out/changelog"
gzip -dc "$changelog" >"$plain_changelog"
[ "$(gzip -dc "$changelog" | head -n 1 | sed -E 's/^(\S+) \(([^)]*)\).*/\1 \2/')" = "sferavox-hd $version" ] \
    || fail "changelog's latest entry is not sferavox-hd $version: $(gzip -dc "$changelog" | head -n 1)"
dpkg-parsechangelog -l "$plain_changelog" -S Version >/dev/null || fail "dpkg-parsechangelog cannot read the changelog"
for gz in "$changelog" "$root"/usr/share/man/man1/*.gz; do
    # Bytes 4..7 of a gzip header: the flags (no FNAME bit) and the time stamp (zero).
    [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = 0000000000 ] || fail "${gz#"$root"} holds a name or a time stamp"
done
cmp <(gzip -dc "$changelog") "$source/packaging/changelog" || fail "changelog.gz differs from packaging/changelog"
for page in sferavox-render sferavox-hd; do
    cmp <(gzip -dc "$root/usr/share/man/man1/$page.1.gz") "$source/packaging/man/$page.1" \
        || fail "$page.1.gz differs from packaging/man/$page.1"
done

# The icon: a PNG of each named size, drawn for this package (not an empty or
# stray picture), and an SVG.
icons="$root/usr/share/icons/hicolor"
for size in 16 32 48 64 128 256; do
    png="$icons/${size}x${size}/apps/sferavox-hd.png"
    info=$(file -b "$png")
    [[ "$info" == "PNG image data, $size x $size, 8-bit/color RGBA"* ]] || fail "${png#"$root"}: $info"
done
svg="$icons/scalable/apps/sferavox-hd.svg"
xmllint --noout "$svg" 2>/dev/null || python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$svg" \
    || fail "${svg#"$root"} is not well-formed XML"
grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$svg" || fail "${svg#"$root"} is no SVG picture"

# The menu entry starts the program and shows the icon this package installs.
desktop="$root/usr/share/applications/sferavox-hd.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects ${desktop#"$root"}"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Exec)" = sferavox-hd ] && [ -x "$root/usr/bin/$(entry Exec)" ] || fail "Exec=$(entry Exec) is not the packaged program"
[ "$(entry Icon)" = sferavox-hd ] || fail "Icon=$(entry Icon)"
[[ ";$(entry Categories)" == *";Audio;"* ]] || fail "Categories=$(entry Categories) lacks Audio"
[ "$(entry Name)" = "Sferavox HD" ] || fail "Name=$(entry Name)"

# AppStream: valid, naming the desktop entry, with this version as its latest release.
metainfo="$root/usr/share/metainfo/com.brightfold.sferavoxhd.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects ${metainfo#"$root"}"
grep -q '<launchable type="desktop-id">sferavox-hd.desktop</launchable>' "$metainfo" || fail "metainfo names no desktop entry"
changelog_date=$(date -u -d "$(dpkg-parsechangelog -l "$plain_changelog" -S Date)" +%F)
grep -q "<release version=\"$version\" date=\"$changelog_date\"/>" "$metainfo" \
    || fail "metainfo's release is not $version of $changelog_date: $(grep '<release ' "$metainfo")"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s) in $deb"
    exit 1
fi
echo "$deb: $(stat -c %s "$deb") bytes, contents as expected"
