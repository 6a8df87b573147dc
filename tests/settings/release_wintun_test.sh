#!/bin/sh
# The release preset and the adapter library: it configures only with a PE32+ x86-64 DLL that
# exports the adapter API the service calls. Each case configures the real preset into a build
# directory of the test's own.
# usage: release_wintun_test.sh CMAKE SOURCE_DIR GOOD_DLL PARTIAL_DLL
cmake=$1 src=$2 good=$3 partial=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv-release.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail=0
real=1zHTqsCwDeN7dVWcMV1GDCvBuL/LqFR0IArJe3DWtHk=
# check WHAT DLL WANT_RC WANT_TEXT
check() {
  out=$(cd "$src" && "$cmake" --preset release -B "$tmp/build" -DKV_PUSH_KEY="$real" -DKV_WINTUN_DLL="$2" 2>&1)
  rc=$?
  if { [ "$3" = 0 ] && [ $rc -ne 0 ]; } || { [ "$3" != 0 ] && [ $rc -eq 0 ]; }; then
    echo "FAIL $1: exit $rc, wanted $3"; echo "$out" | tail -20; fail=1; return
  fi
  # CMake wraps its messages: compared with the line breaks taken out.
  flat=$(printf '%s' "$out" | tr '\n' ' ' | tr -s ' ')
  case $flat in
    *"$4"*) echo "ok $1" ;;
    *) echo "FAIL $1: wanted \"$4\" in:"; echo "$out" | tail -20; fail=1 ;;
  esac
}
# patch FILE OFFSET-FROM-PE-HEADER BYTES(octal escapes): a copy with bytes changed in its PE header.
patched() {
  cp "$good" "$tmp/$1.dll"
  pe=$(od -An -t u4 -j 60 -N 4 "$good" | tr -d ' ')
  printf "$3" | dd of="$tmp/$1.dll" bs=1 seek=$((pe + $2)) conv=notrunc 2>/dev/null
  echo "$tmp/$1.dll"
}
echo "not a library" > "$tmp/text.dll"
check "no library named" "" 1 "KV_WINTUN_DLL is not set"
check "a missing file" "$tmp/absent/wintun.dll" 1 "which does not exist"
check "a text file" "$tmp/text.dll" 1 "is not a PE file for x86-64"
check "a 32-bit x86 image" "$(patched i386 4 '\114\001')" 1 "is not a PE file for x86-64"
check "an image that is no DLL" "$(patched nodll 23 '\000')" 1 "is not a PE32+ DLL"
check "a DLL without WintunSendPacket" "$partial" 1 "does not export WintunSendPacket"
check "the adapter library" "$good" 0 "Build files have been written"
# The configure step checks every function the service resolves.
checked=$(sed -n '/^set(KV_WINTUN_EXPORTS/,/)/p' "$src/cmake/wintun_dll.cmake" | tr '()' '  ')
for f in $(grep -o 'resolve(m, "Wintun[A-Za-z]*"' "$src/os/win/wintun.cpp" | grep -o 'Wintun[A-Za-z]*'); do
  printf '%s\n' $checked | grep -qx "$f" || { echo "FAIL cmake/wintun_dll.cmake does not check $f"; fail=1; }
done
exit $fail
