#!/usr/bin/env bash
# Pictures of what a person sees of the host: the four kinds of the confirmation dialog, the
# question about an unknown domain, the window's status and settings pages, and the tray menu. The real program runs the way a user
# meets it (a virtual X display with a window manager and a system tray, a HOME of its own with
# the demo key store) and is driven by real requests and key presses.
#
#   docs/screenshots.sh [BIN_FOLDER]     (default build/default/bin)
#
# BIN_FOLDER holds nelvo-host, npNelvoPluginZRB.so and nelvo-keytool; build them with
#   cmake --build --preset default --target nelvo-host npNelvoPluginZRB nelvo-keytool
# Needs (Debian) xvfb, xauth, x11-utils, openbox, trayer, xdotool, imagemagick, curl, python3. Writes docs/images/*.png and
# prints the files it wrote.
set -Eeuo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(cd "${1:-$repo/build/default/bin}" 2>/dev/null && pwd) || {
    echo "screenshots: no bin folder ${1:-$repo/build/default/bin}" >&2
    exit 2
}
out=$repo/docs/images

fail() {
    echo "screenshots: $*" >&2
    exit 1
}

for tool in Xvfb xauth mcookie openbox trayer xdotool xwininfo xprop import convert curl python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing (see the package list in the notes)"
done
for file in nelvo-host npNelvoPluginZRB.so nelvo-keytool; do
    [[ -f $bin/$file ]] || fail "$bin/$file is missing"
done
# A settings file beside the program wins over the private one below.
[[ ! -e $bin/nelvo-host.ini ]] || fail "$bin/nelvo-host.ini would be used instead of a private settings file"

# --- everything the script starts, ended on the way out ------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/nelvo-shots.XXXXXX")
pids=()
host_pid=
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [[ -n $host_pid ]] && kill -0 "$host_pid" 2>/dev/null; then
        # The program's own way out first: listeners stopped, temporary files deleted.
        timeout 10 env "${run_env[@]}" "$bin/nelvo-host" exit >/dev/null 2>&1 || true
        for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$host_pid" 2>/dev/null || true
    fi
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for pid in ${host_pid:+"$host_pid"} "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'echo "screenshots: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# --- a private HOME with the demo key store ---------------------------------------------------

home=$work/home
mkdir -m 700 "$home" "$work/run"
mkdir -p "$home/.config/Nelvo/NelvoPlugin" "$home/.local/share" "$home/.cache"

# The default ports when both are free, so that the pictures show what a user sees (the
# settings at their defaults keep the window's tabs hidden); else two free ones. The host may
# still move a port that is taken meanwhile: the ports used below are the ones it reports.
read -r http_port https_port < <(python3 - <<'EOF'
import socket
def taken(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0
if not taken(11741) and not taken(11742):
    print(11741, 11742)
else:
    held = [socket.socket() for _ in range(2)]
    for s in held:
        s.bind(("127.0.0.1", 0))
    print(*(s.getsockname()[1] for s in held))
EOF
)
printf '[Server_HTTP]\nPort=%s\n\n[Server_HTTPS]\nPort=%s\n' "$http_port" "$https_port" \
    >"$home/.config/Nelvo/NelvoPlugin/nelvo-host.ini"

# Nothing of the caller's session: no D-Bus (the tray icon must go to our tray, not to the
# caller's desktop), no Wayland, no Qt platform override, no key store elsewhere.
run_env=(
    -i
    PATH="$PATH"
    HOME="$home"
    XDG_CONFIG_HOME="$home/.config"
    XDG_DATA_HOME="$home/.local/share"
    XDG_CACHE_HOME="$home/.cache"
    XDG_RUNTIME_DIR="$work/run"
    TMPDIR="$work"
    LANG=C.UTF-8
)
x() { env "${run_env[@]}" "$@"; }

x "$bin/nelvo-keytool" demo >/dev/null
cert_pem=$home/.local/share/NelvoPlugin/keys/NelvoDemoUser/certificate.pem
[[ -f $cert_pem ]] || fail "nelvo-keytool demo made no $cert_pem"
# The Base64 of the DER form is the PEM body without its armour lines.
cert=$(sed '/^-----/d' "$cert_pem" | tr -d '\n')

# --- the desktop: X server, window manager, system tray --------------------------------------

cookie=$(mcookie)
touch "$work/server.auth" "$home/.Xauthority"
xauth -q -f "$work/server.auth" add :0 . "$cookie"
Xvfb -displayfd 3 -auth "$work/server.auth" -nolisten tcp -screen 0 1024x768x24 \
    3>"$work/display" >"$work/xvfb.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.out")"
