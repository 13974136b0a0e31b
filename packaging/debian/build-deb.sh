#!/usr/bin/env bash
# Builds the Debian package from a configured and built build folder:
#   build-deb.sh --build-dir DIR --source-dir DIR --version X.Y.Z.W --output DIR
# The files come from the build's install rules (staged with DESTDIR); this script adds what only
# a system package carries, computes the dependencies from what the binaries link
# (dpkg-shlibdeps) and writes the control data with dpkg-gencontrol, as a Debian build would.
set -euo pipefail

die() { echo "build-deb.sh: $*" >&2; exit 1; }

build= source= version= output=
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --source-dir) source=$2; shift 2 ;;
        --version) version=$2; shift 2 ;;
        --output) output=$2; shift 2 ;;
        *) die "unknown argument $1" ;;
    esac
done
[ -n "$build" ] && [ -n "$source" ] && [ -n "$version" ] && [ -n "$output" ] \
    || die "usage: build-deb.sh --build-dir DIR --source-dir DIR --version VERSION --output DIR"
for tool in dpkg-deb dpkg-shlibdeps dpkg-gencontrol; do
    command -v "$tool" >/dev/null || die "$tool is missing: install dpkg-dev"
done
command -v desktop-file-validate >/dev/null \
    || die "desktop-file-validate is missing: install desktop-file-utils"

# Files in the package get their modes from here, whatever the caller's umask.
umask 022
package=nelvo-host
here=$(cd "$(dirname "$0")" && pwd)
work=$build/deb
root=$work/debian/$package
rm -rf "$work"
mkdir -p "$root"

# One date for the changelog and for every time stamp dpkg-deb writes: the last commit's, so that
# the same sources give the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
# Stripped as Debian's own tools strip, never touching the version note (.note.nelvo.version)
# that GetFileVersion reads: symbols and debug data go, and the compilers' .comment.
for elf in "$root"/usr/lib/$package/*; do
    case $elf in
        *.so) strip --remove-section=.comment --strip-unneeded "$elf" ;;
        *) strip --remove-section=.comment "$elf" ;;
    esac
done

for entry in "$root/usr/share/applications/$package.desktop" "$here/../nelvo-host-autostart.desktop"; do
    desktop-file-validate "$entry" || die "$entry is not a valid desktop entry"
done
install -D -m 0644 "$here/../nelvo-host-autostart.desktop" "$root/etc/xdg/autostart/$package.desktop"
doc=$root/usr/share/doc/$package
install -D -m 0644 "$here/copyright" "$doc/copyright"
sed -e "s/@VERSION@/$version/g" \
    -e "s/@DATE@/$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")/g" \
    "$here/changelog.in" > "$work/debian/changelog"
gzip -9n < "$work/debian/changelog" > "$doc/changelog.gz"
install -D -m 0644 "$here/$package.lintian-overrides" "$root/usr/share/lintian/overrides/$package"

# Every file readable by all; programs executable by all; the plugin is loaded, not run.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/lib/$package/nelvo-host" "$root/usr/lib/$package/nelvo-keytool"
find "$root" -exec touch --no-dereference -d "@$SOURCE_DATE_EPOCH" {} +

cp "$here/control" "$work/debian/control"
# dpkg-shlibdeps knows the package's root by this folder.
mkdir -m 0755 "$root/DEBIAN"
(
    cd "$work"
    mapfile -t elves < <(find "debian/$package" -type f \( -name '*.so' -o -perm -u+x \) | sort)
    [ ${#elves[@]} -ge 3 ] || die "the programs or the plugin are missing from the staged tree"
    dpkg-shlibdeps -Tdebian/substvars "${elves[@]}"
    echo 'misc:Depends=' >> debian/substvars
    dpkg-gencontrol -p"$package" -P"debian/$package" -Tdebian/substvars
    # Everything under /etc is the administrator's to change (an autostart entry turned off with
    # Hidden=true stays off through upgrades).
    (cd "debian/$package" && find etc -type f -printf '/%p\n' | LC_ALL=C sort > DEBIAN/conffiles)
    cd "debian/$package"
    find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z \
        | xargs -0 md5sum > DEBIAN/md5sums
    chmod 0644 DEBIAN/control DEBIAN/conffiles DEBIAN/md5sums
)

arch=$(dpkg --print-architecture)
mkdir -p "$output"
deb=$output/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "build-deb.sh: $deb"
