#!/usr/bin/env bash
# Echoes per second and Mbit/s through the engine's data path over real sockets against the
# native daemon in namespaces: the peer host of the Windows build under Wine, next to the same
# host built natively, in one run. Run as root after both presets are built:
#   sudo bash bench/wg_wine/run.sh
# Under Wine every socket call is a request to the Wine server, so its figure is only a proxy
# for Windows; the ratio shows how much more each packet costs there.
set -euo pipefail
cd "$(dirname "$0")/../.."
driver=build/linux/tests/wg_wine/wg_wine_test
native=build/linux/tests/wg_wine/wg_peer_host
windows=build/windows/tests/wg_wine/wg_peer_host.exe
for f in "$driver" "$native" "$windows"; do
  [ -e "$f" ] || { echo "missing $f: build the linux and windows presets first"; exit 1; }
done
for exe in "$native" "$windows"; do
  KV_PEER_EXE=$PWD/$exe KV_WINE_RUN=$PWD/cmake/wine-run KV_WINE_PREFIX=$PWD/build/windows/wine-netns \
    "$driver" --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Throughput*' | grep '^throughput'
done
