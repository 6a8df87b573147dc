#!/usr/bin/env bash
# Tunnel throughput and idle memory, measured (never asserted in tests):
#   sudo bench/engine/iperf.sh [BUILD_DIR]     (default build/linux; DURATION=10 STREAMS="1 4"
#   COMBOS="wggo:wggo ours:ours ..." picks pairs, the ratio needs wggo:wggo among them;
#   ROUNDS=N repeats them all and adds the medians; MEMORY=0 skips the idle memory figure)
# Runs iperf3 TCP between two network namespaces joined by a veth, through
#   wireguard-go <-> wireguard-go, ours <-> wireguard-go, wireguard-go <-> ours, ours <-> ours,
# and over the bare veth, and prints each as Gbit/s and as a ratio to wireguard-go <-> wireguard-go.
# "ours" is `kvarnel-lab wg` (our engine on the Linux TUN device); EXTRA="--no-coalesce" etc. are
# passed to it (EXTRA="--crypto-path avx2" measures the AVX2 crypto on a machine with AVX-512;
# "--checksum-path scalar|avx2" does the same for the TUN checksum). Beside each figure: both
# engines' CPU seconds per GB received (from their own utime + stime; on a shared host steadier
# than the throughput), and the larger of the two engines' peak resident memory. Also prints the
# resident memory of an idle engine with one peer. IPERF_CC=cubic picks the sending TCP's
# congestion control (default: the host's; Windows sends with CUBIC).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/linux}
lab=$build/hosts/lab/kvarnel-lab
wgd=$build/hosts/lab/kvarnel-wg  # the engine daemon alone, for the memory figure
[ -x "$lab" ] || { echo "no $lab: build the linux preset first"; exit 1; }
duration=${DURATION:-10}
streams=${STREAMS:-"1 4"}
extra=${EXTRA:-}
tag=kvb$$
pids=()
nss=()

cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for n in "${nss[@]:-}"; do
    [ -n "$n" ] || continue
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
  done
  pids=()
  nss=()
}
trap cleanup EXIT

# daemon NS IFNAME KIND -> pid (a private /run/wireguard per daemon)
daemon() {
  local ns=$1 ifn=$2 kind=$3 cmd
  if [ "$kind" = ours ]; then cmd="exec ${OURS:-$lab} wg $extra $ifn"; else cmd="exec /usr/bin/wireguard-go -f $ifn"; fi
  ip netns exec "$ns" unshare -m --propagation private sh -c \
    "mkdir -p /run/wireguard && mount -t tmpfs kvwg /run/wireguard && $cmd" >"/tmp/$tag-$ifn.log" 2>&1 &
  echo $!
}

wgc() { local pid=$1; shift; nsenter -t "$pid" -m -n /usr/bin/wg "$@"; }

wait_sock() {
  local pid=$1 ifn=$2
  for _ in $(seq 1 300); do
    nsenter -t "$pid" -m -n test -S "/run/wireguard/$ifn.sock" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "daemon $ifn never opened its socket"; cat "/tmp/$tag-$ifn.log"; exit 1
}

