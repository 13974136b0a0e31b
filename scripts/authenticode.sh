#!/usr/bin/env bash
# Authenticode signatures of our Windows files (osslsigncode), with a key given at build time:
#
#   scripts/authenticode.sh configured        exit 0 when a key is given, 1 when none is
#   scripts/authenticode.sh sign FILE...      sign each PE file in place, then verify it
#   scripts/authenticode.sh verify FILE CAFILE  check a file's signature against the CAs in CAFILE
#
# The key, from the environment:
#   NELVO_AUTHENTICODE_KEY    the private key (PEM)
#   NELVO_AUTHENTICODE_CERT   the code-signing certificate, then any intermediate CAs (PEM)
#   NELVO_AUTHENTICODE_PASS   the key's pass phrase, when it has one
#   NELVO_AUTHENTICODE_URL    the publisher's address Windows shows with the signature (optional)
#   NELVO_AUTHENTICODE_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional): with one, the
#                             signature stays valid after the certificate expires
#   NELVO_AUTHENTICODE_CAFILE the CAs a fresh signature is verified against (default: the
#                             certificate file and the system's CAs)
# SHA-256 digests. A signed file is written beside the original and renamed over it only once
# it verifies, so a failed signing never leaves half a file.
set -euo pipefail

die() { echo "authenticode.sh: $*" >&2; exit 2; }

description="Nelvo Plugin Host"

configured() {
    local key=${NELVO_AUTHENTICODE_KEY:-} cert=${NELVO_AUTHENTICODE_CERT:-}
    [ -z "$key" ] && [ -z "$cert" ] && return 1
    [ -n "$key" ] && [ -n "$cert" ] \
        || die "NELVO_AUTHENTICODE_KEY and NELVO_AUTHENTICODE_CERT go together"
    [ -r "$key" ] || die "cannot read the key $key"
    [ -r "$cert" ] || die "cannot read the certificate $cert"
    command -v osslsigncode > /dev/null || die "osslsigncode is missing (Debian package osslsigncode)"
}

verify() {
    local file=$1 cafile=$2 out
    out=$(osslsigncode verify -in "$file" -CAfile "$cafile" 2>&1) && return 0
    echo "authenticode.sh: $file: the signature does not verify:" >&2
    grep -iE 'fail|error|mismatch' <<< "$out" | head -5 >&2 || true
    return 1
}

sign() {
    configured || die "no key: set NELVO_AUTHENTICODE_KEY and NELVO_AUTHENTICODE_CERT"
    local file signed cafile options=(-h sha256 -n "$description")
    [ -n "${NELVO_AUTHENTICODE_URL:-}" ] && options+=(-i "$NELVO_AUTHENTICODE_URL")
    [ -n "${NELVO_AUTHENTICODE_PASS:-}" ] && options+=(-pass "$NELVO_AUTHENTICODE_PASS")
    [ -n "${NELVO_AUTHENTICODE_TIMESTAMP_URL:-}" ] && options+=(-ts "$NELVO_AUTHENTICODE_TIMESTAMP_URL")
    cafile=${NELVO_AUTHENTICODE_CAFILE:-}
    local tmp
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN
    if [ -z "$cafile" ]; then
        cafile=$tmp/cas.pem
        cat "$NELVO_AUTHENTICODE_CERT" /etc/ssl/certs/ca-certificates.crt > "$cafile" 2> /dev/null \
            || cp "$NELVO_AUTHENTICODE_CERT" "$cafile"
    fi
    for file in "$@"; do
        [ -f "$file" ] || die "no file $file"
        signed=$file.signed.$$
        rm -f "$signed"
        osslsigncode sign -certs "$NELVO_AUTHENTICODE_CERT" -key "$NELVO_AUTHENTICODE_KEY" \
            "${options[@]}" -in "$file" -out "$signed" > "$tmp/log" 2>&1 \
            || { rm -f "$signed"; cat "$tmp/log" >&2; die "cannot sign $file"; }
        verify "$signed" "$cafile" || { rm -f "$signed"; die "the signature made for $file does not verify"; }
        chmod --reference="$file" "$signed"
        mv -f "$signed" "$file"
        echo "authenticode.sh: signed $file"
    done
}

case ${1:-} in
    configured) configured ;;
    sign) shift; [ $# -ge 1 ] || die "sign: which files?"; sign "$@" ;;
    verify) [ $# -eq 3 ] || die "usage: authenticode.sh verify FILE CAFILE"; verify "$2" "$3" ;;
    *) echo "usage: authenticode.sh configured | sign FILE... | verify FILE CAFILE" >&2; exit 2 ;;
esac
