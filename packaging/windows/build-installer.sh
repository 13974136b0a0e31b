#!/usr/bin/env bash
# Builds one per-user Windows installer with NSIS (packaging/windows/installer.nsi):
#   build-installer.sh --programs DIR --version X.Y.Z.W --arch x64|x86 --output DIR
#                      [--company NAME] [--headless] [--sign-key PRIVATE-KEY.pem]
# DIR holds nelvo-host.exe, npNelvoPluginZRB.dll, nelvo-keytool.exe (stripped, and signed when
# they are to be) and README.txt of one bitness. --headless: the host has no desktop shell, so the
# installer starts it (at the end and with the session) with --headless. The output is
# <output>/nelvo-host-<version>-setup.exe (x64) or -setup-x86.exe (x86).
# Authenticode: with NELVO_AUTHENTICODE_KEY and NELVO_AUTHENTICODE_CERT set, the installer and the
# uninstaller it carries are signed (scripts/authenticode.sh); without, they are not.
# With a release key (--sign-key, default $NELVO_UPDATE_SIGNING_KEY) the installer gets the
# detached <file>.sig a program's update checks, made as for the Linux installer: what
# `openssl dgst -sha256 -sign` makes of the whole file, after the Authenticode signature.
set -euo pipefail

die() { echo "build-installer.sh: $*" >&2; exit 1; }

programs="" version="" arch="" output="" company="Nelvo Plugin Host maintainers" headless=false
key=${NELVO_UPDATE_SIGNING_KEY:-}
while [ $# -gt 0 ]; do
    case $1 in
        --programs) programs=$2; shift 2 ;;
        --version) version=$2; shift 2 ;;
        --arch) arch=$2; shift 2 ;;
        --output) output=$2; shift 2 ;;
        --company) company=$2; shift 2 ;;
        --headless) headless=true; shift ;;
        --sign-key) key=$2; shift 2 ;;
        *) die "unknown argument $1" ;;
    esac
done
[ -n "$programs" ] && [ -n "$version" ] && [ -n "$output" ] \
    || die "usage: build-installer.sh --programs DIR --version X.Y.Z.W --arch x64|x86 --output DIR"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "the version must have four numbers: $version"
case $arch in x64) name=setup ;; x86) name=setup-x86 ;; *) die "--arch is x64 or x86" ;; esac
for file in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe README.txt; do
    [ -f "$programs/$file" ] || die "$programs holds no $file"
done
[ -z "$key" ] || [ -r "$key" ] || die "cannot read the signing key $key"

here=$(cd "$(dirname "$0")" && pwd)
authenticode=$(cd "$here/../../scripts" && pwd)/authenticode.sh
programs=$(cd "$programs" && pwd)
mkdir -p "$output"
target=$(cd "$output" && pwd)/nelvo-host-$version-$name.exe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

defines=(-DVERSION="$version" -DARCH="$arch" -DPROGRAMS="$programs" -DOUTFILE="$work/nelvo-host.exe"
    -DCOMPANY="$company")
$headless && defines+=(-DHEADLESS)
code=0
"$authenticode" configured || code=$?
case $code in
    0) defines+=(-DAUTHENTICODE="$authenticode") ;;
    1) ;;
    *) die "the Authenticode key cannot be used" ;;
esac
makensis -NOCD -V2 -WX -INPUTCHARSET UTF8 "${defines[@]}" "$here/installer.nsi" > "$work/makensis.log" 2>&1 \
    || { cat "$work/makensis.log" >&2; die "makensis failed"; }

rm -f "$target.sig"
if [ -n "$key" ]; then
    openssl dgst -sha256 -sign "$key" -out "$work/nelvo-host.exe.sig" "$work/nelvo-host.exe" \
        || die "cannot sign with $key (an EC or RSA private key in PEM is needed)"
    openssl pkey -in "$key" -pubout -out "$work/public.pem" || die "cannot read $key"
    openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/nelvo-host.exe.sig" \
        "$work/nelvo-host.exe" > /dev/null || die "the signature made with $key does not verify"
fi
mv -f "$work/nelvo-host.exe" "$target"
echo "build-installer.sh: $target"
if [ -n "$key" ]; then
    mv -f "$work/nelvo-host.exe.sig" "$target.sig"
    echo "build-installer.sh: $target.sig"
fi
