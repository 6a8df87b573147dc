#!/usr/bin/env bash
# lab/win-build.sh [--wintun DLL] [OUT]: the lab's own build of Кварнел.exe, cross-built in a tree
# of its own (build/lab-windows by default) with the lab's site, probes and push key as its
# built-in settings, and DLL (the lab's stand-in of wintun.dll) embedded for the installer to
# extract. The lab push key pair is made once and kept in OUT/push.pem; it signs the road's
# pushes and is never the product's key. Prints nothing but errors; exit status 0 when built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
wintun=
while (($#)); do
  case $1 in
    --wintun) wintun=$(realpath "$2"); shift 2 ;;
    *) break ;;
  esac
done
out=${1:-$root/build/lab-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The lab's names: the site under a DNS name (WinHTTP under Wine matches no IP-address
# certificate names), mapped to 10.79.0.10 in the client namespace's hosts file.
site_name=site.kvl.test
if [ ! -s "$out/push.pem" ]; then
  openssl genpkey -algorithm ed25519 -out "$out/push.pem.tmp" 2>/dev/null
  mv "$out/push.pem.tmp" "$out/push.pem"
fi
push_pub=$(openssl pkey -in "$out/push.pem" -pubout -outform DER 2>/dev/null | tail -c 32 | base64)

cmake -S "$root" -B "$out" -G Ninja --log-level=ERROR \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release -DKV_BENCH=OFF \
  -DKV_SITE_URL="https://$site_name" -DKV_SITE_NAME="$site_name" \
  -DKV_APPROVED_PROBES="http://10.79.0.11/,http://10.79.0.12/" \
  -DKV_CONTROL_PROBES="http://10.79.0.21/generate_204,http://10.79.0.22/generate_204" \
  -DKV_ECHO_URL="https://$site_name/api/v0/ip" -DKV_ECHO_ORIGIN="https://$site_name" \
  -DKV_ECHO_REFERER="https://$site_name/internet/" \
  -DKV_PUSH_KEY="$push_pub" -DKV_WINTUN_DLL="$wintun" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$out" -j "${KV_LAB_JOBS:-6}" --target kvarnel kv_install_probe kv_trust_ca >"$out/build.log" 2>&1 ||
  { tail -40 "$out/build.log" >&2; exit 1; }
