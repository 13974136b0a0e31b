#!/usr/bin/env bash
# Installs Nelvo Plugin Host for the current user, without root, from the folder this script was
# unpacked into (the installer file's program unpacks it and runs it):
#   install.sh [--mode unattended|text] [--unattendedmodeui none|minimal|minimalWithDialogs]
#              [--no-start]
#   install.sh --uninstall
#
# Where things go:
#   ~/.local/lib/nelvo-host/versions/<version>-<n>/   the programs and the plugin of one version
#   ~/.local/lib/nelvo-host/current                   link to the version in use
#   ~/.local/bin/nelvo-host, nelvo-keytool, nelvo-host-uninstall   links through "current"
#   $XDG_DATA_HOME/applications, icons/hicolor, man/man1            menu entry, icons, manuals
#   $XDG_CONFIG_HOME/autostart/nelvo-host.desktop                  start with the session
#   ~/.local/lib/nelvo-host/installed-files          every file and folder put there (uninstall)
#
# A new version is unpacked beside the old one and checked before the "current" link is turned
# to it in one rename: an installation cut off at any point leaves the old version or the new one
# in use, never neither. The user's settings, keys, TLS material and logs are not the
# installation's and are never touched.
set -euo pipefail
umask 022

product=nelvo-host
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
quiet=false
start=true
action=install
# The link ~/.local/bin/nelvo-host-uninstall runs this script under that name.
case $(basename "$0") in *-uninstall) action=uninstall ;; esac

say() { $quiet || echo "$product installer: $*"; log_line "$*"; }
die() {
    echo "$product installer: $*" >&2
    log_line "FAILED: $*"
    exit 1
}
log_line() { [ -n "${install_log:-}" ] && [ -d "${lib:-}" ] && echo "$(date '+%F %T') $*" >> "$install_log" || true; }

usage() {
    cat <<EOF
usage: $(basename "${NELVO_SETUP_FILE:-$0}") [--mode unattended|text] [--unattendedmodeui none|minimal|minimalWithDialogs] [--no-start]
       $(basename "${NELVO_SETUP_FILE:-$0}") --uninstall

Installs Nelvo Plugin Host into your home folder (no root needed), or upgrades it in place:
the programs into ~/.local/lib/nelvo-host, commands into ~/.local/bin, a menu entry and an
autostart entry; trusts the host's local CA in your browsers, ends a running host and starts
the new one (unless --no-start). --uninstall removes everything the installer put there; your
settings, keys and logs stay.
EOF
}

while [ $# -gt 0 ]; do
    case $1 in
        --mode)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            case $2 in unattended | text) ;; *) echo "unknown mode: $2" >&2; exit 2 ;; esac
            shift 2 ;;
        --unattendedmodeui)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            case $2 in
                none) quiet=true ;;
                minimal | minimalWithDialogs) ;;
                *) echo "unknown unattended UI: $2" >&2; exit 2 ;;
            esac
            shift 2 ;;
        --no-start) start=false; shift ;;
        --uninstall) action=uninstall; shift ;;
        --help | -h) usage; exit 0 ;;
        *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
done

