#!/usr/bin/env bash
# The Debian package of kelvo for x86-64: kelvo_VERSION_amd64.deb, from an x86-64 build's install.
#
#   release/make_deb.sh BUILD_DIR SOURCE_DIR VERSION OUT.deb
#
# What the build installs under /usr, laid out as Debian wants it: /usr/bin/kelvo, its modules in
# /usr/lib/kelvo (where kelvo looks after its own folder), the manual page gzipped in
# /usr/share/man/man1, and in /usr/share/doc/kelvo the README with its pages, the license as a
# machine-readable copyright file (LICENSE, which the README links to, a link to it) and the
# changelog (release/debian/changelog, whose first entry must be VERSION's). The package is
# Debian-native, its version the project's with no Debian revision, since the project packages
# itself: its changelog is changelog.gz, as for every native package (changelog.Debian.gz would be
# a packager's beside upstream's). The programs are stripped as Debian strips them; Depends
# comes from dpkg-shlibdeps. Every file's time is SOURCE_DATE_EPOCH (default: the source's last
# commit), the files belong to root and the gzipped files carry no name or time, so
# that two builds of a commit make the same package. The package takes OUT's name only once it is
# whole. KELVO_DEB_MAINTAINER sets the Maintainer field.
set -euo pipefail
build=$1 source=$2 version=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "make_deb: $*" >&2; exit 1; }
# fill FILE NAME=VALUE...: FILE with each @NAME@ replaced by its VALUE, taken as it stands.
fill() {
    local text pair
    text=$(<"$1")
    shift
    for pair in "$@"; do text=${text//"@${pair%%=*}@"/"${pair#*=}"}; done
    printf '%s\n' "$text"
}
maintainer=${KELVO_DEB_MAINTAINER:-the Kelvo authors <kelvo@kelvo.invalid>}

changelog_version=$(sed -n '1s/^kelvo (\([^)]*\)).*/\1/p' "$here/debian/changelog")
[[ $changelog_version == "$version" ]] ||
    die "release/debian/changelog's first entry is for ${changelog_version:-no version}, not $version: add one for $version"
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=1767225600
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo_deb_XXXXXX")
trap 'rm -rf "$work"' EXIT
# As dpkg-shlibdeps wants it: the package's tree in debian/kelvo, beside a debian/control.
root=$work/debian/kelvo
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
doc=$root/usr/share/doc/kelvo
[[ -x $root/usr/bin/kelvo && -f $doc/LICENSE && -f $root/usr/share/man/man1/kelvo.1 ]] ||
    die "the install of $build lacks kelvo, its license or its manual page"

# The project's license (Expat, Debian's name for this MIT license) as a paragraph of its own: its
# text after the title and copyright line, in the copyright format's indentation.
copyright=$(sed -n 's/^Copyright (c) //p' "$doc/LICENSE" | head -1)
[[ -n $copyright ]] || die "LICENSE has no 'Copyright (c)' line"
{
    fill "$here/debian/copyright.in" COPYRIGHT="$copyright"
    printf '\nLicense: Expat\n'
    awk 'found { print ($0 == "" ? " ." : " " $0) } /^Copyright \(c\)/ { found = 1 }' "$doc/LICENSE" |
        sed '1{/^ \.$/d}'
} >"$doc/copyright"
ln -sf copyright "$doc/LICENSE"
fill "$here/debian/changelog" MAINTAINER="$maintainer" | gzip -9n >"$doc/changelog.gz"
gzip -9n "$root/usr/share/man/man1/kelvo.1"

strip --remove-section=.comment --remove-section=.note "$root/usr/bin/kelvo"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root"/usr/lib/kelvo/*.so
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/kelvo"

# dpkg-shlibdeps knows the package's tree by its DEBIAN folder.
mkdir -p "$root/DEBIAN"
printf 'Source: kelvo\n\nPackage: kelvo\nArchitecture: amd64\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -edebian/kelvo/usr/bin/kelvo $(printf -- '-e%s ' debian/kelvo/usr/lib/kelvo/*.so)) ||
    die "dpkg-shlibdeps failed"
depends=${depends#shlibs:Depends=}
[[ -n $depends ]] || die "dpkg-shlibdeps found no dependencies"

(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
fill "$here/debian/control.in" VERSION="$version" MAINTAINER="$maintainer" INSTALLED_SIZE="$size" \
    DEPENDS="$depends" >"$root/DEBIAN/control"
chmod 0755 "$root/DEBIAN"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group -Zxz --build "$root" "$work/package.deb" >/dev/null
mv -f "$work/package.deb" "$out.partial"
mv -f "$out.partial" "$out"
echo "$out: $(dpkg-deb -c "$out" | grep -vc '/$') files, Depends: $depends"
