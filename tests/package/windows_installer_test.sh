#!/usr/bin/env bash
# Checks the Windows installers as a user meets them, in a fresh Wine prefix of its own:
#   windows_installer_test.sh SETUP.exe SETUP-x86.exe VERSION PROGRAMS [--headless]
# PROGRAMS is the folder the 64-bit installer was built from (packaging/windows/build-installer.sh
# --programs); from it the test builds later releases, the same programs with a few bytes of their
# own appended, so that it can tell which release's files are installed. --headless: the
# installers were built with --headless (a host without its desktop shell).
# 1. unknown arguments are refused with a non-zero exit and nothing installed;
# 2. the update's exact arguments install silently: the files, the Run value, the shortcut, the
#    list of installed programs, the version record the update reads, the CA trusted, the host
#    running;
# 3. a release signed with a throw-away Authenticode key (and with a release key's .sig) upgrades
#    over the running host: the old host ends, the new files stand, the new host runs, the
#    leftovers of an earlier cut-off run are cleared; its files verify, a tampered one does not;
# 4. an upgrade that cannot replace a file, or cannot write the new ones, fails non-zero and leaves
#    the installed release, its shortcut, Run value and entry as they were, and its host running
#    again;
# 5. the uninstaller removes exactly what was installed (a cut-off run's leftover too), the CA;
#    the user's settings, keys and logs stay;
# 6. the 32-bit installer has a 32-bit stub and the same version record (Wine here runs 64-bit
#    programs only).
set -euo pipefail

die() { echo "windows_installer_test.sh: FAIL: $*" >&2; exit 1; }
say() { echo "windows_installer_test.sh: $* ($((SECONDS - started))s)"; }
started=$SECONDS

