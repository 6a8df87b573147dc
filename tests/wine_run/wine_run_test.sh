#!/bin/sh
# wine_run_test.sh WINE_RUN: runs cmake/wine-run against a stand-in wine whose wineboot fails as
# often as the file "boot-fails" in the prefix says, leaving a prefix without kernel32, in which no
# program starts.
set -u
run=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kv-wine-run.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cat >"$work/wine" <<'WINE'
#!/bin/sh
p=$WINEPREFIX
case "$1" in
  wineboot)
    echo boot >>"$p/../boots"
    touch "$p/system.reg"
    n=$(cat "$p/../boot-fails" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then echo $((n - 1)) >"$p/../boot-fails"; exit 1; fi
    touch "$p/kernel32.dll" ;;
  winecfg|reg) ;;
  *)
    if [ ! -f "$p/kernel32.dll" ]; then echo "wine: could not load kernel32.dll, status c0000135" >&2; exit 1; fi
    [ "$1" = cmd ] || echo "ran $*" ;;
esac
WINE
printf '#!/bin/sh\nexit 0\n' >"$work/wineserver"
chmod +x "$work/wine" "$work/wineserver"
export KV_WINE="$work/wine" KV_WINESERVER="$work/wineserver"

failed=0
check() {  # check NAME CONDITION...
  name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failed=1; fi
}
boots() { if [ -f "$work/$1/boots" ]; then wc -l <"$work/$1/boots" | tr -d ' '; else echo 0; fi; }

# A wineboot that fails once under load: the prefix is made again and the program runs.
mkdir -p "$work/a/prefix"; echo 1 >"$work/a/boot-fails"
out=$(sh "$run" "$work/a/prefix" prog.exe x 2>&1)
check "the program ran after one failed wineboot" [ "$out" = "ran prog.exe x" ]
check "wineboot ran twice" [ "$(boots a)" = 2 ]
check "the prefix is marked made" [ -f "$work/a/prefix/.kv-made" ]
out=$(sh "$run" "$work/a/prefix" prog.exe y 2>&1)
check "a made prefix is used as it is" [ "$out" = "ran prog.exe y" ] && check "no wineboot for a made prefix" [ "$(boots a)" = 2 ]

# A half-made prefix that an earlier wine-run marked ready: made again.
mkdir -p "$work/b/prefix"; touch "$work/b/prefix/.kv-ready" "$work/b/prefix/system.reg"
out=$(sh "$run" "$work/b/prefix" prog.exe 2>&1)
check "a half-made prefix marked ready is made again" [ "$out" = "ran prog.exe" ]
check "the old mark is gone" [ ! -f "$work/b/prefix/.kv-ready" ] && check "the new mark is set" [ -f "$work/b/prefix/.kv-made" ]

# A working prefix of an earlier version is kept.
mkdir -p "$work/c/prefix"; touch "$work/c/prefix/.kv-ready" "$work/c/prefix/kernel32.dll"
out=$(sh "$run" "$work/c/prefix" prog.exe 2>&1)
check "a working prefix of an earlier version is kept" [ "$out" = "ran prog.exe" ] && check "without a wineboot" [ "$(boots c)" = 0 ]

# A wineboot that never works: a clear failure, no mark, the program never started.
mkdir -p "$work/d/prefix"; echo 99 >"$work/d/boot-fails"
out=$(sh "$run" "$work/d/prefix" prog.exe 2>&1); rc=$?
echo "$out"
check "a prefix that cannot be made fails the run" [ "$rc" -ne 0 ]
check "with a message naming the prefix" sh -c 'echo "$1" | grep -q "no program runs in the prefix"' - "$out"
check "and no mark" [ ! -f "$work/d/prefix/.kv-made" ] && check "after three tries" [ "$(boots d)" = 3 ]
exit $failed
