#!/bin/sh
# with-xvfb.sh PREFIX WINE_RUN PROGRAM [ARGS...]: runs a Windows program under Wine on an Xvfb
# display of its own, in a Wine prefix that only these window tests use (one at a time: the
# prefix's desktop and tray process belong to one display). KV_DPI sets the prefix's DPI first.
# The wineserver and the display are ended on every way out.
prefix=$1 wine_run=$2
shift 2
for a in "$@"; do
  case $a in --gtest_list_tests) exec "$wine_run" "$prefix" "$@" ;; esac
done
mkdir -p "$prefix"
exec 8>"$prefix.ui-lock"
flock 8
dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-xvfb.XXXXXX")
xpid=
cleanup() {
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
mkfifo "$dir/display"
Xvfb -displayfd 7 -screen 0 1600x1200x24 -nolisten tcp 7>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!
read -r num <"$dir/display" || { echo "with-xvfb: Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$num"
# A previous run may have left its wineserver bound to a display that is gone.
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1
dpi=${KV_DPI:-96}
"$wine_run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
"$wine_run" "$prefix" reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
# The faces the window asks for, as Windows has them: Wine has none of them and would give a
# proportional face for "Consolas".
reps='HKCU\Software\Wine\Fonts\Replacements'
"$wine_run" "$prefix" reg add "$reps" /v 'Segoe UI' /t REG_SZ /d 'Liberation Sans' /f >/dev/null 2>&1
"$wine_run" "$prefix" reg add "$reps" /v Consolas /t REG_SZ /d 'Liberation Mono' /f >/dev/null 2>&1
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1
"$wine_run" "$prefix" "$@"