[ $# -ge 4 ] || { echo "usage: windows_installer_test.sh SETUP.exe SETUP-x86.exe VERSION PROGRAMS [--headless]" >&2; exit 2; }
setup=$(realpath "$1")
setup_x86=$(realpath "$2")
version=$3
programs=$(realpath "$4")
headless=()
host_args=
[ "${5:-}" = --headless ] && headless=(--headless) host_args=--headless
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
builder=$root/packaging/windows/build-installer.sh
authenticode=$root/scripts/authenticode.sh
for tool in wine wineserver curl openssl osslsigncode makensis x86_64-w64-mingw32-gcc \
    i686-w64-mingw32-objdump; do
    command -v "$tool" > /dev/null || die "$tool is missing"
done

# The keys of this test only, whatever the caller builds with.
unset NELVO_UPDATE_SIGNING_KEY NELVO_AUTHENTICODE_KEY NELVO_AUTHENTICODE_CERT \
    NELVO_AUTHENTICODE_CAFILE NELVO_AUTHENTICODE_PASS NELVO_AUTHENTICODE_URL \
    NELVO_AUTHENTICODE_TIMESTAMP_URL
scratch=$(mktemp -d)
export WINEPREFIX=$scratch/wine WINEDEBUG=-all HOME=$scratch/home
# No Mono or Gecko prompts, and no Linux menu entries made from the Start menu shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
holder=
cleanup() {
    [ -z "$holder" ] || kill "$holder" 2> /dev/null || true
    # Every Windows process of this prefix, the hosts the installers started too.
    wineserver -k 2> /dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$HOME"
"$root/scripts/wine-run.sh" cmd /c exit > /dev/null 2>&1 || die "cannot make a Wine prefix"
say "a fresh Wine prefix"

probe=$scratch/windows_probe.exe
x86_64-w64-mingw32-gcc -municode -O1 -Wall -Werror -o "$probe" "$here/windows_probe.c" -lversion \
    || die "cannot build the probe"
user=$(basename "$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public)")
profile=$WINEPREFIX/drive_c/users/$user
win_profile="C:\\users\\$user"
instdir=$profile/AppData/Local/Programs/Nelvo\ Plugin\ Host
win_instdir="$win_profile\\AppData\\Local\\Programs\\Nelvo Plugin Host"
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Nelvo Plugin Host.lnk"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\NelvoPluginHost'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

win() { wine "$@" 2> /dev/null | tr -d '\r'; }
# One value of a registry key, or nothing.
reg_value() {
    win reg query "$1" /v "$2" | sed -n "s/^    $2    REG_[A-Z_]*    //p"
}
# Every path under the user's profile, relative, sorted; the host's own data, the temporary
# folder and what Wine keeps for itself left out.
profile_files() {
    (cd "$profile" && find . -mindepth 1 \( -path ./Temp -o -path ./AppData/Local/Temp \
        -o -path ./AppData/Roaming/Nelvo -o -path ./AppData/Local/NelvoPlugin \
        -o -path './AppData/Roaming/Microsoft/SystemCertificates' \
        -o -path './AppData/Roaming/Microsoft/Crypto' \) -prune -o -printf '%y %P\n') | LC_ALL=C sort
}
# The installed host's processes: Windows processes of this prefix running its program.
host_pids() {
    local proc
    for proc in /proc/[0-9]*; do
        { tr '\0' ' ' < "$proc/cmdline"; } 2> /dev/null | grep -q 'Nelvo Plugin Host\\nelvo-host.exe' \
            || continue
        grep -qF "$WINEPREFIX/" "$proc/maps" 2> /dev/null && echo "${proc#/proc/}"
    done
}
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 20000))
        ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && { echo "$port"; return; }
    done
}
answers() {
    curl -sS --max-time 2 -H 'Origin: https://www.zrb.example' \
        "http://127.0.0.1:$http/api/v1/version" 2> /dev/null | grep -q '"code" *: *0'
}
wait_for_host() {
    local _
    for _ in $(seq 1 300); do
        answers && [ -n "$(host_pids)" ] && return 0
        sleep 0.2
    done
    die "the installed host does not answer on port $http: $1"
}
sha() { sha256sum "$@" | cut -c1-64; }
installed_hashes() {
    local f
    for f in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe README.txt; do
        echo "$f $(sha "$instdir/$f")"
    done
}
release_hashes() {
    local f
    for f in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe README.txt; do
        echo "$f $(sha "$1/$f")"
    done
}
# An installer run as the update runs it; its exit code.
unattended() {
    local code=0
    wine "$1" --mode unattended --unattendedmodeui none > /dev/null 2>&1 || code=$?
    echo "$code"
}
no_leftovers() {
    [ ! -e "$instdir/~update.new" ] && [ ! -e "$instdir/~update.old" ] \
        || die "$1 left $(ls -R "$instdir"/~update.* 2>&1)"
}

# The user's own data, there before the installation and after the uninstallation: the settings
# (with ports of this test), a key container, and the log the host writes.
http=$(free_port)
https=$(free_port)
settings=$profile/AppData/Roaming/Nelvo/NelvoPlugin/nelvo-host.ini
keys=$profile/AppData/Local/NelvoPlugin/keys/mine
log=$profile/AppData/Local/NelvoPlugin/Logs/nelvo-host.log
mkdir -p "$(dirname "$settings")" "$keys" "$(dirname "$log")"
printf '[Server_HTTP]\r\nPort=%s\r\n[Server_HTTPS]\r\nPort=%s\r\n[Log]\r\nFileName=%s\r\n' \
    "$http" "$https" "$win_profile\\AppData\\Local\\NelvoPlugin\\Logs\\nelvo-host.log" > "$settings"
echo key > "$keys/key.pem"
before=$(profile_files)

# --- 1. refused arguments -----------------------------------------------------------------------

# Wine's programs may read standard input: the tables of cases come on descriptor 3.
refused=0
while IFS='|' read -r why args <&3; do
    code=0
    # shellcheck disable=SC2086
    wine "$setup" $args > /dev/null 2>&1 || code=$?
    [ "$code" -ne 0 ] || die "$why: installed with exit code 0"
    [ ! -e "$instdir" ] && [ -z "$(reg_value "$uninst_key" DisplayName)" ] \
        || die "$why: something was installed"
    refused=$((refused + 1))