display=:$(head -n1 "$work/display")
xauth -q -f "$home/.Xauthority" add "$display" . "$cookie"
run_env+=(DISPLAY="$display" XAUTHORITY="$home/.Xauthority")
for _ in $(seq 100); do x xprop -root >/dev/null 2>&1 && break; sleep 0.05; done
x xprop -root >/dev/null || fail "cannot reach the X server on $display: $(cat "$work/xvfb.out")"
screen_w=1024
screen_h=768

env "${run_env[@]}" openbox --sm-disable >"$work/openbox.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    x xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
done
x xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' ||
    fail "the window manager did not come up: $(cat "$work/openbox.out")"
env "${run_env[@]}" trayer --edge bottom --align right --widthtype percent --width 100 \
    --height 28 --SetDockType true --SetPartialStrut true --transparent false \
    --tint 0xd6d6d6 >"$work/trayer.out" 2>&1 &
pids+=($!)
tray=$(x timeout 10 xdotool search --sync --onlyvisible --class '^trayer$' | head -n1) ||
    fail "the system tray did not come up: $(cat "$work/trayer.out")"
# A plain desktop colour instead of the X server's black (set once the window manager runs,
# which would otherwise clear it). display ends non-zero even when it did it.
x convert -size "${screen_w}x$screen_h" xc:'#3b6e8f' "$work/root.png"
x display -window root "$work/root.png" >/dev/null 2>&1 || true

# --- helpers -----------------------------------------------------------------------------------

# Waits for a visible window whose name matches the pattern; prints its id. Polled often, so
# that the dialog's countdown is where the pictures expect it.
window() {
    local id
    for _ in $(seq 200); do
        id=$(x xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1) || true
        [[ -n $id ]] && break
        sleep 0.05
    done
    echo "$id"
}

# A window with its frame, as the window manager draws it.
shoot_window() { # id, name
    sleep 0.3 # the first paint
    x import -window "$1" -frame "$work/$2.png"
    keep "$2"
}

shoot_region() { # x, y, w, h, name
    x import -window root -crop "$3x$4+$1+$2" +repage "$work/$5.png"
    keep "$5"
}

written=()
keep() { # name: a small palette PNG in docs/images
    convert "$work/$1.png" -strip -colors 256 -define png:compression-level=9 \
        -define png:exclude-chunks=date,time "PNG8:$out/$1.png"
    written+=("docs/images/$1.png")
}

# The dialog takes no keys (its buttons greyed) during its first second: pictures are taken
# after it, as a person mostly sees the dialog ("… через 29 сек.").
shoot_dialog() { # id, name
    sleep 1.2
    shoot_window "$1" "$2"
}

answer() { # id, key
    # A question that becomes the active window takes no key for a second.
    x xdotool windowactivate --sync "$1"
    sleep 1.2
    x xdotool key "$2"
}

# A request from a background client, its reply (body, then the status on the last line) in a file.
request() { # operation, JSON body, reply file, [origin]
    curl -s -m 60 -H "Origin: ${4:-$origin}" -H 'Content-Type: application/json' \
        -w '\n%{http_code}' --data-binary "$2" "http://127.0.0.1:$http_port/api/v1/$1" >"$3" &
    client=$!
}

status_of() { tail -n1 "$1"; }

# --- the program -------------------------------------------------------------------------------

env "${run_env[@]}" "$bin/nelvo-host" >"$work/host.out" 2>&1 &
host_pid=$!
for _ in $(seq 300); do
    grep -q '^  HTTPS:' "$work/host.out" && break
    kill -0 "$host_pid" 2>/dev/null || fail "nelvo-host ended: $(cat "$work/host.out")"
    sleep 0.1
done
http_port=$(sed -n 's|^  HTTP: *http://localhost:\([0-9]*\)/.*|\1|p' "$work/host.out")
[[ -n $http_port ]] || fail "nelvo-host did not say where it listens: $(cat "$work/host.out")"
# The host's own name is trusted on its own ports.
origin=http://nelvo-plugin.localhost:$http_port

# --- the four kinds of the confirmation dialog -------------------------------------------------

# Asks one operation, photographs the question it raises and answers it with a key; the reply
# must have the status expected. Sets $reply to the reply file.
question() { # operation, JSON body, window title, picture, key, expected status
    reply=$work/$1
    request "$1" "$2" "$reply"
    local id
    id=$(window "$3")
    [[ -n $id ]] || fail "no question for $1"
    shoot_dialog "$id" "$4"
    answer "$id" "$5"
    wait "$client" || true
    [[ $(status_of "$reply") == "$6" ]] || fail "$1 answered $(cat "$reply")"
}

# Allowed: the key's session for the signing questions below.
question initkey "{\"X509data\":\"$cert\",\"authData\":\"\"}" 'Запрос на использование ключей' \
    dialog-initkey Return 200
