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

. "$src/setup.sh"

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
  # The removal's route script: delete lines in its own form, one whose route is not there.
  printf 'interface ipv4 delete route prefix=198.51.100.0/24 interface="Ormesk" store=active\r\ninterface ipv4 delete route prefix=192.0.2.128/25 interface="Ormesk" store=active\r\n' \
    >"$C/kvtest/undo.netsh"
  in_ns "$W" netsh -f 'C:\kvtest\undo.netsh' </dev/null >"$state/undo.out" 2>&1
  rc=$?
  [ $rc = 1 ] || fail "a script with a line that failed ended with $rc, not 1"
  in_ns ip -4 route show dev Ormesk | grep -q "198.51.100.0/24" && fail "the script's delete line left the route: $(in_ns ip -4 route show dev Ormesk)"
  in_ns ip -4 route show dev Ormesk | grep -q "172.28.0.0/15" || fail "the script took a route it did not name"
  grep -qF 'line 1: interface ipv4 delete route prefix=198.51.100.0/24 interface="Ormesk" store=active' "$state/netsh.log" &&
    grep -qF 'line 2: interface ipv4 delete route prefix=192.0.2.128/25' "$state/netsh.log" ||
    fail "netsh.log does not record the script's delete lines"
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

echo "== the ring's rules; the adapter goes with the interface, and with a killed process"
in_ns "$W" 'C:\kvtest\driver.exe' ring </dev/null >"$state/driver.out" 2>/dev/null &
drv=$!
if until_ok 120 "the ring checks" said ring-ready; then
  in_ns ip link del Ormesk || fail "ip link del Ormesk"
  touch "$C/kvtest/go-deleted"
fi
until_ok 120 "the ring driver to end" driver_ends "$drv"
said "driver: passed" || { fail "the ring driver"; show; }
in_ns "$W" 'C:\kvtest\driver.exe' die </dev/null >"$state/driver.out" 2>/dev/null &
drv=$!
if until_ok 120 "the adapter of the process to be killed" said open; then
  in_ns ip link show Ormesk >/dev/null 2>&1 || fail "no Ormesk while the process lives"
  touch "$C/kvtest/go-die"
fi
until_ok 120 "the killed process to end" driver_ends "$drv"
until_ok 30 "the TUN to go with the killed process" sh -c "! ip netns exec $ns ip link show Ormesk"

echo "== powershell: the connectivity query, the shortcut script; netsh's firewall records"
in_ns "$W" 'C:\kvtest\driver.exe' shell </dev/null >"$state/driver.out" 2>/dev/null
said "driver: passed" || { fail "the shell driver"; show; }
grep -qF "CreateShortcut('C:\\kvtest\\desk\\Кварнел.lnk')" "$state/shortcut.ps1" 2>/dev/null ||
  fail "shortcut.ps1: $(cat "$state/shortcut.ps1" 2>/dev/null)"
grep -q "recorded (the lab has no firewall" "$state/netsh.log" || fail "the firewall calls are not recorded"

echo "== fwpuclnt: the product's block becomes the nft table kvlwfp"
table() { in_ns nft list table inet kvlwfp 2>/dev/null; }
rules() { table | grep -c 'comment "filter '; }
# send HOST PORT: "sent" or the error a Linux program gets for a UDP datagram.
send() {
  in_ns python3 -c '
import socket, sys
try:
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", (sys.argv[1], int(sys.argv[2])))
    print("sent")
except OSError as e:
    print(e.strerror)' "$1" "$2"
}
in_ns "$W" 'C:\kvtest\driver.exe' filter </dev/null >"$state/driver.out" 2>/dev/null &
drv=$!
if until_ok 120 "the tunnel-up block" said filters-up; then
  t=$(table)
  [ "$(rules)" = 7 ] || fail "7 rules wanted: $t"
  for want in 'ip daddr 198.51.100.0/24 ip saddr 10.96.0.0/15 counter .* return comment "filter [0-9]* weight 15"' \
              'ip daddr 198.51.100.0/24 counter .* drop comment "filter [0-9]* weight 14"' \
              'ip daddr 203.0.113.5 counter .* drop comment' \
              'ip6 daddr 2000::/3 counter .* drop comment "filter [0-9]* weight 14"' \
              'ip daddr 192.0.2.80 .*udp dport 443 counter .* return comment "filter [0-9]* weight 15"' \
              'udp dport 443 counter .* drop comment "filter [0-9]* weight 13"'; do
    printf '%s\n' "$t" | grep -q -- "$want" || fail "no rule like '$want' in: $t"
  done
  # Highest weight first in the chain: every 15 before every 14 before the 13.
  order=$(printf '%s\n' "$t" | grep -o 'weight [0-9]*' | awk '{print $2}' | tr '\n' ' ')
  [ "$order" = "15 15 15 14 14 14 13 " ] || fail "weight order: $order"
  # What a Linux program in the namespace meets.
  [ "$(send 198.51.100.7 9)" = "Operation not permitted" ] || fail "a listed range outside the tunnel: $(send 198.51.100.7 9)"
  [ "$(send 192.0.2.99 443)" = "Operation not permitted" ] || fail "QUIC to a non-entrance: $(send 192.0.2.99 443)"
  [ "$(send 192.0.2.80 443)" = "sent" ] || fail "QUIC to the entrance: $(send 192.0.2.80 443)"
  [ "$(send 192.0.2.99 53)" = "sent" ] || fail "unlisted UDP: $(send 192.0.2.99 53)"
  touch "$C/kvtest/go-filters-up"
  if until_ok 120 "the tunnel-down block" said filters-down; then
    [ "$(rules)" = 5 ] || fail "5 rules wanted: $(table)"
    table | grep -q 203.0.113.5 && fail "the deleted address filter is still a rule: $(table)"
  fi
  touch "$C/kvtest/go-filters-down"
