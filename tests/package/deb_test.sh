#!/usr/bin/env bash
# Checks the Debian package as a user meets it:
#   deb_test.sh PACKAGE.deb VERSION
# 1. its file list: every expected file with its mode, owner and link target, and nothing else;
# 2. its control data: the version, and dependencies computed from what the binaries link;
# 3. its icons: each PNG has the size of the folder it lies in;
# 4. installed with dpkg into a throw-away copy of this machine's root (an overlay in a mount, PID
#    and network namespace of its own, so nothing on the machine changes and no port is shared),
#    the program started through /usr/bin by an ordinary user with an empty HOME answers its
#    version, finds the plugin beside itself, serves HTTPS and its test page under the service
#    host name, and ends on "nelvo-host exit"; purging the package leaves none of its files.
# Needs root (namespaces, mounts) and curl, iproute2, util-linux.
set -euo pipefail

die() { echo "deb_test.sh: FAIL: $*" >&2; exit 1; }
say() { echo "deb_test.sh: $*"; }

[ $# -eq 2 ] || { echo "usage: deb_test.sh PACKAGE.deb VERSION" >&2; exit 2; }
deb=$(realpath "$1")
version=$2
[ -f "$deb" ] || die "no package at $1"
if [ "$(id -u)" -ne 0 ]; then
    echo "deb_test.sh: SKIP: installing into a private root needs root (namespaces, mounts)" >&2
    exit 77
fi
for tool in curl ip setpriv unshare chroot; do
    command -v "$tool" >/dev/null || die "$tool is missing"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A container that allows no private namespaces or no overlay over / cannot run part 4: said, and
# skipped as a whole rather than half run.
mkdir "$scratch/probe"
if ! unshare --mount --pid --fork --net --propagation private sh -c '
        mount -t tmpfs tmpfs "$1" && mkdir "$1/u" "$1/w" "$1/r" &&
        mount -t overlay overlay -o "lowerdir=/,upperdir=$1/u,workdir=$1/w" "$1/r"' \
        sh "$scratch/probe" > /dev/null 2>&1; then
    echo "deb_test.sh: SKIP: this machine allows no private mount namespace with an overlay over /" >&2
    exit 77
fi
rmdir "$scratch/probe"

# --- 1. the file list -------------------------------------------------------------------------

# mode owner path [-> target]; directories are checked apart (all root-owned, 0755).
expected() {
    cat <<'EOF'
-rwxr-xr-x root/root ./usr/lib/nelvo-host/nelvo-host
-rwxr-xr-x root/root ./usr/lib/nelvo-host/nelvo-keytool
-rw-r--r-- root/root ./usr/lib/nelvo-host/npNelvoPluginZRB.so
lrwxrwxrwx root/root ./usr/bin/nelvo-host -> ../lib/nelvo-host/nelvo-host
lrwxrwxrwx root/root ./usr/bin/nelvo-keytool -> ../lib/nelvo-host/nelvo-keytool
-rw-r--r-- root/root ./usr/share/applications/nelvo-host.desktop
-rw-r--r-- root/root ./etc/xdg/autostart/nelvo-host.desktop
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/nelvo-host.svg
-rw-r--r-- root/root ./usr/share/man/man1/nelvo-host.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/nelvo-keytool.1.gz
-rw-r--r-- root/root ./usr/share/doc/nelvo-host/copyright
-rw-r--r-- root/root ./usr/share/doc/nelvo-host/changelog.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/nelvo-host
EOF
    for size in 16 22 24 32 48 64 128 256; do
        echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/nelvo-host.png"
    done
}

dpkg-deb -c "$deb" > "$scratch/listing"
# Fields: mode, owner, size, date, time, path, and "-> target" for links.
awk '$1 !~ /^d/ { line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }' \
    "$scratch/listing" | LC_ALL=C sort > "$scratch/actual"
expected | LC_ALL=C sort > "$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/actual" > "$scratch/diff"; then
    cat "$scratch/diff" >&2
    die "the package's files differ from the expected list (- expected, + in the package)"
fi
bad_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' "$scratch/listing")
[ -z "$bad_dirs" ] || die "folders with another mode or owner:"$'\n'"$bad_dirs"
say "file list ok ($(wc -l < "$scratch/actual") files and links)"

# --- 2. the control data ----------------------------------------------------------------------

[ "$(dpkg-deb -f "$deb" Package)" = nelvo-host ] || die "the package is not named nelvo-host"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] \
    || die "package version $(dpkg-deb -f "$deb" Version), expected $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] \
    || die "architecture $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
# What the programs and the plugin link must be there, with versions from the shlibs files.
depends_names=$(sed -e 's/ *([^)]*)//g' -e 's/ *, */\n/g' <<< "$depends")
for lib in libc6 libstdc++6 libssl3 libnss-myhostname; do
    grep -Fqx "$lib" <<< "$depends_names" || die "Depends lacks $lib: $depends"
done
grep -q 'libc6 (>= ' <<< "$depends" || die "Depends names libc6 without a version: $depends"
say "control ok: Depends: $depends"

# --- 3. the icons -----------------------------------------------------------------------------