session=$(head -n1 "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["keySessID"])')

docs='"0J/Qu9Cw0YLRkdC20L3QvtC1INC/0L7RgNGD0YfQtdC90LjQtQ==","0KHRh9GR0YIg4oSWIDE=","0JDQutGCINGB0LLQtdGA0LrQuA=="'
question sign "{\"keySessID\":\"$session\",\"signType\":\"CMS\",\"data\":[$docs]}" \
    'Подпись документов' dialog-sign Escape 401
question signpreinit "{\"keyInfo\":{\"X509data\":\"$cert\"},\"signType\":\"CMS\",\"data\":[${docs%,*}]}" \
    'Подпись документов' dialog-signpreinit Escape 401
question generatekey '{"subject":[{"commonName":"Петров Пётр Петрович","country":"RU"}],"keyAlg":"EC","keyLength":"","cryptoProvider":"","keyUsageTypes":"DIGITAL_SIGNATURE"}' \
    'Запрос на генерацию ключей' dialog-generatekey Escape 401

# --- the question about an unknown domain --------------------------------------------------------

# The request is refused at once; the question comes up in the background.
curl -s -m 60 -H 'Origin: https://bank.example' -w '\n%{http_code}' \
    "http://127.0.0.1:$http_port/api/v1/version" >"$work/domain"
[[ $(status_of "$work/domain") == 403 ]] || fail "the unknown domain answered $(cat "$work/domain")"
id=$(window '^Подтверждение')
[[ -n $id ]] || fail "no domain question"
shoot_window "$id" dialog-domain
answer "$id" Escape
# No window is left behind.
for _ in $(seq 50); do
    [[ -z $(x xdotool search --onlyvisible --name '^Nelvo Plugin Host \[ZRB\]$' 2>/dev/null) ]] && break
    sleep 0.1
done

# --- the tray icon and its menu ------------------------------------------------------------------

# The requests above make the idle check show the icon; it is a window embedded in the tray.
icon=
for _ in $(seq 50); do
    icon=$(x xwininfo -tree -id "$tray" | sed -n 's/.*"nelvo-host" "nelvo-host").* \([0-9]*\)x\([0-9]*\)+-\?[0-9]*+-\?[0-9]* *+\([0-9]*\)+\([0-9]*\)$/\1 \2 \3 \4/p' | head -n1)
    [[ -n $icon ]] && break
    sleep 0.1
done
[[ -n $icon ]] || fail "no tray icon"
read -r icon_w icon_h icon_x icon_y <<<"$icon"
# Near the icon's top edge, so that the menu opens above the icon and leaves it in sight.
x xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + 2)) click 3
menu=
for _ in $(seq 50); do
    for w in $(x xdotool search --onlyvisible --class '^nelvo-host$' 2>/dev/null); do
        geometry=$(x xwininfo -id "$w" | sed -n 's/^ *Absolute upper-left [XY]: *//p; s/^ *Width: *//p; s/^ *Height: *//p' | tr '\n' ' ')
        read -r mx my mw mh <<<"$geometry"
        # The menu: the popup right above the tray, not the icon itself.
        if ((my < icon_y && mh > icon_h)); then menu="$mx $my $mw $mh"; fi
    done
    [[ -n $menu ]] && break
    sleep 0.1
done
[[ -n $menu ]] || fail "the tray menu did not open"
read -r mx my mw mh <<<"$menu"
sleep 0.3
left=$((mx - 120 < 0 ? 0 : mx - 120))
top=$((my - 24 < 0 ? 0 : my - 24))
shoot_region "$left" "$top" $((screen_w - left)) $((screen_h - top)) tray-menu
x xdotool key Escape
x xdotool mousemove 10 10

# --- the window, shown by a second start of the program ------------------------------------------

x timeout 10 "$bin/nelvo-host" >/dev/null 2>&1 || fail "the second start failed"
id=$(window '^Nelvo Plugin Host \[ZRB\]$')
[[ -n $id ]] || fail "a second start showed no window"
x xdotool windowactivate --sync "$id"
shoot_window "$id" window-status
# The settings are at their defaults, so their tab shows only after Ctrl+Alt+D.
x xdotool key ctrl+alt+d ctrl+Tab
shoot_window "$id" window-domains
# Focus onto the inner tab bar (after "Выставить по умолчанию"), then its next page.
x xdotool key Tab Tab Right
shoot_window "$id" window-ports

# --- the end -------------------------------------------------------------------------------------

x timeout 10 "$bin/nelvo-host" exit >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "nelvo-host did not end on \"exit\""
wait "$host_pid" || fail "nelvo-host ended with status $?: $(cat "$work/host.out")"
host_pid=

printf '%s\n' "${written[@]}"
