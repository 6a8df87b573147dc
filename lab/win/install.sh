#!/bin/bash
# install.sh PREFIX OUT [PORT]: places the stand-ins built into OUT in the Wine prefix PREFIX as
# Windows has the real pieces (WINEPREFIX set, its wineserver running): netsh.exe and
# fwpuclnt.dll in System32, powershell.exe in System32\WindowsPowerShell\v1.0, each chosen over
# Wine's own with a DllOverrides value. wintun.dll is not placed: the product's installer
# extracts it. PORT, when given, goes to C:\kvlab\relay.port.
set -euo pipefail
prefix=${1:?usage: install.sh PREFIX OUT [PORT]}
out=${2:?usage: install.sh PREFIX OUT [PORT]}
port=${3:-}
WINE=${WINE:-wine}
sys="$prefix/drive_c/windows/system32"
[ -d "$sys" ] || { echo "install.sh: $sys is not there: not a booted Wine prefix" >&2; exit 1; }
for f in netsh.exe powershell.exe; do
  [ -f "$out/$f" ] || { echo "install.sh: $out/$f is missing: run build.sh first" >&2; exit 1; }
done
mkdir -p "$sys/WindowsPowerShell/v1.0"
install -m 0755 "$out/netsh.exe" "$sys/netsh.exe"
[ -f "$out/fwpuclnt.dll" ] && install -m 0755 "$out/fwpuclnt.dll" "$sys/fwpuclnt.dll"
install -m 0755 "$out/powershell.exe" "$sys/WindowsPowerShell/v1.0/powershell.exe"
for name in netsh.exe powershell.exe fwpuclnt; do
  WINEPREFIX=$prefix "$WINE" reg add 'HKCU\Software\Wine\DllOverrides' /v "$name" /d native /f </dev/null >/dev/null 2>&1 ||
    { echo "install.sh: wine reg add DllOverrides $name failed" >&2; exit 1; }
done
if [ -n "$port" ]; then
  mkdir -p "$prefix/drive_c/kvlab"
  printf '%s\n' "$port" >"$prefix/drive_c/kvlab/relay.port"
fi
