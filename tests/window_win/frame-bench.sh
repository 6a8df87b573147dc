#!/bin/sh
# frame-bench.sh PREFIX EXE [ROUNDS]: the frame benchmark under Wine at 96 and 192 DPI, each on a
# display of its own. Not a test: it prints figures.
prefix=$1 exe=$2 rounds=${3:-300}
here=$(cd "$(dirname "$0")" && pwd)
for dpi in 96 192; do
  data=$(mktemp -d "${TMPDIR:-/tmp}/kv-frame.XXXXXX")
  KV_DPI=$dpi sh "$here/with-xvfb.sh" "$prefix" "$exe" "Z:$(echo "$data" | tr / '\\')" "$rounds"
  rm -rf "$data"
done
