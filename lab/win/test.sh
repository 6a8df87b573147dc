#!/bin/bash
# test.sh DRIVER OUT: builds the stand-ins into OUT, then drives them with DRIVER (the product's
# own Windows units, tests/lab_win) under Wine in a namespace of its own, and checks on the
# Linux side what each left there. Needs root. Prints "lab-win: all passed" at the end.
set -u
driver=$(realpath "$1")
out=$2
src=$(cd "$(dirname "$0")" && pwd)
bash "$src/build.sh" "$out" || { echo "FAIL: build.sh"; exit 1; }
out=$(cd "$out" && pwd)

W=${WINE:-/usr/lib/wine/wine64}
S=${WINESERVER:-/usr/lib/wine/wineserver}
ns=kvl-st-$$
port=$((47900 + $$ % 50))
state=$(mktemp -d "${TMPDIR:-/tmp}/kvl-st-state.XXXXXX")
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kvl-st-prefix.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 LANG=C.UTF-8 WINE=$W
C=$WINEPREFIX/drive_c
relay=
failed=0
in_ns() { ip netns exec "$ns" "$@"; }
cleanup() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null && wait "$relay" 2>/dev/null
  in_ns "$S" -k >/dev/null 2>&1
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$WINEPREFIX" "$state"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*"; failed=1; }
show() {
  echo "--- driver"; cat "$state/driver.out" 2>/dev/null
  for f in wintun.log netsh.log powershell.log fwp.log relay.log; do echo "--- $f"; cat "$state/$f" 2>/dev/null; done
}
# until SECONDS WHAT COMMAND...: waits for the command to succeed, saying what it waited for.
until_ok() {
  local limit=$1 what=$2; shift 2
  local end=$(( $(date +%s) + limit ))
  while ! "$@" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$end" ]; then fail "waited ${limit}s for $what"; return 1; fi
    sleep 0.2
  done
  echo "  (waited for $what)"
}
said() { tr -d '\r' <"$state/driver.out" | grep -q "^$1"; }
driver_ends() { ! kill -0 "$1" 2>/dev/null; }

ip netns add "$ns" || { echo "FAIL: ip netns add (root?)"; exit 1; }
in_ns ip link set lo up
# An uplink carrying the default route: the interface DHCP would have given the DNS servers.
in_ns ip link add up0 type veth peer name up1
in_ns ip link set up1 up
in_ns ip addr add 192.0.2.10/24 dev up0
in_ns ip link set up0 up
in_ns ip route add default via 192.0.2.1
mkdir -p "/etc/netns/$ns"
printf 'nameserver 192.0.2.53\nnameserver 192.0.2.54\nnameserver 2001:db8::53\n' >"/etc/netns/$ns/resolv.conf"
echo "Variable 243" >"$state/net-kind"

# Started directly (not through a function) so that $! is the relay itself.
ip netns exec "$ns" "$out/kvl-relay" --state "$state" --port "$port" 2>"$state/relay.err" &
relay=$!
until_ok 30 "the relay to listen" test -f "$state/ready" || { cat "$state/relay.err"; exit 1; }

echo "== a fresh prefix in the namespace, the stand-ins installed"
in_ns "$W" wineboot -i </dev/null >/dev/null 2>&1
in_ns "$W" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
in_ns "$S" -w
in_ns "$S" -p
in_ns bash "$src/install.sh" "$WINEPREFIX" "$out" "$port" || { fail "install.sh"; exit 1; }
mkdir -p "$C/kvtest"
cp "$driver" "$C/kvtest/driver.exe"
# The product loads wintun.dll from its own directory, where the installer puts it.
cp "$out/wintun.dll" "$C/kvtest/wintun.dll"

echo "== the adapter, netsh and the ring"
in_ns "$W" 'C:\kvtest\driver.exe' tunnel </dev/null >"$state/driver.out" 2>/dev/null &
drv=$!
if until_ok 240 "the driver to configure the adapter" said configured; then
  addr=$(in_ns ip -4 -o addr show dev Ormesk)
  case $addr in *"inet 10.96.1.2/32 "*) ;; *) fail "address on Ormesk: $addr" ;; esac
  in_ns ip -o link show Ormesk | grep -q " mtu 1280 " || fail "MTU: $(in_ns ip -o link show Ormesk)"
  routes=$(in_ns ip -4 route show dev Ormesk | sed 's/ *$//')
  # Each route's metric 1 plus the interface metric 5.
  for want in "172.28.0.0/15 scope link metric 6" "10.97.0.53 scope link metric 6" "198.51.100.0/24 scope link metric 6" \
              "203.0.113.5 scope link metric 6"; do
    printf '%s\n' "$routes" | grep -qxF "$want" || fail "no route '$want' on Ormesk: $routes"
  done
  printf '%s\n' "$routes" | grep -q "203.0.113.6" && fail "the deleted host route is still there: $routes"
  said 'dns 192.0.2.53 192.0.2.54$' || fail "DNS servers: $(grep '^dns' "$state/driver.out")"
  grep -q "= unknown" "$state/netsh.log" || fail "netsh.log does not record the unknown command"

  in_ns python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.96.1.2", 7000))
print("bound", flush=True)
s.settimeout(200)
d, a = s.recvfrom(2048)
print(d.decode(), a[0], a[1], flush=True)' >"$state/listener.out" 2>&1 &
  listener=$!
  until_ok 30 "the Linux listener on 10.96.1.2:7000" grep -q bound "$state/listener.out"
  touch "$C/kvtest/go-configured"
  # Sent until the ring has it: the driver reads only once the go file is there.
  end=$(( $(date +%s) + 120 ))
  while ! said "ok a datagram from a Linux" && ! said FAIL && [ "$(date +%s)" -lt "$end" ]; do
    in_ns python3 -c '
import socket
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"from-linux", ("172.28.0.9", 5555))'
    sleep 0.3
  done
  until_ok 120 "the datagram written into the ring at the Linux socket" grep -q "^from-ring 172.28.0.9 5555" "$state/listener.out"
  touch "$C/kvtest/go-received"
  kill "$listener" 2>/dev/null
  until_ok 120 "the driver to close the adapter" said closed
  until_ok 30 "the TUN to go with the adapter" sh -c "! ip netns exec $ns ip link show Ormesk"
fi
until_ok 120 "the tunnel driver to end" driver_ends "$drv"
said "driver: passed" || { fail "the tunnel driver"; show; }

echo "== powershell: the connectivity query, the shortcut script; netsh's firewall records"
in_ns "$W" 'C:\kvtest\driver.exe' shell </dev/null >"$state/driver.out" 2>/dev/null
said "driver: passed" || { fail "the shell driver"; show; }
grep -qF "CreateShortcut('C:\\kvtest\\desk\\Кварнел.lnk')" "$state/shortcut.ps1" 2>/dev/null ||
  fail "shortcut.ps1: $(cat "$state/shortcut.ps1" 2>/dev/null)"
grep -q "recorded (the lab has no firewall" "$state/netsh.log" || fail "the firewall calls are not recorded"

echo "== the relay ends on SIGTERM and leaves nothing"
kill "$relay"
wait "$relay"
rc=$?
relay=
[ $rc = 0 ] || fail "the relay ended with $rc"
in_ns ip link show Ormesk >/dev/null 2>&1 && fail "Ormesk is left"
in_ns nft list table inet kvlwfp >/dev/null 2>&1 && fail "the table kvlwfp is left"

if [ $failed = 0 ]; then echo "lab-win: all passed"; else show; fi
exit $failed
