#!/usr/bin/env bash
# Resident memory of the real program: headless, and with the desktop shell on a virtual display
# (Xvfb with a window manager), each in a private HOME with free ports.
#   bench/memory.sh [folder of nelvo-host]      (default build/default/bin)
# Prints a Markdown table: idle resident memory 5 s after the start, and again after eight 1 MiB
# sign requests (refused at the session look-up, after the body was read and parsed) and 10 s
# of rest. The goal for the desktop row is below 60 MiB idle.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/default/bin}")
host=$bin/nelvo-host
[ -x "$host" ] || { echo "memory.sh: no $host (build it first)" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Eight 1 MiB documents to /api/v1/sign on the host's own origin: the body is read and parsed,
# the session look-up then refuses.
big_requests() {
    python3 - "$1" <<'PY'
import base64, json, os, socket, sys
port = int(sys.argv[1])
doc = base64.b64encode(os.urandom(1 << 20)).decode()
body = json.dumps({"keySessID": "0" * 32, "data": doc, "signType": "CAdES_BES"}).encode()
origin = "http://nelvo-plugin.localhost:%d" % port
for _ in range(8):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /api/v1/sign HTTP/1.0\r\nHost: nelvo-plugin.localhost:%d\r\nOrigin: %s\r\n"
               "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % (port, origin, len(body))).encode() + body)
    while s.recv(65536):
        pass
    s.close()
PY
}

# measure <name> <extra env...> -- <host arguments...>
measure() {
    local name=$1; shift
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    local home=$work/$name http https
    http=$(free_port); https=$(free_port)
    mkdir -p "$home/.config/Nelvo/NelvoPlugin" "$home/run"
    chmod 700 "$home/run"
    printf '[Server_HTTP]\nPort=%s\n[Server_HTTPS]\nPort=%s\n' "$http" "$https" \
        > "$home/.config/Nelvo/NelvoPlugin/nelvo-host.ini"
    env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" "${envs[@]}" \
        "$host" "$@" >"$home/out" 2>&1 &
    local pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do grep -q "is running" "$home/out" 2>/dev/null && break; sleep 0.1; done
    grep -q "is running" "$home/out" || { cat "$home/out" >&2; echo "memory.sh: $name did not start" >&2; exit 1; }
    sleep 5
    local idle; idle=$(rss_kib "$pid")
    big_requests "$http"
    sleep 10
    local after; after=$(rss_kib "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v n="$name" -v i="$idle" -v a="$after" 'BEGIN { printf "| %s | %.1f | %.1f |\n", n, i / 1024, a / 1024 }'
}

echo "| run | idle MiB | after eight 1 MiB requests, MiB |"
echo "|---|---|---|"
measure headless -- --headless
if command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    pids+=("$!")
    for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
    display=:$(cat "$work/display")
    if command -v openbox >/dev/null; then DISPLAY=$display openbox >/dev/null 2>&1 & pids+=("$!"); fi
    measure desktop DISPLAY="$display" QT_QPA_PLATFORM=xcb --
else
    echo "memory.sh: no Xvfb, the desktop row is left out" >&2
fi