[ -n "${HOME:-}" ] && [ -d "$HOME" ] || die "HOME is not set or is not a folder"
case $HOME in /*) ;; *) die "HOME is not an absolute path: $HOME" ;; esac
case $HOME in *$'\n'* | *$'\r'*) die "HOME contains a line break" ;; esac
data=${XDG_DATA_HOME:-$HOME/.local/share}
config=${XDG_CONFIG_HOME:-$HOME/.config}
case $data in /*) ;; *) data=$HOME/.local/share ;; esac
case $config in /*) ;; *) config=$HOME/.config ;; esac
lib=$HOME/.local/lib/$product
bin=$HOME/.local/bin
manifest=$lib/installed-files
install_log=$lib/install.log

# --- what the installation holds ---------------------------------------------------------------

# "F path" for every file or link written, "D path" for every folder made; the uninstall removes
# these and nothing else. Each is added to the list on disk before it is made, so a run cut off at
# any point leaves nothing the list does not name.
declare -A recorded=()
record() {
    [ -z "${recorded["$1 $2"]:-}" ] || return 0
    recorded["$1 $2"]=1
    [ -d "$lib" ] && echo "$1 $2" >> "$manifest"
    return 0
}
load_manifest() {
    [ -f "$manifest" ] || return 0
    local line
    while IFS= read -r line; do
        case $line in "F /"* | "D /"*) recorded["$line"]=1 ;; esac
    done < "$manifest"
}
# The list without repeats, in one rename.
save_manifest() {
    local tmp=$manifest.new.$$
    printf '%s\n' "${!recorded[@]}" | LC_ALL=C sort > "$tmp"
    mv -f "$tmp" "$manifest"
}

# Makes a folder with its missing parents, each recorded as ours.
make_dir() {
    local dir=$1 missing=()
    while [ ! -d "$dir" ]; do
        missing=("$dir" "${missing[@]}")
        dir=$(dirname "$dir")
    done
    for dir in "${missing[@]}"; do
        record D "$dir"
        mkdir "$dir"
    done
}

# Writes a file in one rename, so that a reader sees the old content or the new one. A temporary
# file a cut-off run left beside the target goes first.
put_file() {
    local source=$1 target=$2 mode=$3
    make_dir "$(dirname "$target")"
    record F "$target"
    rm -f "$target".nelvo-new.*
    local tmp=$target.nelvo-new.$$
    cp "$source" "$tmp"
    chmod "$mode" "$tmp"
    mv -f "$tmp" "$target"
}

put_link() {
    local to=$1 link=$2
    make_dir "$(dirname "$link")"
    record F "$link"
    rm -f "$link".nelvo-new.*
    local tmp=$link.nelvo-new.$$
    ln -s "$to" "$tmp"
    mv -Tf "$tmp" "$link"
}

# A desktop entry's Exec value for a path: quoted, with the characters the quoting and the
# string rules reserve escaped.
exec_value() {
    local quoted
    quoted=$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
    printf '"%s"' "$quoted"
}

put_desktop_entry() {
    local source=$1 target=$2 program=$3 tmp
    tmp=$(mktemp)
    sed -e "s|^Exec=.*|Exec=$(exec_value "$program" | sed -e 's/[\\|&]/\\&/g')|" "$source" > "$tmp"
    put_file "$tmp" "$target" 0644
    rm -f "$tmp"
}

# --- the running host ----------------------------------------------------------------------------

# True when a process of this user runs a program from the folder.
runs_from() {
    local folder=$1 proc exe
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        case $exe in "$folder"/*) return 0 ;; esac
    done
    return 1
}

# Ends the user's running host (there is one per user) and waits until it has gone.
stop_host() {
    local program=$1 out deadline=$((SECONDS + 60))
    while [ $SECONDS -lt $deadline ]; do
        out=$("$program" exit 2>&1) || true
        case $out in *"no running instance to end"*) return 0 ;; esac
        sleep 0.5
    done
    return 1
}

start_host() {
    local program=$1 folder=$2 args=()
    [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || args=(--headless)
    # Without the installation lock (descriptor 9): the host outlives this script.
    setsid -f "$program" "${args[@]}" < /dev/null > /dev/null 2>&1 9>&- || return 1
    local deadline=$((SECONDS + 10))
    while [ $SECONDS -lt $deadline ]; do
        runs_from "$folder" && return 0
        sleep 0.2
    done
    return 1
}

# --- install ------------------------------------------------------------------------------------

missing_libraries() {
    local file
    for file in "$@"; do
        ldd "$file" 2>/dev/null | awk '/not found/ { print $1 }'
    done | sort -u | tr '\n' ' '
}

install_product() {
    local version
    version=$(cat "$here/VERSION")
    [ -x "$here/program/$product" ] || die "the installer holds no program"

    make_dir "$lib"
    exec 9> "$lib/.lock"
    flock -w 300 9 || die "another installation is running"
    load_manifest
    # Whether made now or before, the folder is the installation's; the folders made above it
    # before the list existed are written into it now.
    record D "$lib"
    save_manifest
    say "installing version $version into $lib"

    # Leftovers of a run that was cut off before its version was complete.
    rm -rf "$lib"/versions/*.partial
    make_dir "$lib/versions"
    local name=$version-$(date +%s)-$$
    local staged=$lib/versions/$name
    cp -R "$here/program" "$staged.partial"
    cp "$here/install.sh" "$staged.partial/$product-setup"
    chmod 0755 "$staged.partial/$product-setup"
    mv "$staged.partial" "$staged"

    # The new version must run here before it is put in use.
    local missing
    missing=$(missing_libraries "$staged/$product" "$staged/nelvo-keytool" "$staged"/*.so)
    if [ -n "$missing" ] || ! "$staged/$product" --help > /dev/null 2>&1; then
        rm -rf "$staged"
        [ -n "$missing" ] && die "the program cannot run here: missing libraries: $missing"
        die "the program cannot run here ($staged/$product --help failed)"
    fi

    local previous=
    [ -L "$lib/current" ] && previous=$(readlink "$lib/current")
    put_link "versions/$name" "$lib/current"
    save_manifest
    say "version $version is in use"

    local current=$lib/current
    put_link "../lib/$product/current/$product" "$bin/$product"
    put_link "../lib/$product/current/nelvo-keytool" "$bin/nelvo-keytool"
    put_link "../lib/$product/current/$product-setup" "$bin/$product-uninstall"
    put_desktop_entry "$here/share/applications/$product.desktop" \
        "$data/applications/$product.desktop" "$bin/$product"
    put_desktop_entry "$here/autostart/$product.desktop" "$config/autostart/$product.desktop" \
        "$bin/$product"
    local file relative
    while IFS= read -r -d '' file; do
        relative=${file#"$here/share/"}
        case $relative in applications/*) continue ;; esac
        put_file "$file" "$data/$relative" 0644
    done < <(find "$here/share" -type f -print0)
    save_manifest

    # The host that runs (an older version, or the one that started this update) goes, and the
    # versions nothing runs from any more with it.
    if ! stop_host "$current/$product"; then
        say "the running host did not end within a minute; the new version starts at the next login"
        start=false
    fi
    local old
    for old in "$lib"/versions/*; do
        [ "$old" = "$staged" ] && continue
        if runs_from "$old"; then
            say "kept $old: a program still runs from it"
        else
            rm -rf "$old"
        fi
    done
    [ -n "$previous" ] && say "replaced ${previous#versions/}"

    local trust
    if trust=$("$current/$product" --install-ca 2>&1); then
        say "browsers trust the host's local CA: ${trust//$'\n'/; }"
    else
        say "the local CA could not be put into every browser (${trust//$'\n'/; }); run: $product --install-ca"
    fi

    if $start; then
        if start_host "$current/$product" "$staged"; then
            say "the host runs"
        else
            say "the host did not start; start it from the menu or with $bin/$product"
        fi
    fi
    say "done: version $version installed"
}

# --- uninstall ----------------------------------------------------------------------------------

uninstall_product() {
    [ -d "$lib" ] || { say "nothing is installed in $lib"; return 0; }
    exec 9> "$lib/.lock"
    flock -w 300 9 || die "an installation is running"
    load_manifest
    say "removing the installation in $lib"
    if runs_from "$lib" && ! stop_host "$lib/current/$product"; then
        die "the running host does not end; nothing was removed"
    fi
    local out
    if [ -x "$lib/current/$product" ] && out=$("$lib/current/$product" --remove-ca 2>&1); then
        say "${out//$'\n'/; }"
    elif [ -x "$lib/current/$product" ]; then
        say "the local CA could not be taken out of every browser: ${out//$'\n'/; }"
    fi
    local entry path
    # Files first, then folders deepest first, each only when it is still empty.
    while IFS= read -r entry; do
        path=${entry#F }
        case $path in "$lib"/*) continue ;; esac
        rm -f "$path" "$path".nelvo-new.*
    done < <(printf '%s\n' "${!recorded[@]}" | grep '^F ' || true)
    rm -rf "$lib"
    while IFS= read -r entry; do
        path=${entry#D }
        [ "$path" = "$lib" ] && continue
        rmdir "$path" 2> /dev/null || true
    done < <(printf '%s\n' "${!recorded[@]}" | grep '^D ' | LC_ALL=C sort -r || true)
    install_log=
    say "removed; your settings, keys and logs stay in your home folder"
}

case $action in
    install) install_product ;;
    uninstall) uninstall_product ;;
esac
