#!/usr/bin/env bash
# Interleaved series of engine builds, for a shared host where one run says little:
#   sudo bench/engine/series.sh MINUTES OUT NAME=LAB_BINARY...
# Each iteration runs the bare veth once, then every build once in a shuffled order: one TCP
# stream for DURATION (default 3) seconds through iperf.sh beside this script, with EXTRA passed
# on ("--crypto-path avx2 --checksum-path avx2" measures the AVX2 paths). Every run appends a line
# to OUT: iteration, name, Gbit/s, CPU-s/GB, host steal in ms. series.py OUT sums it up. Needs
# the linux preset built in this checkout, as iperf.sh does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { sed -n 2,8p "$0"; exit 2; }
minutes=$1 out=$2
shift 2
for v in "$@"; do
  [[ $v == *=* && -x ${v#*=} ]] || { echo "not NAME=executable: $v"; exit 2; }
done
# run NAME [VAR=VALUE...]: one run through iperf.sh, appended to OUT; stops the series on a failure
run() {
  local name=$1 o
  shift
  o=$(env ROUNDS=1 STREAMS=1 DURATION="${DURATION:-3}" MEMORY=0 "$@" "$here/iperf.sh" 2>&1) || { echo "$o" >&2; exit 1; }
  echo "$o" | awk -v it=$it -v name="$name" '$1 ~ /^(veth:veth|ours:ours)$/ {print it, name, $2, $5, $7}' >>"$out"
}
end=$(($(date +%s) + minutes * 60))
it=0
while [ "$(date +%s)" -lt "$end" ]; do
  it=$((it + 1))
  run veth COMBOS=veth:veth
  for v in $(printf '%s\n' "$@" | shuf); do run "${v%%=*}" COMBOS=ours:ours OURS="${v#*=}"; done
done
