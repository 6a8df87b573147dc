# shellcheck shell=bash
# Sourced by test.sh and bench.sh (with driver, out and src set): a namespace of its own with an
# uplink, the relay in it, a fresh Wine prefix booted inside it with the stand-ins installed and
# the driver in C:\kvtest beside wintun.dll. Everything goes again on exit.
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

