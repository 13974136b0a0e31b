#!/usr/bin/env bash
# Checks the per-user installer as a user meets it:
#   installer_test.sh INSTALLER.run VERSION TREE STUB [UPDATE-DRIVE]
# TREE is the unpacked content the installer was built from (build-installer.sh --keep-tree) and
# STUB its stub program: from them the test builds a second release, the same files with another
# version in every version record, as the next build would carry.
# 1. damaged, truncated or lengthened files are refused before anything is touched;
# 2. into an empty HOME: every file where it belongs and nothing else, the menu and autostart
#    entries naming the installed program, the local CA in a fresh NSS database;
# 3. the installed host runs; the next release upgrades it in place and runs instead; a release
#    that cannot run here is refused with the installed one still in use; two installers at once
#    and one cut off halfway leave a working installation;
# 4. the next release is signed with a throw-away release key; with UPDATE-DRIVE
#    (tests/update/update_test_drive): a rebuilt installer of that version under the next
#    release's signature is refused and not run; the update thread downloads the next release's
#    installer from an HTTPS server, checks its signature and version record, runs it unattended
#    and sees it finish, and the new version ends up running;
# 5. uninstalling removes every file and folder the installer made, the CA from the browsers'
#    databases, and nothing of the user's.
set -euo pipefail

die() { echo "installer_test.sh: FAIL: $*" >&2; exit 1; }
say() { echo "installer_test.sh: $*"; }

[ $# -ge 4 ] || { echo "usage: installer_test.sh INSTALLER.run VERSION TREE STUB [UPDATE-DRIVE]" >&2; exit 2; }
installer=$(realpath "$1")
version=$2
tree=$(realpath "$3")
stub=$(realpath "$4")
drive=${5:+$(realpath "$5")}
here=$(cd "$(dirname "$0")" && pwd)
builder=$here/../../packaging/installer/build-installer.sh
for tool in certutil curl desktop-file-validate openssl perl setsid; do
    command -v "$tool" > /dev/null || die "$tool is missing"
done

# The releases of this test are signed with its own key only, whatever key the caller builds with.
unset NELVO_UPDATE_SIGNING_KEY
sign_key=
scratch=$(mktemp -d)
home=$scratch/home
cleanup() {
    # Whatever the test started ends with it.
    local proc exe
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2> /dev/null) || continue
        case $exe in "$scratch"/*) kill -9 "${proc#/proc/}" 2> /dev/null || true ;; esac
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# The user's environment: nothing of the caller's but the search path.
as_user() {
    env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" \
        TMPDIR="$scratch/tmp" LANG=C.UTF-8 "$@"
}
fresh_home() {
    rm -rf "$home" "$scratch/tmp"
    mkdir -p "$home/run" "$scratch/tmp"
    chmod 0700 "$home/run"
}
# Every path under HOME, relative, sorted; the host's own data (settings, TLS material, instance
# channel, browsers' databases) left out.
home_files() {
    (cd "$home" && find . -mindepth 1 \( -path ./run -o -path ./.config/Nelvo -o -path ./.cache \
        -o -path ./.pki \) -prune -o -printf '%y %P\n') | LC_ALL=C sort
}
lib=.local/lib/nelvo-host

# --- a second release, and damaged copies ---------------------------------------------------------

# The version records of a file rewritten in place: the next build of the same sources.
restamp() {
    local file=$1 from=$2 to=$3
    [ ${#from} -eq ${#to} ] || die "restamp needs versions of one length"
    FROM=$from TO=$to perl -0777 -pi -e \
        '$n = s/(Nelvo\0\0\0)\Q$ENV{FROM}\E(?=\0)/$1$ENV{TO}/g; die "no version record\n" unless $n' \
        "$file" || die "cannot restamp $file"
}
next_version=$(awk -F. -v OFS=. '{ $4 = $4 + 1; print }' <<< "$version")
[ ${#next_version} -eq ${#version} ] || next_version=${version%.*}.$((${version##*.} - 1))
make_release() {  # version, output folder, [a program file to put in place of the host]
    local v=$1 out=$2 broken=${3:-} t=$scratch/tree-$1
    rm -rf "$t"
    cp -R "$tree" "$t"
    cp "$stub" "$t.stub"
    for f in "$t"/program/* "$t.stub"; do
        case $f in */nelvo-host-setup) continue ;; esac
        [ "$v" = "$version" ] || restamp "$f" "$version" "$v"
    done
    echo "$v" > "$t/VERSION"
    [ -z "$broken" ] || cp "$broken" "$t/program/nelvo-host"
    "$builder" --from-tree "$t" --version "$v" --stub "$t.stub" --output "$out" \
        ${sign_key:+--sign-key "$sign_key"} > /dev/null 2>&1 || die "cannot build release $v"
    rm -rf "$t" "$t.stub"
}
mkdir -p "$scratch/next" "$scratch/broken"
# The release key of the tests, made for this run; the next release is signed with it.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$scratch/release-key.pem" \
    2> /dev/null || die "cannot make a release key"
