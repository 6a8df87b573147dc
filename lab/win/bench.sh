#!/bin/bash
# bench.sh DRIVER OUT [SECONDS]: the packet rate of the lab's Wintun ring both ways, under Wine
# in a namespace of its own (DRIVER: tests/lab_win's lab_win_driver.exe). A figure, not a check.
set -u
driver=$(realpath "$1")
out=$2
secs=${3:-5}
src=$(cd "$(dirname "$0")" && pwd)
bash "$src/build.sh" "$out" || exit 1
out=$(cd "$out" && pwd)
. "$src/setup.sh"

in_ns "$W" 'C:\kvtest\driver.exe' pump "$secs" </dev/null >"$state/driver.out" 2>/dev/null &
drv=$!
until_ok 240 "the adapter" said configured || { show; exit 1; }
touch "$C/kvtest/go-configured"
# Linux to the ring: 1200-byte datagrams as fast as one Python sender goes.
in_ns python3 -c '
import socket, time, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
d = b"x" * 1172
end = time.time() + float(sys.argv[1]) + 30
n = 0
while time.time() < end:
    try:
        s.sendto(d, ("172.28.0.9", 5555)); n += 1
    except OSError:
        pass
' "$secs" &
sender=$!
until_ok $((secs + 60)) "the ring's count" said rx-done
kill "$sender" 2>/dev/null
# The ring to Linux: what one Python receiver takes in.
in_ns python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("10.96.1.2", 7000))
print("bound", flush=True)
s.settimeout(3)
n, t0 = 0, None
try:
    while True:
        s.recv(2048); n += 1
        if t0 is None: t0 = time.time()
        last = time.time()
except socket.timeout:
    pass
if n: print("linux received", n, "datagrams,", int(n / max(last - t0, 1e-3)), "per second", flush=True)
else: print("linux received none", flush=True)
' >"$state/rx.out" 2>&1 &
rx=$!
until_ok 30 "the Linux receiver" grep -q bound "$state/rx.out"
touch "$C/kvtest/go-rx-done"
until_ok $((secs + 60)) "the ring's sending" said tx-done
wait "$rx"
touch "$C/kvtest/go-tx-done"
until_ok 60 "the driver to end" driver_ends "$drv"
tr -d '\r' <"$state/driver.out" | grep -E '^(rx|tx) packets'
grep linux "$state/rx.out"
echo "cpus $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
