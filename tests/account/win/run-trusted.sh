#!/bin/sh
# run-trusted.sh WINE_RUN PREFIX TRUST_EXE PROGRAM [ARGS...]: runs a Windows test program with the
# simulator's CA (KV_PROVIDER_CA) in the prefix's ROOT store, and takes it out afterwards.
wine_run=$1 prefix=$2 trust=$3
shift 3
if [ -z "$KV_PROVIDER_CA" ]; then exec "$wine_run" "$prefix" "$@"; fi
# A loaded Wine now and then fails to start a process at all; the CA step is set-up, not the test,
# so it gets a second and third try, and says so when it gives up.
tries=0
until "$wine_run" "$prefix" "$trust" add "$KV_PROVIDER_CA"; do
  tries=$((tries + 1))
  if [ $tries -ge 3 ]; then echo "run-trusted: could not put the test CA into the prefix ($tries tries)" >&2; exit 1; fi
  sleep 1
done
"$wine_run" "$prefix" "$@"
rc=$?
"$wine_run" "$prefix" "$trust" remove "$KV_PROVIDER_CA" >/dev/null 2>&1
exit $rc
