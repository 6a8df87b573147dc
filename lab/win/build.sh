#!/bin/bash
# build.sh OUT: the lab's Windows stand-ins (mingw, static) and the Linux relay, into OUT.
# Lab code only: nothing here is part of the product's build. Quick when OUT is up to date.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd)
MINGW=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
CXX=${CXX:-g++}
WFLAGS=(-std=c++20 -O2 -Wall -Wextra -Wno-unused-parameter -static -static-libgcc -static-libstdc++)

# target newer than every source and header of the lab's Windows pieces?
fresh() {
  local t=$1 f
  [ -f "$t" ] || return 1
  for f in "$src"/*.cpp "$src"/*.h "$src"/build.sh; do
    [ "$f" -nt "$t" ] && return 1
  done
  return 0
}
make_one() {
  local target=$1; shift
  if fresh "$out/$target"; then return 0; fi
  echo "build.sh: $target"
  "$@" -o "$out/$target.tmp"
  mv -f "$out/$target.tmp" "$out/$target"
}

make_one kvl-relay "$CXX" -std=c++20 -O2 -Wall -Wextra -pthread \
  "$src/relay.cpp" "$src/relay_netsh.cpp" "$src/relay_ps.cpp" "$src/relay_fwp.cpp"
make_one wintun.dll "$MINGW" "${WFLAGS[@]}" -shared "$src/wintun.cpp" -lws2_32 -liphlpapi
make_one netsh.exe "$MINGW" "${WFLAGS[@]}" -municode -DKVL_NETSH "$src/tool.cpp" -lws2_32
make_one powershell.exe "$MINGW" "${WFLAGS[@]}" -municode -DKVL_POWERSHELL "$src/tool.cpp" -lws2_32
if [ -f "$src/fwpuclnt.cpp" ]; then
  make_one fwpuclnt.dll "$MINGW" "${WFLAGS[@]}" -shared "$src/fwpuclnt.cpp" -lws2_32
fi
