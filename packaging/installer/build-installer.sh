#!/usr/bin/env bash
# Builds the per-user installer, one self-contained file:
#   build-installer.sh --build-dir DIR --source-dir DIR --version X.Y.Z.W --stub FILE --output DIR
#   build-installer.sh --from-tree DIR --version X.Y.Z.W --stub FILE --output DIR
#   ... [--sign-key PRIVATE-KEY.pem]   (default: $NELVO_UPDATE_SIGNING_KEY)
# The file is the stub program (which carries the version record the update check reads), a
# gzip'd tar of what gets installed, and a trailer: "NLVSETUP", the archive's offset and size
# (64-bit little-endian) and the SHA-256 of everything before the trailer. The files come from the
# build's install rules, stripped as the Debian package strips them. --from-tree takes an
# unpacked tree made earlier (--keep-tree), so that tests can build a second release from it.
# With a signing key (the release key's private key, EC or RSA, kept outside the repository) the
# file gets a detached signature beside it, <file>.sig: what `openssl dgst -sha256 -sign` makes of
# the whole file. A program's update runs an installer only when that signature verifies against
# the public key built into it (NELVO_UPDATE_PUBLIC_KEY); the .sig goes on the download server
# beside the installer, under the installer's name + ".sig". Without a key the file is unsigned,
# and no program's update will run it.
set -euo pipefail

die() { echo "build-installer.sh: $*" >&2; exit 1; }

build= source= version= stub= output= tree= keep= key=${NELVO_UPDATE_SIGNING_KEY:-}
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --source-dir) source=$2; shift 2 ;;
        --version) version=$2; shift 2 ;;
        --stub) stub=$2; shift 2 ;;
        --output) output=$2; shift 2 ;;
        --from-tree) tree=$2; shift 2 ;;
        --keep-tree) keep=$2; shift 2 ;;
        --sign-key) key=$2; shift 2 ;;
        *) die "unknown argument $1" ;;
    esac
done
[ -n "$version" ] && [ -n "$stub" ] && [ -n "$output" ] && { [ -n "$tree" ] || { [ -n "$build" ] && [ -n "$source" ]; }; } \
    || die "usage: build-installer.sh --build-dir DIR --source-dir DIR --version VERSION --stub FILE --output DIR"
[ -x "$stub" ] || die "no stub program at $stub"
[ -z "$key" ] || [ -r "$key" ] || die "cannot read the signing key $key"

umask 022
product=nelvo-host
here=$(cd "$(dirname "$0")" && pwd)
packaging=$here/..
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "${source:-$here}" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# The version record the stub carries must be the one the file claims: the update check reads it.
note=$(objcopy -O binary --only-section=.note.nelvo.version "$stub" /dev/stdout | tail -c +21 | tr -d "\0")
[ "$note" = "$version" ] || die "the stub carries version '$note', not $version"

root=$work/payload
if [ -n "$tree" ]; then
    cp -R "$tree" "$root"
else
    stage=$work/stage
    DESTDIR=$stage cmake --install "$build" --prefix /usr > /dev/null
    mkdir -p "$root/program" "$root/share" "$root/autostart"
    cp -P "$stage/usr/lib/$product"/* "$root/program/"
    for elf in "$root"/program/*; do
        case $elf in
            *.so) strip --remove-section=.comment --strip-unneeded "$elf" ;;
            *) strip --remove-section=.comment "$elf" ;;
        esac
    done
    cp -R "$stage/usr/share/icons" "$stage/usr/share/man" "$root/share/"
    mkdir -p "$root/share/applications"
    for entry in "$packaging/$product.desktop" "$packaging/$product-autostart.desktop"; do
        desktop-file-validate "$entry" || die "$entry is not a valid desktop entry"
    done
    cp "$packaging/$product.desktop" "$root/share/applications/"
    cp "$packaging/$product-autostart.desktop" "$root/autostart/$product.desktop"
    echo "$version" > "$root/VERSION"
fi
cp "$here/install.sh" "$root/install.sh"
chmod 0755 "$root/install.sh" "$root/program/$product" "$root/program/nelvo-keytool"
[ -n "$keep" ] && { rm -rf "$keep"; cp -R "$root" "$keep"; }

payload=$work/payload.tar.gz
tar --create --gzip --file "$payload" --directory "$root" --sort=name --owner=0 --group=0 \
    --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" .

# Eight bytes, little-endian, as printf escapes.
le64() {
    local value=$1 i out=
    for i in 0 1 2 3 4 5 6 7; do
        out+=$(printf '\\x%02x' $(((value >> (8 * i)) & 255)))
    done
    printf '%s' "$out"
}

file=$work/installer
cp "$stub" "$file"
strip --remove-section=.comment "$file"
offset=$(stat -c %s "$file")
size=$(stat -c %s "$payload")
cat "$payload" >> "$file"
{
    printf 'NLVSETUP'
    printf "$(le64 "$offset")"
    printf "$(le64 "$size")"
    # shellcheck disable=SC2059
    printf "$(sha256sum "$file" | cut -c1-64 | sed 's/../\\x&/g')"
} > "$work/trailer"
[ "$(stat -c %s "$work/trailer")" -eq 56 ] || die "the trailer came out wrong"
cat "$work/trailer" >> "$file"
chmod 0755 "$file"
touch -d "@$SOURCE_DATE_EPOCH" "$file"

mkdir -p "$output"
target=$output/$product-$version-install.run
# A signature left from an earlier build would belong to another file.
rm -f "$target.sig"
if [ -n "$key" ]; then
    openssl dgst -sha256 -sign "$key" -out "$work/signature" "$file" \
        || die "cannot sign with $key (an EC or RSA private key in PEM is needed)"
    openssl pkey -in "$key" -pubout -out "$work/public.pem" || die "cannot read $key"
    openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature" "$file" > /dev/null \
        || die "the signature made with $key does not verify"
fi
mv -f "$file" "$target"
echo "build-installer.sh: $target"
if [ -n "$key" ]; then
    mv -f "$work/signature" "$target.sig"
    echo "build-installer.sh: $target.sig (public key: $(openssl pkey -pubin -in "$work/public.pem" -outform DER | sha256sum | cut -c1-16)...)"
else
    echo "build-installer.sh: UNSIGNED: no signing key given (--sign-key or NELVO_UPDATE_SIGNING_KEY); the update of a program will not run this installer" >&2
fi
