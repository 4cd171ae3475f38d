#!/usr/bin/env bash
# Starts a private TigerVNC Xvnc on a free display with an xterm scrolling text and a clock on it,
# shows it through kqdrawing-vnc (in a window when an X display answers, otherwise headless for 5
# seconds, writing vnc-demo.png), then stops everything it started.
# Usage: scripts/vnc-demo.sh VIEWER [viewer options...]
set -euo pipefail
viewer="$1"
shift

display=""
for n in $(seq 150 199); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ] &&
        ! (exec 3<>"/dev/tcp/127.0.0.1/$((5900 + n))") 2>/dev/null; then
        display=$n
        break
    fi
done
if [ -z "$display" ]; then
    echo "no free display among :150 to :199 for Xvnc" >&2
    exit 1
fi
port=$((5900 + display))

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# Loopback only, no password: nothing outside this machine can reach it.
Xvnc ":$display" -geometry 1280x800 -depth 24 -localhost -rfbport "$port" -nolisten tcp \
    -SecurityTypes None -AlwaysShared >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
DISPLAY=":$display" xterm -geometry 100x40+20+20 -e sh -c \
    'while :; do date; ls -l /usr/bin | head -n 30; sleep 0.5; done' >/dev/null 2>&1 &
pids+=($!)
DISPLAY=":$display" xclock -update 1 -geometry 200x200+1000+40 >/dev/null 2>&1 &
pids+=($!)
sleep 1

echo "a private Xvnc on :$display (port $port) with an xterm and a clock"
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    "$viewer" "127.0.0.1::$port" "$@"
else
    echo "no X display answers: viewing it headless for 5 seconds"
    "$viewer" "127.0.0.1::$port" --headless --seconds 5 --snapshot vnc-demo.png "$@"
fi
