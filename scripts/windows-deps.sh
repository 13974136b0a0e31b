#!/usr/bin/env bash
# The C libraries the Windows build links that Debian ships no MinGW build of (OpenSSL, SQLite),
# built with the MinGW-w64 cross compiler from Debian's own source packages.
#
#   scripts/windows-deps.sh [--refresh] <x86_64|i686>
#
# Each result is a prefix (include/ and lib/ with static libraries only) in a cache outside the
# clone, so that every clone on the machine (CI's among them) shares it:
#
#   <cache>/<arch>/<package>-<Debian version>-<hash of our build recipe>/
#
# A prefix counts only once its stamp file is there (written last). The prefixes are printed on
# stdout, one a line; progress goes to stderr.
#
# Once a prefix is there, a run neither builds nor asks apt anything: which version was built
# last with this recipe is remembered in the cache and trusted, so a warm machine stays offline.
# --refresh (or NELVO_WINDOWS_DEPS_REFRESH=1) asks the archive for the current version and
# builds it when it is new. Older prefixes are left in place.
#
# Cache root: $NELVO_WINDOWS_DEPS_CACHE, else $XDG_CACHE_HOME/nelvo-windows-deps, else
# ~/.cache/nelvo-windows-deps.
set -euo pipefail

die() { echo "windows-deps: $*" >&2; exit 1; }
say() { echo "windows-deps: $*" >&2; }

refresh=${NELVO_WINDOWS_DEPS_REFRESH:-0}
if [ "${1:-}" = --refresh ]; then refresh=1; shift; fi
[ $# -eq 1 ] || die "usage: $0 [--refresh] <x86_64|i686>"
arch=$1
case "$arch" in
    x86_64) openssl_target=mingw64 ;;
    i686) openssl_target=mingw ;;
    *) die "unknown architecture '$arch' (x86_64 or i686)" ;;
esac
host=$arch-w64-mingw32
command -v "$host-gcc-posix" >/dev/null \
    || die "no $host-gcc-posix: install the packages of debian-packages.txt (./dev.sh installs them)"
jobs=${NELVO_WINDOWS_DEPS_JOBS:-2}

cache=${NELVO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nelvo-windows-deps}
results=$cache/$arch

# ---------------------------------------------------------------------------------------------
# How each library is built (under set -e: a failed step ends the build). The text of these
# functions is part of the cache key: an edit here builds the library again instead of reusing a
# prefix made another way.

# Only what our code and its tests use is built in: TLS (no DTLS), X.509, EVP, CMS, PKCS#12, RSA,
# EC (prime curves), the SHA families, MD5, SHA-1 and RIPEMD-160 (refused as weak, but
# recognised), AES, and
# the ENGINE API that loads the optional GOST engine. Ciphers and protocols nobody here calls are
# left out to shorten the build; the legacy provider too (it is a loadable module, which a static
# build has no use for). Linked statically into the plugin's DLL, OpenSSL pins that DLL (it stays
# mapped after the host frees it): it registers its clean-up with the C runtime of the process,
# which calls it at exit, and an unmapped DLL there ends the process in a crash.
openssl_options=(
    no-shared no-tests no-legacy no-dtls no-srp no-srtp no-ct no-ts no-cmp no-ec2m
    no-aria no-bf no-camellia no-cast no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4
    no-seed no-siphash no-sm2 no-sm3 no-sm4 no-whirlpool
)
# Debian patches OpenSSL's 32-bit x86 assembler for position-independent ELF code (global
# offset table relocations, which COFF cannot hold), so the 32-bit build takes OpenSSL's C code.
if [ "$arch" = i686 ]; then openssl_options+=(no-asm); fi

# The folders OpenSSL bakes in are where a Windows program looks for its configuration file,
# engines and modules at run time (it loads the configuration at start-up). Left to its defaults
# a MinGW build names /usr/local/..., that is C:\usr\local\..., a folder any user of the
# machine may create and fill with a configuration that loads their own DLL into our processes.
# Under Program Files (the default of OpenSSL's own Visual C++ builds) only administrators can
# write; the configuration folder follows the prefix (<prefix>/ssl), since OpenSSL's Configure
# on Linux takes a drive path for a relative one.
case "$arch" in
    x86_64) openssl_options+=("--prefix=C:/Program Files/OpenSSL") ;;
    i686) openssl_options+=("--prefix=C:/Program Files (x86)/OpenSSL") ;;