openssl pkey -in "$scratch/release-key.pem" -pubout -out "$scratch/release-public.pem" 2> /dev/null
sign_key=$scratch/release-key.pem make_release "$next_version" "$scratch/next"
next=$scratch/next/nelvo-host-$next_version-install.run
[ -s "$next.sig" ] || die "the installer built with a signing key has no signature beside it"
openssl dgst -sha256 -verify "$scratch/release-public.pem" -signature "$next.sig" "$next" \
    > /dev/null || die "the installer's signature does not verify"
# A "host" that cannot run here: a program file for another machine.
printf '\177ELF\002\001\001\000garbage' > "$scratch/not-a-program"
make_release "$next_version" "$scratch/broken" "$scratch/not-a-program"
broken=$scratch/broken/nelvo-host-$next_version-install.run
[ ! -e "$broken.sig" ] || die "an installer built without a key has a signature"

# --- 1. damaged files -------------------------------------------------------------------------

size=$(stat -c %s "$installer")
damage() {  # name, then what to do to the copy
    local name=$1 copy=$scratch/$1.run
    shift
    cp "$installer" "$copy"
    "$@" "$copy"
    fresh_home
    local out
    if out=$(as_user "$copy" --no-start 2>&1); then die "the $name file was installed"; fi
    grep -q "damaged or truncated\|damaged (its checksum" <<< "$out" || die "$name: said: $out"
    [ -z "$(home_files)" ] && [ -z "$(ls -A "$scratch/tmp")" ] \
        || die "$name: files were made: $(home_files) $(ls -A "$scratch/tmp")"
}
flip() {  # flips one byte at an offset of the file
    local file=$2 at=$1 byte
    byte=$(od -An -tu1 -j "$at" -N1 "$file" | tr -d ' ')
    printf "$(printf '\\x%02x' $((byte ^ 0x20)))" | dd of="$file" bs=1 seek="$at" conv=notrunc status=none
}
truncate_to() { truncate -s "$1" "$2"; }
damage truncated truncate_to $((size / 2))
damage "cut trailer" truncate_to $((size - 10))
damage "archive byte" flip $((size - 5000))
damage "digest byte" flip $((size - 3))
damage lengthened sh -c 'printf x >> "$1"' sh
say "damaged, truncated and lengthened installers are refused with nothing touched"

# --- 2. a fresh installation ------------------------------------------------------------------------

fresh_home
out=$(as_user "$installer" --no-start 2>&1) || die "the installation failed: $out"
current=$(readlink "$home/$lib/current")
case $current in versions/"$version"-*) ;; *) die "current names $current" ;; esac
expected=$(
    cat << EOF
d .config
d .config/autostart
f .config/autostart/nelvo-host.desktop
d .local
d .local/bin
l .local/bin/nelvo-host
l .local/bin/nelvo-host-uninstall
l .local/bin/nelvo-keytool
d .local/lib
d $lib
f $lib/.lock
l $lib/current
f $lib/install.log
f $lib/installed-files
d $lib/versions
d $lib/$current
f $lib/$current/nelvo-host
f $lib/$current/nelvo-host-setup
f $lib/$current/nelvo-keytool
f $lib/$current/npNelvoPluginZRB.so
d .local/share
d .local/share/applications
f .local/share/applications/nelvo-host.desktop
d .local/share/icons
d .local/share/icons/hicolor
$(for s in 16 22 24 32 48 64 128 256; do
        printf 'd .local/share/icons/hicolor/%sx%s\nd .local/share/icons/hicolor/%sx%s/apps\nf .local/share/icons/hicolor/%sx%s/apps/nelvo-host.png\n' $s $s $s $s $s $s
    done)
d .local/share/icons/hicolor/scalable
d .local/share/icons/hicolor/scalable/apps
f .local/share/icons/hicolor/scalable/apps/nelvo-host.svg
d .local/share/man
d .local/share/man/man1
f .local/share/man/man1/nelvo-host.1.gz
f .local/share/man/man1/nelvo-keytool.1.gz
EOF
)
diff <(LC_ALL=C sort <<< "$expected") <(home_files) || die "the installed files differ (< expected, > found)"
for program in nelvo-host nelvo-keytool nelvo-host-setup; do
    [ "$(stat -c %a "$home/$lib/$current/$program")" = 755 ] || die "$program is not 0755"
