#!/bin/sh
# uninstall-wine.sh PROBE EXE: install build 86 in a Wine prefix of the test's own (made here,
# removed at the end), then "--uninstall --quiet" with the real executable, and check that what
# the installation, the app and the service put on the machine is gone, and what stays stays.
# netsh and PowerShell are the probe in recording mode: the firewall rule lives as a file of the
# probe, route scripts are recorded, the shortcuts (which PowerShell would write) are made here.
# Wine has no filtering engine: the filters and the tunnel-up case belong to the road's stand-ins.
set -u
if [ -z "${KV_INSTALL_NETNS:-}" ]; then
  KV_INSTALL_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$@"' "$0" "$@"
fi
probe=$1 exe=$2
W=/usr/lib/wine/wine64
S=/usr/lib/wine/wineserver
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kv-uninstall.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 LANG=C.UTF-8
C=$WINEPREFIX/drive_c
failed=0
cleanup() {
  "$S" -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT INT TERM
fail() { echo "FAIL: $*"; failed=1; }
svclog() { cat "$C"/ProgramData/Kvarnel/vpn.log "$C"/users/Public/Kvarnel/vpn.log 2>/dev/null; }
logs() {
  echo "--- service and removal logs"; svclog
  echo "--- app log"; cat "$C"/users/*/AppData/Local/Ormesk/vpn.log 2>/dev/null
  echo "--- netsh calls"; cat "$C/netsh-calls.txt" 2>/dev/null
}
ask() { "$W" 'C:\kv\probe.exe' "$@" 2>/dev/null | tr -d '\r'; }
reg() { "$W" reg "$@" </dev/null >/dev/null 2>&1; }
until_ok() {
  limit=$1 what=$2; shift 2
  end=$(( $(date +%s) + limit ))
  while ! "$@" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$end" ]; then fail "waited ${limit}s for $what"; logs; return 1; fi
    sleep 0.5
  done
}
window_build_is() { ask window | grep -q "^pid [0-9]* build $1 "; }
no_window() { [ "$(ask window)" = none ]; }
gone() { [ ! -e "$1" ]; }
# uninstall WINDOWS-PATH: "--uninstall --quiet" with that executable; its exit status is the removal's.
uninstall() { timeout 300 "$W" "$1" --uninstall --quiet </dev/null >/dev/null 2>&1; }

"$W" wineboot -i </dev/null >/dev/null 2>&1
"$W" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
"$W" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
"$W" reg add 'HKCU\Software\Wine\DllOverrides' /v netsh.exe /d native /f </dev/null >/dev/null 2>&1
"$W" reg add 'HKCU\Software\Wine\DllOverrides' /v powershell.exe /d native /f </dev/null >/dev/null 2>&1
"$S" -w
"$S" -p
mkdir -p "$C/kv" "$C/dl"
cp "$probe" "$C/kv/probe.exe"
cp "$probe" "$C/windows/system32/netsh.exe"
mkdir -p "$C/windows/system32/WindowsPowerShell/v1.0"
cp "$probe" "$C/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
cp "$exe" "$C/dl/Kvarnel-86.exe"
prog="$C/Program Files/Кварнел"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kvarnel'
policy='HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig'

echo "== install build 86 from a download folder; the program is in the list of installed programs"
"$W" 'C:\dl\Kvarnel-86.exe' </dev/null >/dev/null 2>&1 &
until_ok 120 "a window of build 86" window_build_is 86
entry=$(ask uninstall-entry)
for want in "DisplayName=Кварнел" "DisplayVersion=1.0.0.86" 'DisplayIcon=C:\Program Files\Кварнел\Кварнел.exe,0' \
            'InstallLocation=C:\Program Files\Кварнел' 'UninstallString="C:\Program Files\Кварнел\Кварнел.exe" --uninstall' \
            'QuietUninstallString="C:\Program Files\Кварнел\Кварнел.exe" --uninstall --quiet' "NoModify=1" "NoRepair=1"; do
  printf '%s\n' "$entry" | grep -qxF -- "$want" || fail "the Uninstall key lacks '$want': $entry"
done
printf '%s\n' "$entry" | grep -qx "EstimatedSize=[1-9][0-9]*" || fail "no size: $entry"
[ -e "$C/netsh-rule" ] || fail "no firewall rule was added"
"$W" sc query Kvarnel </dev/null >/dev/null 2>&1 || fail "sc query does not know the installed service"
[ "$(ask runvalue)" != none ] || fail "no Run value"
until_ok 60 "the shortcut call" test -s "$C/powershell-calls.txt"
# What PowerShell, a download and the running service would have left.
user=$(ls "$C/users" | grep -v Public | head -n1)
programs="$C/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
desktop="$C/users/$user/Desktop"
mine="$C/users/$user/AppData/Local/Ormesk"
mkdir -p "$programs" "$desktop" "$mine/update"
echo link >"$programs/Кварнел.lnk"; echo link >"$desktop/Кварнел.lnk"; echo update >"$mine/update/Кварнел.exe"
echo '{}' >"$mine/session.json"
for n in 0 1; do reg add "$policy\\Kvarnel-$n" /v Version /t REG_DWORD /d 2 /f || fail "reg add"; done
reg add "$policy\\Other-0" /v Version /t REG_DWORD /d 2 /f || fail "reg add"

echo "== --uninstall --quiet, as the list of installed programs runs it"
uninstall 'C:\Program Files\Кварнел\Кварнел.exe'
rc=$?
[ $rc = 0 ] || fail "the removal ended with $rc"
until_ok 60 "the app window to close" no_window
"$W" sc query Kvarnel </dev/null >/dev/null 2>&1 && fail "sc query still knows the service"
[ "$(ask service)" = "error 1060" ] || fail "the service is still there: $(ask service)"
reg query "$key" && fail "the Uninstall key is still there"
[ "$(ask uninstall-entry)" = none ] || fail "the entry is still there: $(ask uninstall-entry)"
[ "$(ask runvalue)" = none ] || fail "the Run value is still there: $(ask runvalue)"
for f in "$programs/Кварнел.lnk" "$desktop/Кварнел.lnk" "$mine/update" "$mine/vpn.log"; do
  [ -e "$f" ] && fail "still there: $f"
done
until_ok 90 "the program folder to go after the removal ended" gone "$prog"
for n in 0 1; do reg query "$policy\\Kvarnel-$n" && fail "policy rule Kvarnel-$n is still there"; done
reg query "$policy\\Other-0" || fail "a policy rule of another program went"
[ -e "$mine/session.json" ] || fail "the account file went"
[ -e "$C/netsh-rule" ] && fail "the firewall rule is still there"
calls=$(cat "$C/netsh-calls.txt" 2>/dev/null)
for want in "advfirewall firewall show rule name=Кварнел" "advfirewall firewall delete rule name=Кварнел" \
            'interface ipv4 delete route prefix=172.28.0.0/15 interface="Ormesk" store=active' \
            'interface ipv4 delete route prefix=10.97.0.53/32 interface="Ormesk" store=active'; do
  printf '%s\n' "$calls" | grep -qF -- "$want" || fail "no netsh call '$want'"
done
l=$(svclog)
for want in " uninstall.apps found=1 left=0" " uninstall.service found=true stopped=true err=<nil>" \
            " uninstall.filters removed=0 sublayer=false engine=down" " self=after-exit err=<nil>" \
            " uninstall.done left=none"; do
  printf '%s\n' "$l" | grep -qF -- "$want" || fail "the removal's record lacks '$want'"
done
printf '%s\n' "$l" | grep -qF " install.ok build=86" && fail "the installer's lines stayed in the log"

echo "== a second removal (from the download) finds nothing to remove"
uninstall 'C:\dl\Kvarnel-86.exe'
rc=$?
[ $rc = 10 ] || fail "the second removal ended with $rc, not 10 (nothing to remove)"
svclog | grep -qF " uninstall.nothing" || fail "no uninstall.nothing"

if [ $failed = 0 ]; then echo "uninstall-wine: all passed"; else logs; fi
exit $failed
