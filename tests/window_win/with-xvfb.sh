#!/bin/sh
# with-xvfb.sh PREFIX PROGRAM [ARGS...]: like cmake/wine-run, runs a Windows program under Wine on an Xvfb
# display of its own, in a Wine prefix that only these window tests use (one at a time: the
# prefix's desktop and tray process belong to one display). KV_DPI sets the prefix's DPI first.
# The wineserver and the display are ended on every way out. With --unix first, the command is a
# Linux one that runs its Windows programs itself (cmake/wine-run) and may look at the display.
unix=
if [ "$1" = --unix ]; then unix=1; shift; fi
prefix=$1
shift
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac  # Wine takes only an absolute prefix
wine_run=$(cd "$(dirname "$0")/../../cmake" && pwd)/wine-run
for a in "$@"; do
  case $a in --gtest_list_tests) exec "$wine_run" "$prefix" "$@" ;; esac
done
mkdir -p "$prefix"
# The lock goes to no child (Wine's background processes would hold it after the run).
exec 8>"$prefix.ui-lock"
flock 8
dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-xvfb.XXXXXX")
xpid=
cleanup() {
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1 8>&-
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
mkfifo "$dir/display"
Xvfb -displayfd 7 -screen 0 1600x1200x24 -nolisten tcp 7>"$dir/display" 2>"$dir/xvfb.log" 8>&- &
xpid=$!
read -r num <"$dir/display" || { echo "with-xvfb: Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$num"
# A previous run may have left its wineserver bound to a display that is gone.
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1 8>&-
dpi=${KV_DPI:-96}
setup="$dpi fonts-3"
# A prefix that wine-run has not yet seen run a program may be made afresh by it: set up again.
if [ ! -f "$prefix/.kv-made" ] || [ "$(cat "$prefix/.kv-ui-setup" 2>/dev/null)" != "$setup" ]; then
"$wine_run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 8>&-
"$wine_run" "$prefix" reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 8>&-
# The faces the window asks for, as Windows has them: Wine has none of them and would give a
# proportional face for "Consolas".
reps='HKCU\Software\Wine\Fonts\Replacements'
"$wine_run" "$prefix" reg add "$reps" /v 'Segoe UI' /t REG_SZ /d 'Liberation Sans' /f >/dev/null 2>&1 8>&-
"$wine_run" "$prefix" reg add "$reps" /v Consolas /t REG_SZ /d 'Liberation Mono' /f >/dev/null 2>&1 8>&-
# Glyphs those faces lack (the rouble sign) come from DejaVu, as Windows falls back to a linked font.
# Wine looks a bold face's links up under the face's full name ("Liberation Sans Bold"), as Windows
# keeps "Segoe UI Bold" apart from "Segoe UI": the window's weights 600 and 700 both get that face.
link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
for face in 'Segoe UI' 'Liberation Sans' 'Consolas' 'Liberation Mono'; do
  "$wine_run" "$prefix" reg add "$link" /v "$face" /t REG_MULTI_SZ /d 'DejaVuSans.ttf,DejaVu Sans' /f >/dev/null 2>&1 8>&-
done
for face in 'Liberation Sans Bold' 'Liberation Mono Bold'; do
  "$wine_run" "$prefix" reg add "$link" /v "$face" /t REG_MULTI_SZ /d 'DejaVuSans-Bold.ttf,DejaVu Sans' /f >/dev/null 2>&1 8>&-
done
WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1 8>&-
echo "$setup" >"$prefix/.kv-ui-setup"
fi
if [ -n "$unix" ]; then "$@" 8>&-; else "$wine_run" "$prefix" "$@" 8>&-; fi