done
[ "$(readlink -f "$home/.local/bin/nelvo-host")" = "$home/$lib/$current/nelvo-host" ] \
    || die "the command does not lead to the installed program"
for entry in .local/share/applications/nelvo-host.desktop .config/autostart/nelvo-host.desktop; do
    desktop-file-validate "$home/$entry" || die "$entry is not valid"
    grep -qx "Exec=\"$home/.local/bin/nelvo-host\"" "$home/$entry" || die "$entry: $(grep Exec "$home/$entry")"
done
grep -qx 'NoDisplay=true' "$home/.config/autostart/nelvo-host.desktop" || die "the autostart entry shows in menus"
as_user "$home/.local/bin/nelvo-host" --export-ca "$scratch/ca.pem" > /dev/null
db=sql:$home/.pki/nssdb
certutil -L -d "$db" | grep -q "Nelvo Plugin Host local CA *C,," || die "the CA is not trusted for TLS in $db"
diff <(certutil -L -d "$db" -n "Nelvo Plugin Host local CA" -a | openssl x509) \
    <(openssl x509 < "$scratch/ca.pem") > /dev/null || die "another CA is trusted in $db"
say "a fresh installation puts every file in place, the entries and the CA"

# --- 3. running, upgrading, refusing ---------------------------------------------------------------

free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 20000))
        ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && { echo "$port"; return; }
    done
}
http=$(free_port)
https=$(free_port)
mkdir -p "$home/.config/Nelvo/NelvoPlugin"
printf '[Server_HTTP]\nPort=%s\n\n[Server_HTTPS]\nPort=%s\n' "$http" "$https" \
    > "$home/.config/Nelvo/NelvoPlugin/nelvo-host.ini"
