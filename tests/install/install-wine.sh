#!/bin/sh
# install-wine.sh PROBE EXE86 EXE85 EXE87: the installation, the single instance and the takeover
# with the real executables in a Wine prefix of the test's own, made here and removed at the end.
# netsh is the probe in recording mode, so the firewall calls are recorded, not carried out.
set -u
# The app reaches for the provider's built-in site: the whole test runs in a network namespace of
# its own with loopback only, so nothing leaves the machine.
if [ -z "${KV_INSTALL_NETNS:-}" ]; then
  KV_INSTALL_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$@"' "$0" "$@"
fi
probe=$1 exe=$2 older=$3 newer=$4
W=/usr/lib/wine/wine64
S=/usr/lib/wine/wineserver
export WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kv-install.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 LANG=C.UTF-8
C=$WINEPREFIX/drive_c
failed=0
cleanup() {
  "$S" -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT INT TERM
fail() { echo "FAIL: $*"; failed=1; }
logs() {
  echo "--- app log"; cat "$C"/users/*/AppData/Local/Ormesk/vpn.log 2>/dev/null
  echo "--- service log"; cat "$C"/users/Public/Kvarnel*/vpn.log "$C"/ProgramData/Kvarnel*/vpn.log 2>/dev/null
  echo "--- firewall calls"; cat "$C/netsh-calls.txt" 2>/dev/null
}
svclog() { cat "$C"/users/Public/Kvarnel*/vpn.log "$C"/ProgramData/Kvarnel*/vpn.log 2>/dev/null; }
applog() { cat "$C"/users/*/AppData/Local/Ormesk/vpn.log 2>/dev/null; }
ask() { "$W" 'C:\kv\probe.exe' "$@" 2>/dev/null | tr -d '\r'; }
# until SECONDS WHAT COMMAND...: waits for the command to succeed.
until_ok() {
  limit=$1 what=$2; shift 2
  end=$(( $(date +%s) + limit ))
  while ! "$@" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$end" ]; then fail "waited ${limit}s for $what"; logs; return 1; fi
    sleep 0.5
  done
}
hello_is() { [ "$(ask hello)" = "build $1" ]; }
window_build_is() { ask window | grep -q "^pid [0-9]* build $1 "; }
no_window() { [ "$(ask window)" = none ]; }

# A prefix that has finished its first start: services starting at boot hold the manager's lock.
"$W" wineboot -i </dev/null >/dev/null 2>&1
"$W" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
"$W" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
# The recording netsh is an ordinary program; Wine would load its own netsh in its place.
"$W" reg add 'HKCU\Software\Wine\DllOverrides' /v netsh.exe /d native /f </dev/null >/dev/null 2>&1
"$W" reg add 'HKCU\Software\Wine\DllOverrides' /v powershell.exe /d native /f </dev/null >/dev/null 2>&1
"$S" -w
"$S" -p
mkdir -p "$C/kv" "$C/dl"
cp "$probe" "$C/kv/probe.exe"
cp "$probe" "$C/windows/system32/netsh.exe"
mkdir -p "$C/windows/system32/WindowsPowerShell/v1.0"
cp "$probe" "$C/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
cp "$older" "$C/dl/Kvarnel-85.exe"
cp "$exe" "$C/dl/Kvarnel-86.exe"
cp "$newer" "$C/dl/Kvarnel-87.exe"
prog="$C/Program Files/Кварнел"

echo "== first start of build 85 from a download folder: installs, hands over to the installed copy"
"$W" 'C:\dl\Kvarnel-85.exe' </dev/null >/dev/null 2>&1 &
until_ok 120 "a window of build 85" window_build_is 85
ask window | grep -q 'path C:\\Program Files\\Кварнел\\Кварнел.exe$' || fail "the window is not the installed copy: $(ask window)"
hello_is 85 || fail "hello: $(ask hello)"
cfg=$(ask service)
for want in "type 16" "start 2" "errors 1" 'command "C:\Program Files\Кварнел\Кварнел.exe" --service' "display Кварнел" \
            "description Туннель Кварнел. Окно программы работает без прав администратора и управляет туннелем через эту службу." \
            "state 4"; do
  printf '%s\n' "$cfg" | grep -qxF "$want" || fail "service configuration lacks '$want': $cfg"
done
# Wine accepts the recovery actions but cannot read them back (error 124); where it can, they must match.
printf '%s\n' "$cfg" | grep -qxF -e "recovery reset=86400 1:2000 1:5000 1:30000" -e "recovery error 124" ||
  fail "recovery actions: $cfg"
svclog | grep -q " install.recovery err=" && fail "setting the recovery actions failed"
grep -qF 'advfirewall firewall add rule name=Кварнел dir=in action=allow "program=C:\Program Files\Кварнел\Кварнел.exe" enable=yes profile=any' "$C/netsh-calls.txt" ||
  fail "no firewall rule call: $(cat "$C/netsh-calls.txt" 2>/dev/null)"
grep -qF 'advfirewall firewall delete rule name=Кварнел' "$C/netsh-calls.txt" || fail "the old rule is not deleted first"
svclog | grep -q " install.dll err=missing" || fail "the missing Wintun library is not logged"
svclog | grep -q " install.ok build=85" || fail "no install.ok"
first=$(ask window)
# The installed copy's per-user setup: both shortcuts in one PowerShell call, the Run value.
until_ok 60 "the shortcut call" test -s "$C/powershell-calls.txt"
calls=$(cat "$C/powershell-calls.txt")
for want in "-NoProfile -Command" "Start Menu\Programs\Кварнел.lnk')" "Desktop\Кварнел.lnk')" \
            "\$s.TargetPath='C:\Program Files\Кварнел\Кварнел.exe';\$s.WorkingDirectory='C:\Program Files\Кварнел';\$s.Save();"; do
  printf '%s' "$calls" | grep -qF -- "$want" || fail "the shortcut call lacks '$want': $calls"
done
[ "$(ask runvalue)" = '"C:\Program Files\Кварнел\Кварнел.exe" --login' ] || fail "Run value: $(ask runvalue)"

echo "== a second start raises the first window and ends quietly"
ask minimize
ask window | grep -q " iconic 1 " || fail "the window did not minimize: $(ask window)"
timeout 60 "$W" "$prog/Кварнел.exe" </dev/null >/dev/null 2>&1 || fail "the second start did not end quietly"
[ "$(ask window | sed 's/ iconic [01]//')" = "$(printf '%s' "$first" | sed 's/ iconic [01]//')" ] || fail "another window: $(ask window)"
ask window | grep -q " iconic 0 " || fail "the window was not raised: $(ask window)"

echo "== two starts of build 86 at once take over build 85 once"
"$W" 'C:\dl\Kvarnel-86.exe' </dev/null >/dev/null 2>&1 &
a=$!
"$W" 'C:\dl\Kvarnel-86.exe' </dev/null >/dev/null 2>&1 &
b=$!
wait $a; wait $b
until_ok 120 "a window of build 86" window_build_is 86
hello_is 86 || fail "hello after the takeover: $(ask hello)"
n=$(applog | grep -c " takeover.start build=86 service=85 up=false own=true")
[ "$n" = 1 ] || fail "takeover.start $n times"
applog | grep -q " takeover.found pid=[0-9]* build=85 ours=true file=Кварнел.exe" || fail "the old build was not told by its version"
applog | grep -q " takeover.closed" || fail "the old window was not closed"
sleep 3
apps=$(ask count)
[ "$apps" = 1 ] || fail "$apps app windows: $(ps -eo pid,args | grep -a 'exe' | grep -av grep)"

echo "== build 87 with its hash in upper case; the set-aside files go at the service start"
sum=$(sha256sum "$newer" | cut -d' ' -f1 | tr a-f A-F)
timeout 120 "$W" 'C:\dl\Kvarnel-87.exe' --install --sha256 "$sum" </dev/null >/dev/null 2>&1
rc=$?
[ $rc = 0 ] || fail "install with the hash: code $rc"
until_ok 60 "the service of build 87" hello_is 87
# The executable of build 85 was set aside by the takeover; the running app of build 86 still
# runs from its own set-aside file, which stays until it ends.
gone85() { for f in "$prog"/*.old-*; do cmp -s "$f" "$older" && return 1; done; return 0; }
until_ok 60 "the set-aside executable of build 85 to go" gone85

echo "== failed installations leave build 87 installed and running"
timeout 120 "$W" 'C:\dl\Kvarnel-86.exe' --install --sha256 "$(printf '%064d' 0)" </dev/null >/dev/null 2>&1
rc=$?
[ $rc = 7 ] || fail "a wrong hash gave code $rc, not 7"
svclog | grep -q " install.hash want=0000000000000000000000000000000000000000000000000000000000000000 got=" || fail "no install.hash line"
mkdir "$prog/Кварнел.exe.new"
timeout 120 "$W" 'C:\dl\Kvarnel-86.exe' --install </dev/null >/dev/null 2>&1
rc=$?
[ $rc = 4 ] || fail "a copy that cannot be written gave code $rc, not 4"
until_ok 60 "the service of build 87 again" hello_is 87
cmp -s "$newer" "$prog/Кварнел.exe" || fail "the installed executable changed"

if [ $failed = 0 ]; then echo "install-wine: all passed"; else logs; fi
exit $failed