mkdir "$scratch/tree"
dpkg-deb -x "$deb" "$scratch/tree"
for size in 16 22 24 32 48 64 128 256; do
    png=$scratch/tree/usr/share/icons/hicolor/${size}x${size}/apps/nelvo-host.png
    # The PNG signature, then the IHDR chunk: width and height as big-endian 32-bit numbers.
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
        || die "$png is not a PNG file"
    read -r width height < <(od -An -tu1 -j16 -N8 "$png" | awk '{
        print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
    [ "$width" = "$size" ] && [ "$height" = "$size" ] \
        || die "the ${size}x${size} icon is ${width}x${height}"
done
say "icons ok"

# --- 4. installed, run, purged ----------------------------------------------------------------

cp "$deb" "$scratch/package.deb"
export NELVO_TEST_VERSION=$version
# The script below runs as PID 1 of its own namespaces: when it ends, whatever it started ends
# with it, and its mounts go with the namespace.
unshare --mount --pid --fork --net --propagation private bash -s "$scratch" <<'INNER'
set -euo pipefail
die() { echo "deb_test.sh: FAIL: $*" >&2; exit 1; }
say() { echo "deb_test.sh: $*"; }
scratch=$1
version=$NELVO_TEST_VERSION

mnt=$scratch/mnt
mkdir -p "$mnt"
mount -t tmpfs tmpfs "$mnt"
mkdir "$mnt/upper" "$mnt/work" "$mnt/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$mnt/upper,workdir=$mnt/work" "$mnt/root" \
    || die "this machine allows no overlay mount over /"
root=$mnt/root
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
ip link set lo up

in_root() { chroot "$root" "$@"; }
for path in /usr/lib/nelvo-host /usr/bin/nelvo-host /etc/xdg/autostart/nelvo-host.desktop; do
    ! in_root test -e "$path" -o -L "$path" || die "$path exists before the package is installed"
done

cp "$scratch/package.deb" "$root/tmp/nelvo-host.deb"
in_root env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/nelvo-host.deb > "$scratch/dpkg.log" 2>&1 \
    || { cat "$scratch/dpkg.log" >&2; die "dpkg -i failed"; }
[ "$(in_root dpkg-query -W -f='${Status} ${Version}' nelvo-host)" = "install ok installed $version" ] \
    || die "dpkg does not report the package installed in version $version"
say "installed with dpkg -i"

# An ordinary user with nothing of its own yet: the program must make everything it needs.
home=/tmp/home
mkdir -p "$root$home"
chown 65534:65534 "$root$home"
as_user() {
    chroot --userspec=65534:65534 --groups=65534 "$root" \
        env -i HOME=$home PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}
as_user nelvo-host --headless > "$root/tmp/host.out" 2>&1 &
host=$!

origin='Origin: https://www.zrb.example'
# As the same user: the host serves no connection of another local account.
get() { as_user curl -sS --max-time 5 -H "$origin" "$@"; }
up=
for _ in $(seq 1 100); do
    if get -o /dev/null http://localhost:11741/api/v1/version 2>/dev/null; then up=1; break; fi
    kill -0 "$host" 2>/dev/null || { cat "$root/tmp/host.out" >&2; die "the host ended at start"; }
    sleep 0.1
done
[ -n "$up" ] || { cat "$root/tmp/host.out" >&2; die "the host does not answer on port 11741"; }

expect_data() {  # expected data, what it is, curl's arguments
    local data=$1 what=$2 reply
    shift 2
    reply=$(get "$@") || die "no reply from ${*: -1}"
    # The writer puts blanks between the tokens; neither a version nor a name holds one.
    [ "$(tr -d ' ' <<< "$reply")" = "{\"error\":{\"code\":0,\"text\":\"success\"},\"data\":\"$data\"}" ] \
        || die "${*: -1} answered $reply; expected $what \"$data\""
}
expect_data "$version" "the package's version" http://localhost:11741/api/v1/version
# An empty text here means the program did not find the plugin beside itself.
expect_data "$version" "the plugin's version" http://localhost:11741/api/v1/version/service
say "the installed program answers its version and its plugin's"

as_user nelvo-host --export-ca /tmp/home/ca.pem > /dev/null || die "--export-ca failed"
expect_data "$version" "over HTTPS, the package's version" \
    --cacert $home/ca.pem https://nelvo-plugin.localhost:11742/api/v1/version
# The test page is a resource built into the program: it must come along wherever it lands.
page=$(get --cacert $home/ca.pem -o /dev/null -w '%{http_code}' \
    https://nelvo-plugin.localhost:11742/test/CAdES_COM) || die "no reply for the test page"
[ "$page" = 200 ] || die "the test page answered status $page"
say "HTTPS answers under the service host name, with the test page"

as_user nelvo-host exit || die "nelvo-host exit failed"
for _ in $(seq 1 100); do
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$host" 2>/dev/null; then die "the host still runs 10 s after nelvo-host exit"; fi
wait "$host" || die "the host ended with code $? after nelvo-host exit"
say "nelvo-host exit ended it"

in_root env DEBIAN_FRONTEND=noninteractive dpkg --purge nelvo-host > "$scratch/dpkg.log" 2>&1 \
    || { cat "$scratch/dpkg.log" >&2; die "dpkg --purge failed"; }
left=$(cd "$root" && ls -d usr/lib/nelvo-host usr/bin/nelvo-host usr/bin/nelvo-keytool \
    etc/xdg/autostart/nelvo-host.desktop usr/share/applications/nelvo-host.desktop \
    usr/share/icons/hicolor/*/apps/nelvo-host.* usr/share/doc/nelvo-host 2>/dev/null || true)
[ -z "$left" ] || die "purging left behind:"$'\n'"$left"
say "purged without a trace"
INNER
say "PASS"