running_version() {
    curl -sS --max-time 2 -H 'Origin: https://www.zrb.example' \
        "http://127.0.0.1:$http/api/v1/version" 2> /dev/null | tr -d ' ' \
        | sed -n 's/.*"data":"\([^"]*\)".*/\1/p'
}
wait_for_version() {
    local v=$1 seconds=${2:-20} _
    for _ in $(seq 1 $((seconds * 10))); do
        [ "$(running_version)" = "$v" ] && return 0
        sleep 0.1
    done
    die "the running host answers '$(running_version)', not $v"
}
hosts() {  # the processes that run a program of the installation
    local proc exe
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2> /dev/null) || continue
        case $exe in "$home/$lib"/*) echo "${proc#/proc/} $exe" ;; esac
    done
}
as_user setsid -f "$home/.local/bin/nelvo-host" --headless < /dev/null > /dev/null 2>&1
wait_for_version "$version"
say "the installed host runs and answers $version"

out=$(as_user "$next" --mode unattended --unattendedmodeui none 2>&1) || die "the upgrade failed: $out"
[ -z "$out" ] || die "an unattended run without UI printed: $out"
wait_for_version "$next_version"
[ "$(hosts | wc -l)" -eq 1 ] || die "not exactly one host runs: $(hosts)"
[ "$(ls "$home/$lib/versions")" = "$(basename "$(readlink "$home/$lib/current")")" ] \
    || die "older versions were kept: $(ls "$home/$lib/versions")"
say "the next release upgrades in place, ends the old host and runs"

out=$(as_user "$broken" --no-start 2>&1) && die "a release that cannot run here was installed"
grep -q "cannot run here" <<< "$out" || die "the refused release said: $out"
wait_for_version "$next_version" 1
[ "$(ls "$home/$lib/versions" | wc -l)" -eq 1 ] || die "the refused release left a folder"
say "a release that cannot run here is refused; the installed one keeps running"

# Two at once: one waits for the other; a run cut off at any moment leaves a version in use.
as_user "$next" --mode unattended --unattendedmodeui none > "$scratch/first.out" 2>&1 &
first=$!
as_user "$next" --mode unattended --unattendedmodeui none > "$scratch/second.out" 2>&1 \
    || die "the second of two installers failed: $(cat "$scratch/second.out")"
wait "$first" || die "the first of two installers failed: $(cat "$scratch/first.out")"
wait_for_version "$next_version"
for delay in 0.05 0.2 0.4 0.8; do
    as_user setsid "$installer" --no-start > /dev/null 2>&1 &
    cut=$!
    sleep "$delay"
    kill -9 -- "-$cut" 2> /dev/null || true
    wait "$cut" 2> /dev/null || true
    "$home/.local/bin/nelvo-host" --help > /dev/null 2>&1 \
        || die "cut off after ${delay}s: the installed program does not run"
done
# What a run cut off while writing an entry leaves beside it.
touch "$home/.local/share/applications/nelvo-host.desktop.nelvo-new.99999" \
    "$home/.local/bin/nelvo-keytool.nelvo-new.99999"
out=$(as_user "$next" --mode unattended --unattendedmodeui none 2>&1) || die "a run after cut-off runs failed: $out"
wait_for_version "$next_version"
[ "$(ls "$home/$lib/versions" | wc -l)" -eq 1 ] || die "cut-off runs left folders: $(ls "$home/$lib/versions")"
leftovers=$(find "$home" -name '*.nelvo-new.*')
[ -z "$leftovers" ] || die "cut-off runs left temporary files: $leftovers"
say "two installers at once and installers cut off halfway leave a working installation"

# --- 4. the update check runs the installer -----------------------------------------------------------

if [ -n "$drive" ]; then
    out=$(as_user "$installer" --mode unattended --unattendedmodeui none 2>&1) || die "the downgrade failed: $out"
    wait_for_version "$version"
    # The attack: an installer of the announced version rebuilt with other content (its trailer
    # recomputed, so the stub itself would accept it), served with the real release's signature.
    out=$(as_user "$drive" "$home/.local/bin/nelvo-host" "$broken" "$next.sig" \
        "$scratch/release-public.pem" "$next_version" "") \
        && die "the update ran an installer its signature does not cover: $out"
    grep -q "AutoUpdate: Wrong installer signature" <<< "$out" || die "the refusal said: $out"
    grep -q "installer started" <<< "$out" && die "the refused installer was started: $out"
    wait_for_version "$version"
    [ -z "$(ls -A "$home/.cache/nelvo-update" 2> /dev/null)" ] \
        || die "the refused installer was kept: $(ls "$home/.cache/nelvo-update")"
    say "a rebuilt installer under the release's signature is refused and not run"
    out=$(as_user "$drive" "$home/.local/bin/nelvo-host" "$next" "$next.sig" \
        "$scratch/release-public.pem" "$next_version" "") \
        || die "the update thread did not run the installer to its end: $out"
    wait_for_version "$next_version" 60
    [ "$(hosts | wc -l)" -eq 1 ] || die "not exactly one host runs after the update: $(hosts)"
    say "the update check downloads the signed installer, runs it to its end, and the new version runs"
else
    say "SKIP: no update drive given"
fi

# --- 5. uninstall -----------------------------------------------------------------------------------

mkdir -p "$home/.local/share/applications"
echo mine > "$home/.local/bin/mine"
echo mine > "$home/.local/share/applications/mine.desktop"
out=$(as_user "$home/.local/bin/nelvo-host-uninstall" 2>&1) || die "the uninstall failed: $out"
[ -z "$(hosts)" ] || die "a host still runs: $(hosts)"
diff <(printf '%s\n' 'd .config' 'd .local' 'd .local/bin' 'f .local/bin/mine' 'd .local/share' \
    'd .local/share/applications' 'f .local/share/applications/mine.desktop' | LC_ALL=C sort) <(home_files) \
    || die "the uninstall left or removed other files (< expected, > found)"
[ -f "$home/.config/Nelvo/NelvoPlugin/nelvo-host.ini" ] || die "the user's settings went"
if certutil -L -d "$db" -n "Nelvo Plugin Host local CA" > /dev/null 2>&1; then
    die "the CA is still trusted in $db"
fi
say "uninstalling removes what the installer put there, the CA too, and nothing else"
say "PASS"