done 3<< 'EOF'
an unknown option|/S --no-such-option
an unknown word|/S install
another mode|--mode text /S
another unattended UI|--mode unattended --unattendedmodeui loud
a mode without a value|/S --mode
EOF
[ "$refused" -eq 5 ] || die "only $refused of the refusal cases ran"
say "unknown arguments are refused with nothing installed"

# --- 2. a fresh installation --------------------------------------------------------------------

code=$(unattended "$setup")
[ "$code" -eq 0 ] || die "the unattended installation exited with $code"
diff <(printf '%s\n' README.txt nelvo-host.exe nelvo-keytool.exe npNelvoPluginZRB.dll \
    uninstall.exe) <(ls "$instdir") || die "the program folder differs (< expected, > found)"
diff <(release_hashes "$programs") <(installed_hashes) || die "the installed files are not the release's"
[ -f "$shortcut" ] || die "no Start menu shortcut"
[ "$(reg_value "$run_key" "Nelvo Plugin Host")" = "\"$win_instdir\\nelvo-host.exe\" $host_args" ] \
    || die "the Run value is '$(reg_value "$run_key" "Nelvo Plugin Host")'"
while IFS='|' read -r name want <&3; do
    got=$(reg_value "$uninst_key" "$name")
    [ "$got" = "$want" ] || die "the entry's $name is '$got', not '$want'"
done 3<< EOF
DisplayName|Nelvo Plugin Host
DisplayVersion|$version
InstallLocation|$win_instdir
UninstallString|"$win_instdir\\uninstall.exe"
QuietUninstallString|"$win_instdir\\uninstall.exe" /S
NoModify|0x1
NoRepair|0x1
Architecture|x64
EOF
[ -n "$(reg_value "$uninst_key" Publisher)" ] || die "the entry names no publisher"
size=$(($(reg_value "$uninst_key" EstimatedSize)))
[ "$size" -ge $(($(du -sk "$instdir" | cut -f1) / 2)) ] || die "the entry's size is $size KB"
# The version record as the update reads it (the fixed file version) and as Explorer shows it.
record=$(win "$probe" version "$setup")
for want in "Fixed=$version" "FileVersion=$version" "ProductVersion=$version" \
    "ProductName=Nelvo Plugin Host" "FileDescription=Nelvo Plugin Host 64-bit setup"; do
    grep -qx "$want" <<< "$record" || die "the installer's version record lacks $want: $record"
done
grep -q '^CompanyName=.' <<< "$record" && grep -q '^LegalCopyright=.' <<< "$record" \
    || die "the installer's version record lacks its company: $record"