esac

build_openssl() {
    local source=$1 build=$2 prefix=$3
    mkdir -p "$build"
    (
        cd "$build"
        # CC is put after the cross prefix: the -posix compiler, as for our own code.
        nice "$source/Configure" "$openssl_target" "${openssl_options[@]}" \
            --cross-compile-prefix="$host-" CC=gcc-posix >configure.log 2>&1 \
            || { tail -30 configure.log >&2; exit 1; }
        nice make -j"$jobs" build_libs >build.log 2>&1 || { tail -40 build.log >&2; exit 1; }
    )
    # Headers (the tree's and the generated ones) and the two static libraries: no programs,
    # no manual pages.
    mkdir -p "$prefix/include/openssl" "$prefix/lib"
    cp "$source"/include/openssl/*.h "$build"/include/openssl/*.h "$prefix/include/openssl/"
    cp "$build/libcrypto.a" "$build/libssl.a" "$prefix/lib/"
}

# SQL is read as by Debian's own library on Linux (the defaults); only what a Windows build must
# not have goes: loading extension DLLs.
sqlite_flags=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION)

# SQLite's own tree makes the one-file amalgamation with host tools (tclsh and a native C
# compiler), which does not depend on the target; the amalgamation alone is then cross-compiled.
build_sqlite() {
    local source=$1 build=$2 prefix=$3
    local amalgamation=$source/.nelvo-amalgamation
    if [ ! -f "$amalgamation/sqlite3.c" ]; then
        rm -rf "$amalgamation"
        mkdir -p "$amalgamation"
        (
            cd "$amalgamation"
            nice "$source/configure" --disable-tcl >configure.log 2>&1 \
                || { tail -30 configure.log >&2; exit 1; }
            nice make -j"$jobs" sqlite3.c >build.log 2>&1 || { tail -40 build.log >&2; exit 1; }
        )
    fi
    mkdir -p "$build" "$prefix/include" "$prefix/lib"
    nice "$host-gcc-posix" "${sqlite_flags[@]}" -c "$amalgamation/sqlite3.c" -o "$build/sqlite3.o"
    rm -f "$prefix/lib/libsqlite3.a"
    "$host-ar" rcs "$prefix/lib/libsqlite3.a" "$build/sqlite3.o"
    cp "$amalgamation/sqlite3.h" "$amalgamation/sqlite3ext.h" "$prefix/include/"
}

# ---------------------------------------------------------------------------------------------

# The key of a recipe: the build function, its options and the compiler that runs it.
recipe_hash() {
    local name=$1
    {
        declare -f "build_$name"
        case "$name" in
            openssl) declare -p openssl_options openssl_target host ;;
            sqlite) declare -p sqlite_flags host ;;
        esac
        "$host-gcc-posix" --version | head -1
    } | sha256sum | cut -c1-12
}

# The version last built with a recipe, as the cache remembers it.
remembered_version() { cat "$results/$1-$2.version" 2>/dev/null || true; }
prefix_of() { echo "$results/$1-$2-$3"; }
is_built() { [ -f "$(prefix_of "$@")/.nelvo-built" ]; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt's source lines for the archive the machine already installs from, when it has none.
sources_added=0
ensure_deb_src() {
    local deb822=/etc/apt/sources.list.d/debian.sources
    local ours=/etc/apt/sources.list.d/nelvo-debian-src.sources
    local classic=/etc/apt/sources.list
    local listed
    listed=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list "$classic" \
        2>/dev/null || true)
    if grep -qE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' <<<"$listed"; then
        return 0
    fi
    if [ -f "$deb822" ]; then
        # Every stanza of type deb again, as deb-src: same URIs, suites, components and keys.
        say "adding the archive's source lines ($ours)"
        awk '
            function flush() {
                if (isdeb && stanza != "") { printf "%s%s", sep, stanza; sep = "\n" }
                stanza = ""; isdeb = 0
            }
            /^[[:space:]]*$/ { flush(); next }
            /^#/ { next }
            /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) isdeb = 1
                        stanza = stanza "Types: deb-src\n"; next }
            { stanza = stanza $0 "\n" }
            END { flush() }
        ' "$deb822" | as_root tee "$ours" >/dev/null
    elif [ -f "$classic" ]; then
        say "adding the archive's source lines (/etc/apt/sources.list.d/nelvo-debian-src.list)"
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$classic" \
            | as_root tee /etc/apt/sources.list.d/nelvo-debian-src.list >/dev/null
    else
        die "no apt sources found to derive a deb-src line from"
    fi
    sources_added=1
}

apt_updated=0
apt_update() {
    [ "$apt_updated" -eq 1 ] && return 0
    say "apt-get update"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
    apt_updated=1
}

# The versions of a source package the archive offers, newest first, into archive_versions_found.
# Not run in a subshell: whether apt's lists are fresh is remembered for the next package.
archive_versions_found=()
archive_versions() {
    local package=$1 versions
    ensure_deb_src
    if [ "$sources_added" -eq 1 ] || [ "$refresh" -eq 1 ]; then apt_update; fi
    versions=$(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p')
    if [ -z "$versions" ] && [ "$apt_updated" -eq 0 ]; then
        apt_update
        versions=$(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p')
    fi
    [ -n "$versions" ] || die "the archive has no source package $package"
    # dpkg's order, not sort -V: a "~" sorts before anything, as in 3.0.17-1~deb12u2.
    local sorted=() v i
    for v in $versions; do
        for i in "${!sorted[@]}"; do
            [ "$v" != "${sorted[$i]}" ] || continue 2
            if dpkg --compare-versions "$v" gt "${sorted[$i]}"; then
                sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
                continue 2
            fi
        done
        sorted+=("$v")
    done
    archive_versions_found=("${sorted[@]}")
}

# The unpacked source (Debian's patches applied), shared by both architectures; nothing when the
# archive does not deliver every file of that version.
fetch_source() {
    local package=$1 version=$2
    local dir=$cache/src/$package-$version
    if [ ! -f "$dir/.nelvo-unpacked" ]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        say "apt-get source $package=$version"
        if ! (cd "$dir" && apt-get source -q "$package=$version" >fetch.log 2>&1); then
            grep -E '^(E|Err):' "$dir/fetch.log" >&2 || tail -5 "$dir/fetch.log" >&2
            rm -rf "$dir"
            return 1
        fi
        touch "$dir/.nelvo-unpacked"
    fi
    find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

# The prefix of the version last built with today's recipe, when it is complete; nothing to
# print (and a failure) when the archive is to be asked.
cached_prefix() {
    local name=$1 hash version
    [ "$refresh" -eq 0 ] || return 1
    hash=$(recipe_hash "$name")
    version=$(remembered_version "$name" "$hash")
    [ -n "$version" ] && is_built "$name" "$version" "$hash" || return 1
    prefix_of "$name" "$version" "$hash"
}

# The newest version the archive delivers in full: a mirror may list a security release whose
# files it does not (yet) serve, and then the one before it is built.
provide() {
    local name=$1 package=$2 hash version prefix source
    if cached_prefix "$name"; then return 0; fi
    hash=$(recipe_hash "$name")
    archive_versions "$package"
    for version in "${archive_versions_found[@]}"; do
        prefix=$(prefix_of "$name" "$version" "$hash")
        if is_built "$name" "$version" "$hash"; then
            break
        fi
        if ! source=$(fetch_source "$package" "$version") || [ -z "$source" ]; then
            say "$package $version cannot be fetched; trying the version before it"
            prefix=""
            continue
        fi
        local work=$cache/work/$arch/$name-$version-$hash started=$SECONDS
        say "building $name $version for $arch into $prefix"
        rm -rf "$prefix" "$work"
        # Not as the left side of ||: there, bash would run the build with set -e switched off
        # and go on after a failed step.
        local status=0
        set +e
        (
            set -e
            "build_$name" "$source" "$work" "$prefix"
        )
        status=$?
        set -e
        [ "$status" -eq 0 ] || die "building $name $version for $arch failed"
        date -u +%FT%TZ >"$prefix/.nelvo-built"
        rm -rf "$work"
        say "$name $version for $arch built in $((SECONDS - started)) s"
        break
    done
    [ -n "$prefix" ] || die "no version of $package could be fetched from the archive"
    echo "$version" >"$results/$name-$hash.version"
    echo "$prefix"
}

mkdir -p "$results"
# A warm cache is only read: no lock, no apt.
if found=$(cached_prefix openssl && cached_prefix sqlite); then
    echo "$found"
    exit 0
fi
# Two runs at once (two build folders, two CI jobs) build each library once: the second waits,
# then finds it built.
exec 9>"$cache/.lock"
flock 9
provide openssl openssl
provide sqlite sqlite3
