#!/bin/sh
# screens.sh OUT_DIR PREFIX EXE: pictures of the app's window in each scene at 96 and 144 DPI,
# as OUT_DIR/NAME-DPI.png. Each DPI runs on its own Xvfb display (with-xvfb.sh).
set -e
out=$1 prefix=$2 exe=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
if [ "$4" = --inside ]; then
  dpi=$5
  work=$(mktemp -d "${TMPDIR:-/tmp}/kv-screens.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/data" "$work/sync"
  mkfifo "$work/lines"
  "$here/../../cmake/wine-run" "$prefix" "$exe" "Z:$(echo "$work/data" | tr / '\\')" \
    "Z:$(echo "$work/sync" | tr / '\\')" >"$work/lines" &
  pid=$!
  n=0
  while read -r word name x y w h; do
    [ "$word" = shot ] || continue
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out/$name-$dpi.png"
    touch "$work/sync/$name.done"
    n=$((n + 1))
  done <"$work/lines"
  wait $pid
  echo "screens: $n pictures at $dpi DPI in $out"
  [ $n -gt 0 ]
  exit 0
fi
for dpi in 96 144; do
  KV_DPI=$dpi sh "$here/with-xvfb.sh" --unix "$prefix" sh "$here/screens.sh" "$out" "$prefix" "$exe" --inside $dpi
done