win "$instdir/nelvo-host.exe" --export-ca 'C:\ca.pem' > /dev/null
thumbprint=$(openssl x509 -in "$WINEPREFIX/drive_c/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
trusted() { win reg query 'HKCU\Software\Microsoft\SystemCertificates\Root\Certificates' | grep -qi "$thumbprint"; }
trusted || die "the local CA is not in the user's Root store"
wait_for_host "after the installation"
[ -s "$log" ] || die "the host writes no log"
say "the update's arguments install silently: files, Run value, shortcut, entry, version record, CA, running host"

# --- 3. a signed upgrade over the running host ---------------------------------------------------

# Later releases: the programs with bytes of their own after the image, which Windows ignores.
make_release() {  # folder, version, [Authenticode-signed]
    local dir=$1 v=$2 f
    mkdir -p "$dir/programs"
    for f in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe README.txt; do
        cp "$programs/$f" "$dir/programs/$f"
    done
    for f in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe; do
        printf 'release %s' "$v" >> "$dir/programs/$f"
    done
}
bump() { awk -F. -v OFS=. -v n="$2" '{ $4 = $4 + n; print }' <<< "$1"; }

# A throw-away CA and code-signing certificate, and a release key for the .sig.
pki=$scratch/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
    -subj "/CN=Nelvo test code-signing CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign > /dev/null 2>&1 || die "cannot make a CA"
openssl req -newkey rsa:2048 -nodes -keyout "$pki/signer.key" -out "$pki/signer.csr" \
    -subj "/CN=Nelvo test publisher" > /dev/null 2>&1 || die "cannot make a signing key"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    > "$pki/ext"
openssl x509 -req -in "$pki/signer.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/ext" -out "$pki/signer.pem" > /dev/null 2>&1 || die "cannot certify the signing key"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/release.key" 2> /dev/null
openssl pkey -in "$pki/release.key" -pubout -out "$pki/release.pub" 2> /dev/null

next=$(bump "$version" 1)
make_release "$scratch/next" "$next"
(
    export NELVO_AUTHENTICODE_KEY=$pki/signer.key NELVO_AUTHENTICODE_CERT=$pki/signer.pem \
        NELVO_AUTHENTICODE_CAFILE=$pki/ca.pem
    "$authenticode" sign "$scratch/next/programs"/*.exe "$scratch/next/programs"/*.dll > /dev/null
    "$builder" --programs "$scratch/next/programs" --version "$next" --arch x64 \
        --output "$scratch/next" --sign-key "$pki/release.key" "${headless[@]}" > /dev/null
) || die "cannot build the signed release $next"
next_setup=$scratch/next/nelvo-host-$next-setup.exe
openssl dgst -sha256 -verify "$pki/release.pub" -signature "$next_setup.sig" "$next_setup" \
    > /dev/null || die "the release key's .sig does not verify"
for f in "$next_setup" "$scratch/next/programs"/*.exe "$scratch/next/programs"/*.dll; do
    "$authenticode" verify "$f" "$pki/ca.pem" 2> /dev/null || die "$(basename "$f") does not verify"
done
cp "$next_setup" "$scratch/tampered.exe"
printf 'X' | dd of="$scratch/tampered.exe" bs=1 seek=$(($(stat -c %s "$next_setup") / 2)) \
    conv=notrunc status=none
if "$authenticode" verify "$scratch/tampered.exe" "$pki/ca.pem" 2> /dev/null; then
    die "a tampered installer verifies"
fi
say "the signed release's installer and programs verify, a tampered installer does not"

# What a run cut off after its swap leaves: only its clean-up is missing.
mkdir -p "$instdir/~update.old" "$instdir/~update.new"
touch "$instdir/~update.old/swapped" "$instdir/~update.old/README.txt" \
    "$instdir/~update.new/nelvo-host.exe"
old_pids=$(host_pids)
[ -n "$old_pids" ] || die "no host runs before the upgrade"
code=$(unattended "$next_setup")
[ "$code" -eq 0 ] || die "the upgrade exited with $code"
diff <(release_hashes "$scratch/next/programs") <(installed_hashes) \
    || die "the upgrade did not put the new files in place"
"$authenticode" verify "$instdir/uninstall.exe" "$pki/ca.pem" 2> /dev/null \
    || die "the signed release's uninstaller does not verify"
[ "$(reg_value "$uninst_key" DisplayVersion)" = "$next" ] || die "the entry still names the old version"
no_leftovers "the upgrade"
wait_for_host "after the upgrade"
# A process that has ended but is not yet reaped no longer shows its command line.
for pid in $old_pids; do
    grep -qx "$pid" <<< "$(host_pids)" && die "the old host ($pid) still runs"
done
say "the signed release upgrades over the running host: the old one ends, the new one runs"

# --- 4. a failed upgrade --------------------------------------------------------------------------

third=$(bump "$version" 2)
make_release "$scratch/third" "$third"
"$builder" --programs "$scratch/third/programs" --version "$third" --arch x64 \
    --output "$scratch/third" "${headless[@]}" > /dev/null || die "cannot build release $third"
registry_state() {
    reg_value "$run_key" "Nelvo Plugin Host"
    win reg query "$uninst_key" | grep -v '^$'
}
# A program that holds a file open without sharing its deletion (a scanner, an editor): once a
# file of the installed release, so that the swap fails halfway and is undone; once the leftover
# of a cut-off run where the new files go, so that writing them fails before any swap.
while IFS='|' read -r why held planted <&3; do
    state=$(registry_state)
    shortcut_hash=$(sha "$shortcut")
    uninstaller_hash=$(sha "$instdir/uninstall.exe")
    if [ -n "$planted" ]; then
        mkdir -p "$(dirname "$instdir/$planted")"
        echo leftover > "$instdir/$planted"
    fi
    wine "$probe" hold "$win_instdir\\$held" 120 > "$scratch/hold.out" 2>&1 &
    holder=$!
    for _ in $(seq 1 100); do grep -q held "$scratch/hold.out" && break; sleep 0.1; done
    grep -q held "$scratch/hold.out" || die "$why: the probe cannot hold the file: $(cat "$scratch/hold.out")"
    code=$(unattended "$scratch/third/nelvo-host-$third-setup.exe")
    [ "$code" -ne 0 ] || die "$why: the upgrade exited with 0"
    diff <(release_hashes "$scratch/next/programs") <(installed_hashes) \
        || die "$why: the failed upgrade changed the installed files"
    [ "$(sha "$instdir/uninstall.exe")" = "$uninstaller_hash" ] || die "$why: the uninstaller changed"
    [ "$(registry_state)" = "$state" ] || die "$why: the registry changed"
    [ "$(sha "$shortcut")" = "$shortcut_hash" ] || die "$why: the shortcut changed"
    wait_for_host "$why"
    kill "$holder" 2> /dev/null || true
    wait "$holder" 2> /dev/null || true
    holder=
    if [ -z "$planted" ]; then
        no_leftovers "$why"
    else
        [ "$(cd "$instdir" && find ./~update.* -type f)" = "./$planted" ] \
            || die "$why: left $(cd "$instdir" && find ./~update.*)"
    fi
    say "$why: exits $code and leaves the installed release running"
done 3<< 'EOF2'
a file of the installation is held|nelvo-keytool.exe|
a leftover where the new files go is held|~update.new\npNelvoPluginZRB.dll|~update.new/npNelvoPluginZRB.dll
EOF2

# --- 5. uninstall ----------------------------------------------------------------------------------

uninstall=$(reg_value "$uninst_key" QuietUninstallString)
# The uninstaller runs from a copy in the temporary folder: its end is the end of the prefix's
# last process.
wine "$win_instdir\\uninstall.exe" /S > /dev/null 2>&1 || die "$uninstall failed"
timeout 120 wineserver -w || die "the uninstallation did not end within two minutes"
[ -z "$(host_pids)" ] || die "a host still runs"
diff <(echo "$before") <(profile_files) || die "the uninstallation left or removed files (< before, > after)"
[ -z "$(reg_value "$run_key" "Nelvo Plugin Host")" ] || die "the Run value stays"
if win reg query "$uninst_key" > /dev/null 2>&1; then die "the entry stays"; fi
trusted && die "the local CA is still trusted"
[ -f "$settings" ] && [ -f "$keys/key.pem" ] && [ -s "$log" ] \
    || die "the user's settings, keys or log went"
say "the uninstaller removes what was installed and the CA; settings, keys and log stay"

# --- 6. the 32-bit installer ------------------------------------------------------------------------

i686-w64-mingw32-objdump -f "$setup_x86" | grep -q 'file format pei-i386' \
    || die "the 32-bit installer's stub is not 32-bit"
x86_64-w64-mingw32-objdump -f "$setup" | grep -q 'file format pei-x86-64' \
    || die "the 64-bit installer's stub is not 64-bit"
record=$(win "$probe" version "$setup_x86")
grep -qx "Fixed=$version" <<< "$record" && grep -qx "FileDescription=Nelvo Plugin Host 32-bit setup" <<< "$record" \
    || die "the 32-bit installer's version record: $record"
say "the 32-bit installer has a 32-bit stub and the version record"
say "PASS"