# pair LEFT RIGHT: namespaces a/b, tunnel 10.77.0.1 <-> 10.77.0.2 (LEFT/RIGHT: ours|wggo|veth)
pair() {
  local left=$1 right=$2 n=$((${#nss[@]}))
  A=${tag}a$n B=${tag}b$n
  ip netns add "$A"; ip netns add "$B"; nss+=("$A" "$B")
  ip link add "${tag}va" netns "$A" type veth peer name "${tag}vb" netns "$B"
  ip -n "$A" addr add 192.168.77.1/24 dev "${tag}va"; ip -n "$B" addr add 192.168.77.2/24 dev "${tag}vb"
  for x in "$A:${tag}va" "$B:${tag}vb"; do ip -n "${x%%:*}" link set "${x#*:}" up; ip -n "${x%%:*}" link set lo up; done
  PID_A= PID_B=
  if [ "$left" = veth ]; then TARGET=192.168.77.2; return; fi
  local pa pb ka kb
  pa=$(daemon "$A" kwa "$left"); pb=$(daemon "$B" kwb "$right"); pids+=("$pa" "$pb")
  wait_sock "$pa" kwa; wait_sock "$pb" kwb
  ka=$(wg genkey); kb=$(wg genkey)
  echo "$ka" | wgc "$pa" set kwa private-key /dev/stdin listen-port 51820 \
    peer "$(echo "$kb" | wg pubkey)" allowed-ips 10.77.0.2/32 endpoint 192.168.77.2:51821
  echo "$kb" | wgc "$pb" set kwb private-key /dev/stdin listen-port 51821 \
    peer "$(echo "$ka" | wg pubkey)" allowed-ips 10.77.0.1/32 endpoint 192.168.77.1:51820
  ip -n "$A" addr add 10.77.0.1/24 dev kwa; ip -n "$A" link set kwa mtu 1420 up
  ip -n "$B" addr add 10.77.0.2/24 dev kwb; ip -n "$B" link set kwb mtu 1420 up
  ip netns exec "$A" ping -q -c 1 -w 10 10.77.0.2 >/dev/null || { echo "no tunnel $left<->$right"; exit 1; }
  TARGET=10.77.0.2
  PID_A=$pa PID_B=$pb
}

# cputicks PID... -> utime + stime of the processes, in clock ticks (all their threads)
cputicks() {
  local t=0 p
  for p in "$@"; do [ -n "$p" ] && t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}'))); done
  echo "$t"
}
tck=$(getconf CLK_TCK)
# peak PID... -> the largest VmHWM among the processes, in kB (- for none)
peak() {
  local m=- p v
  for p in "$@"; do
    [ -n "$p" ] || continue
    v=$(awk '/^VmHWM/{print $2}' "/proc/$p/status")
    if [ "$m" = - ] || [ "$v" -gt "$m" ]; then m=$v; fi
  done
  echo "$m"
}

gbits() {
  local p=$1
  ip netns exec "$B" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local srv=$!
  for _ in $(seq 1 100); do ip netns exec "$B" ss -ltn 2>/dev/null | grep -q ':5201 ' && break; sleep 0.05; done
  ip netns exec "$A" iperf3 -c "$TARGET" ${IPERF_CC:+-C $IPERF_CC} -p 5201 -t "$duration" -P "$p" -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
  wait "$srv" 2>/dev/null || true
}

# The machine may be shared: every round runs every pair back to back, so the ratios of one round
# compare like with like, and the CPU time the host took from this machine (steal, over all its
# CPUs) is printed with each measurement: the engine's figures fall with it. The summary is the
# median over the rounds.
combos=${COMBOS:-wggo:wggo ours:wggo wggo:ours ours:ours veth:veth}
rounds=${ROUNDS:-1}
declare -A result
steal() { awk '/^cpu /{print $9}' /proc/stat; }
for r in $(seq 1 "$rounds"); do
  s0=$(steal)
  for combo in $combos; do
    pair "${combo%%:*}" "${combo#*:}"
    for p in $streams; do
      s1=$(steal)
      c1=$(cputicks $PID_A $PID_B)
      result[$r:$combo:$p]=$(gbits "$p")
      c2=$(cputicks $PID_A $PID_B)
      result[$r:$combo:$p:steal]=$(( ($(steal) - s1) * 10 ))
      result[$r:$combo:$p:peak]=$(peak $PID_A $PID_B)
      result[$r:$combo:$p:cpu]=$(python3 -c "g = ${result[$r:$combo:$p]}; print('%.2f' % ((($c2 - $c1) / $tck) / (g * $duration / 8)) if g > 0 and '$PID_A' else '-')")
    done
    cleanup
  done
  result[$r:steal]=$(( $(steal) - s0 ))
done

ratio() { python3 -c "print('%.2f' % ($1/$2 if $2 else 0))"; }
median() { python3 -c "import statistics,sys; print('%.2f' % statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }
for r in $(seq 1 "$rounds"); do
  echo "round $r (host steal $((${result[$r:steal]} * 10)) ms of CPU time)"
  printf '  %-22s' "pair (client:server)"; for p in $streams; do printf '%60s' "$p stream(s) Gbit/s, CPU-s/GB, steal ms, peak kB"; done; echo
  for combo in $combos; do
    printf '  %-22s' "$combo"
    for p in $streams; do
      base=${result[$r:wggo:wggo:$p]:-0}
      printf '%12s (x%5s) %6s CPU-s/GB %6s ms %7s kB' "${result[$r:$combo:$p]}" "$(ratio "${result[$r:$combo:$p]}" "$base")" \
        "${result[$r:$combo:$p:cpu]}" "${result[$r:$combo:$p:steal]}" "${result[$r:$combo:$p:peak]}"
    done
    echo
  done
done
if [ "$rounds" -gt 1 ]; then
  echo "median of $rounds rounds"
  for combo in $combos; do
    printf '  %-22s' "$combo"
    for p in $streams; do
      vals=() rats=() cpus=()
      for r in $(seq 1 "$rounds"); do
        vals+=("${result[$r:$combo:$p]}")
        rats+=("$(ratio "${result[$r:$combo:$p]}" "${result[$r:wggo:wggo:$p]:-0}")")
        [ "${result[$r:$combo:$p:cpu]}" = - ] || cpus+=("${result[$r:$combo:$p:cpu]}")
      done
      cpu=-
      [ ${#cpus[@]} -eq 0 ] || cpu=$(median "${cpus[@]}")
      printf '%12s (x%5s) %6s CPU-s/GB' "$(median "${vals[@]}")" "$(median "${rats[@]}")" "$cpu"
    done
    echo
  done
fi

[ "${MEMORY:-1}" = 1 ] || exit 0
# Idle memory: one engine with one peer, after a handshake, traffic stopped; the daemon binary
# that links the engine alone.
OURS=$wgd pair ours wggo
sleep 2
# RssAnon is the engine's own memory; RssFile its code and the C/C++ runtime libraries.
echo "idle engine with one peer: $(grep -E 'VmRSS|RssAnon|RssFile' /proc/"$PID_A"/status | awk '{printf "%s %s kB  ", $1, $2}')"