fi
until_ok 120 "the filter driver to end" driver_ends "$drv"
said "driver: passed" || { fail "the filter driver"; show; }
[ "$(rules)" = 5 ] || fail "the filters of a process that ended without closing stay: $(table)"

in_ns "$W" 'C:\kvtest\driver.exe' sweep </dev/null >"$state/driver.out" 2>/dev/null
said "driver: passed" || { fail "the sweep driver"; show; }
table >/dev/null && fail "the table is left after the sweep: $(table)"
sublayer='{B7E1A014-6C0D-4E21-8B5A-7109C4E21844}'
held() { head -1 "$state/fwp.state" 2>/dev/null; }
[ "$(held)" = "sublayers 1 filters 0" ] && grep -q "^sublayer $sublayer " "$state/fwp.state" ||
  fail "the sublayer does not outlive its processes: $(cat "$state/fwp.state")"

echo "== fwpuclnt: a transaction applies at its commit, all at once, or not at all"
in_ns "$W" 'C:\kvtest\driver.exe' txn </dev/null >"$state/driver.out" 2>/dev/null &
drv=$!
if until_ok 120 "the open transaction" said txn-open; then
  table >/dev/null && fail "the open transaction changed the table: $(table)"
  touch "$C/kvtest/go-txn-open"
  if until_ok 120 "the commit" said txn-committed; then
    [ "$(rules)" = 2 ] || fail "2 rules after the commit: $(table)"
  fi
  touch "$C/kvtest/go-txn-committed"
fi
until_ok 120 "the transaction driver to end" driver_ends "$drv"
said "driver: passed" || { fail "the transaction driver"; show; }
grep -q "the transaction's changes are dropped" "$state/fwp.log" || fail "fwp.log does not record the abort"
grep -q "refused 0x80320035: cannot translate match type" "$state/fwp.log" || fail "fwp.log does not record the refusal"

echo "== fwpuclnt: the removal deletes the filters, then the sublayer, as the engine allows it"
in_ns "$W" 'C:\kvtest\driver.exe' remove </dev/null >"$state/driver.out" 2>/dev/null &
drv=$!
if until_ok 120 "the filter in the sublayer" said remove-ready; then
  [ "$(held)" = "sublayers 1 filters 1" ] || fail "one sublayer and one filter wanted: $(cat "$state/fwp.state")"
  [ "$(rules)" = 1 ] || fail "1 rule wanted: $(table)"
  grep -q "refused 0x8032000a: 1 filters are in the sublayer" "$state/fwp.log" || fail "fwp.log does not record FWP_E_IN_USE"
  touch "$C/kvtest/go-remove-ready"
fi
until_ok 120 "the removal driver to end" driver_ends "$drv"
said "driver: passed" || { fail "the removal driver"; show; }
[ "$(held)" = "sublayers 0 filters 0" ] || fail "the engine still holds: $(cat "$state/fwp.state")"
table >/dev/null && fail "the table is left after the removal: $(table)"

echo "== the lab's switch holds the first service start, and only that one"
echo 3 >"$C/kvlab/hold-service-start"
in_ns "$W" 'C:\kvtest\driver.exe' hold --service </dev/null >"$state/driver.out" 2>/dev/null
said "held [3-9]" || fail "the first start was not held: $(cat "$state/driver.out")"
[ -f "$C/kvlab/hold-service-start.used" ] && [ ! -f "$C/kvlab/hold-service-start" ] || fail "the switch was not used up"
in_ns "$W" 'C:\kvtest\driver.exe' hold --service </dev/null >"$state/driver.out" 2>/dev/null
said "held 0" || fail "the second start was held: $(cat "$state/driver.out")"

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
