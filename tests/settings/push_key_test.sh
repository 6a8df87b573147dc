#!/bin/sh
# The configure step's push-key check: what a development and a release build say of each key.
# usage: push_key_test.sh CMAKE SCRIPT
cmake=$1 script=$2
fail=0
# check RELEASE KEY WANT_RC WANT_TEXT
check() {
  out=$("$cmake" -DKV_RELEASE="$1" -DKV_PUSH_KEY="$2" -P "$script" 2>&1)
  rc=$?
  if [ "$3" = 0 ] && [ $rc -ne 0 ] || [ "$3" != 0 ] && [ $rc -eq 0 ]; then
    echo "release=$1 key=$2: exit $rc, wanted $3"; echo "$out"; fail=1
  fi
  case $out in
    *"$4"*) ;;
    *) echo "release=$1 key=$2: wanted \"$4\" in:"; echo "$out"; fail=1 ;;
  esac
}
placeholder=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
real=1zHTqsCwDeN7dVWcMV1GDCvBuL/LqFR0IArJe3DWtHk=
check OFF "$placeholder" 0 "CMake Warning"
check OFF "$real" 0 ""
check ON "$placeholder" 1 "is the placeholder"
check ON "" 1 "is not the base64"
check ON "1zHTqsCwDeN7dVWcMV1GDCvBuL/LqFR0IArJe3DWtHk" 1 "is not the base64"
check ON "1zHTqsCwDeN7dVWcMV1GDCvBuL/LqFR0IArJe3DWtHl=" 1 "is not the base64"
check ON "1zHTqsCwDeN7dVWcMV1GDCvBuL/LqFR0IArJe3DWtHk==" 1 "is not the base64"
check ON "1zHTqsCwDeN7dVWcMV1GDCvBuL-LqFR0IArJe3DWtHk=" 1 "is not the base64"
check ON "$real" 0 ""
# With no warning for a real key.
out=$("$cmake" -DKV_RELEASE=ON -DKV_PUSH_KEY="$real" -P "$script" 2>&1)
[ -z "$out" ] || { echo "a real key still warns: $out"; fail=1; }
exit $fail
