#!/usr/bin/env bash
# lab/road.sh [--build DIR] [--windows DIR] [--out DIR] [--hold] [SCENARIO...]: the whole road of
# one user, for real, in network namespaces of this machine (as root), against the native build in
# DIR (build/linux). With --windows (a Windows build tree), the road also pictures the app's window
# under Wine for the account state it stored, as OUT/road-96.png and OUT/road-144.png.
#
# lab/road.sh windows [--late-start SECONDS] [SCENARIO...]: the same road on the Windows build, the
# lab's own Кварнел.exe (lab/win-build.sh) under Wine in the client namespace, its window on Xvfb;
# see lab/road-windows.sh for its scenarios.
#
# lab/road.sh windows-update: the self-update on that road, from build 86 to 87 and its faults;
# see lab/road-update.sh.
#
# Scenarios (all by default, in this order):
#   road     session opening, "up" on the first answering entrance, a listed name through the
#            tunnel and an unlisted one direct, IPv6 refused, a push switching entrances, an
#            operator's allow-list regime waited out, "down" and "leave" leaving nothing behind
#   refused  the provider refuses the session: its text reaches the app, nothing starts
#   dead     every entrance is dead: the supervisor's failure texts, no listed traffic around it
#   kill     the service killed with SIGKILL mid-transfer and restarted: it comes back clean
#
# Every step prints "ok" or why it failed; the last line sums up, and the exit status is 1 when
# any step failed (77 when this machine cannot run it: not root, no TUN, a tool missing). The
# run's logs are kept in OUT (build/lab by default) and replace the previous run's. --hold keeps
# the world up after the scenarios until Enter. Nothing leaves the namespaces made here, and
# they go on every exit path.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build/linux
out=
scenarios=()
hold=0
windows=
mode=linux
late_start=45
win_scenarios=()
while (($#)); do
  case $1 in
    --build) build=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --hold) hold=1; shift ;;
    --windows) windows=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    road | refused | dead | kill) scenarios+=("$1"); win_scenarios+=("$1"); shift ;;
    windows) mode=windows; shift ;;
    --late-start) late_start=$2; shift 2 ;;
    install | session | up | steering | push | regime | netchange | down | throughput | figures | uninstall) win_scenarios+=("$1"); shift ;;
    windows-*) mode=windows; win_scenarios+=("$1"); shift ;;
    *) echo "usage: lab/road.sh [--build DIR] [--windows DIR] [--out DIR] [--hold] [road|refused|dead|kill]...
       lab/road.sh windows [--late-start SECONDS] [--out DIR] [--hold] [SCENARIO...]" >&2; exit 2 ;;
  esac
done
((${#scenarios[@]})) || scenarios=(road refused dead kill)
[ "$mode" = windows ] && scenarios=("${win_scenarios[@]}")
out=${out:-$root/build/lab}
# The Windows road's logs go beside the Linux road's, not over them; its pictures are OUT/win-*.png.
logdir=$out
[ "$mode" = windows ] && logdir=$out/windows
lab=$build/hosts/lab/kvarnel-lab
wgd=$build/hosts/lab/kvarnel-wg
net=$here/labnet.py
# Debian's interpreter (scripts/setup installs it), not whatever else comes first on PATH.
py=/usr/bin/python3

# 77: this machine cannot run the road (the test run counts it as skipped).
[ "$(id -u)" = 0 ] && [ -c /dev/net/tun ] || { echo "road: skipped: needs root and /dev/net/tun (network namespaces)" >&2; exit 77; }
for t in ip nft wg wireguard-go dig curl $py openssl unshare nsenter; do
  command -v "$t" >/dev/null || { echo "road: skipped: $t is missing (scripts/setup installs it)" >&2; exit 77; }
done
[ "$mode" = windows ] && . "$here/road-windows.sh" && . "$here/road-update.sh"
for f in "$lab" "$wgd"; do
  [ -x "$f" ] || { echo "road: $f is missing: build the linux preset first" >&2; exit 2; }
done

# ---------------------------------------------------------------- names and the clean-up

rid=$(printf '%04x' $(($$ & 0xffff)))
ns_cli=kvl${rid}cli ns_op=kvl${rid}op ns_srva=kvl${rid}srva ns_srvb=kvl${rid}srvb
ns_site=kvl${rid}site ns_lst=kvl${rid}lst ns_unl=kvl${rid}unl
all_ns=("$ns_cli" "$ns_op" "$ns_srva" "$ns_srvb" "$ns_site" "$ns_lst" "$ns_unl")
# `ip netns exec` mounts this over /etc/resolv.conf: the client's system resolver configuration.
resolv_dir=/etc/netns/$ns_cli
resolv=$resolv_dir/resolv.conf
work=$(mktemp -d /tmp/kvl-road.XXXXXX)
chmod 755 "$work"
mkdir -p "$out" "$logdir"
rm -f "$logdir"/*.log "$logdir"/*.out
if [ "$mode" = windows ]; then rm -f "$out"/win-*.png; else rm -f "$out"/road-*.png; fi
svc_pid=

# Processes die with their namespaces: every one started here runs inside one.
teardown() {
  local n
  for n in "${all_ns[@]}"; do
    [ -e "/var/run/netns/$n" ] || continue
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  for n in "${all_ns[@]}"; do
    [ -e "/var/run/netns/$n" ] || continue
    for _ in $(seq 50); do [ -z "$(ip netns pids "$n" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns del "$n" 2>/dev/null
  done
  rm -rf "$resolv_dir"
  [ "$mode" = windows ] && win_teardown
  return 0
}
finish() {
  local rc=$?
  trap - EXIT INT TERM
  keep_logs
  teardown
  rm -rf "$work"
  exit $rc
}
trap finish EXIT
trap 'echo "road: interrupted"; exit 130' INT TERM

keep_logs() {
  [ -d "$work" ] || return 0
  local f
  for f in "$work"/*.log "$work"/*.out; do [ -e "$f" ] && cp "$f" "$logdir/" 2>/dev/null; done
  for f in "$work"/svc-*/vpn.log; do [ -e "$f" ] && cp "$f" "$logdir/$(basename "$(dirname "$f")")-vpn.log"; done
  for f in "$work"/app-*/vpn.log; do [ -e "$f" ] && cp "$f" "$logdir/$(basename "$(dirname "$f")")-vpn.log"; done
  [ "$mode" = windows ] && win_keep_logs
  return 0
}

# ---------------------------------------------------------------- steps and checks

steps_ok=0
steps_failed=()
step_name=
step_bad=0
begin() {
  step_name=$1
  step_bad=0
  step_start=$SECONDS
  echo "== $1"
}
# check WHAT COMMAND...: runs the command quietly; prints what it proved or that it did not.
check() {
  local what=$1
  shift
  local got
  if got=$("$@" 2>&1); then
    echo "   ok    $what"
  else
    echo "   FAIL  $what"
    [ -n "$got" ] && printf '%s\n' "$got" | head -20 | sed 's/^/         | /'
    step_bad=1
  fi
}
# Fails the step with a reason.
fault() {
  echo "   FAIL  $1"
  step_bad=1
}
end() {
  if ((step_bad)); then
    steps_failed+=("$step_name")
    echo "   -> FAILED ($((SECONDS - step_start)) s)"
  else
    steps_ok=$((steps_ok + 1))
    echo "   -> ok ($((SECONDS - step_start)) s)"
  fi
}

# wait_for SECONDS COMMAND...: polls until the command succeeds; says what it waited for if not.
wait_for() {
  local secs=$1
  shift
  local deadline=$((SECONDS + secs))
  while ! "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      echo "gave up after ${secs}s waiting for: $*"
      return 1
    fi
    sleep 0.2
  done
}

in_ns() {
  local n=$1
  shift
  ip netns exec "$n" "$@"
}
fails() { ! "$@"; }
# has FILE TEXT: the file holds a line containing TEXT.
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
equals() {
  [ "$1" = "$2" ] || { echo "expected \"$2\", got \"$1\""; return 1; }
}
# json FIELD DOC: the value of a top-level JSON field ("" when absent).
json() { "$py" -c 'import json,sys; v=json.loads(sys.argv[2]).get(sys.argv[1],""); print(str(v).lower() if isinstance(v,bool) else v)' "$1" "$2" 2>/dev/null; }

# ---------------------------------------------------------------- the world

b64hex() { base64 -d | od -An -v -tx1 | tr -d ' \n'; }

veth() {  # veth NS_A IF_A ADDR_A NS_B IF_B ADDR_B
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4" &&
    ip -n "$1" addr add "$3" dev "$2" && ip -n "$1" link set "$2" up &&
    ip -n "$4" addr add "$6" dev "$5" && ip -n "$4" link set "$5" up
}

# serve NS NAME COMMAND...: a background server in NS, its output in NAME.out.
serve() {
  local n=$1 name=$2
  shift 2
  ip netns exec "$n" "$@" >"$work/$name.out" 2>&1 &
  disown
}

# A WireGuard daemon with its own /run/wireguard (a private mount namespace): NS NAME COMMAND...
# Sets daemon_pid (ip netns exec, unshare and sh exec in place: the pid is the daemon's).
daemon_pid=
wg_daemon() {
  local n=$1 name=$2
  shift 2
  ip netns exec "$n" unshare -m --propagation private sh -c \
    "mkdir -p /run/wireguard && mount -t tmpfs kvl /run/wireguard && exec \"\$@\"" sh "$@" \
    >"$work/$name.out" 2>&1 &
  daemon_pid=$!
  disown
}
in_daemon() {
  local pid=$1
  shift
  nsenter -t "$pid" -m -n "$@"
}

entry_json() {  # entry_json IP PUB JC JMIN JMAX S1 S2 H1 H2 H3 H4
  printf '{"ip":"%s","port":51820,"publicKey":"%s","jc":%s,"jmin":%s,"jmax":%s,"s1":%s,"s2":%s,"h1":%s,"h2":%s,"h3":%s,"h4":%s}' "$@"
}

site=https://10.79.0.10
# The site's name in the client's hosts file (the Windows build's built-in site).
site_name=site.kvl.test
listed=listed.kvl.test
unlisted=unlisted.kvl.test
client_addr=10.96.0.42
# The listed site stands on a public-looking address: private answers are never mapped to the pool.
listed_ip=198.51.100.80
listed_range=198.51.100.0/24
obf=(4 40 70 15 25 1111 2222 3333 4444)
plain=(0 0 0 0 0 0 0 0 0)

build_world() {
  local n
  for n in "${all_ns[@]}"; do
    ip netns add "$n" && ip -n "$n" link set lo up || return 1
  done
  mkdir -p "$resolv_dir" && echo "nameserver 10.79.0.53" >"$resolv" || return 1
  printf '127.0.0.1 localhost\n10.79.0.10 %s\n' "$site_name" >"$resolv_dir/hosts" || return 1
  # The operator routes between the client and everything else.
  veth "$ns_cli" up0 10.77.0.2/24 "$ns_op" c0 10.77.0.1/24 &&
    veth "$ns_srva" e0 10.78.1.2/24 "$ns_op" a0 10.78.1.1/24 &&
    veth "$ns_srvb" e0 10.78.2.2/24 "$ns_op" b0 10.78.2.1/24 &&
    veth "$ns_site" e0 10.79.0.10/24 "$ns_op" s0 10.79.0.1/24 &&
    veth "$ns_lst" e0 198.51.100.80/24 "$ns_op" l0 198.51.100.1/24 &&
    veth "$ns_unl" e0 10.81.0.2/24 "$ns_op" u0 10.81.0.1/24 || return 1
  ip -n "$ns_cli" route add default via 10.77.0.1 &&
    ip -n "$ns_srva" route add default via 10.78.1.1 &&
    ip -n "$ns_srvb" route add default via 10.78.2.1 &&
    ip -n "$ns_site" route add default via 10.79.0.1 &&
    ip -n "$ns_lst" route add default via 198.51.100.1 &&
    ip -n "$ns_unl" route add default via 10.81.0.1 || return 1
  for a in 10.79.0.11 10.79.0.12 10.79.0.21 10.79.0.22 10.79.0.53; do
    ip -n "$ns_site" addr add "$a/24" dev e0 || return 1
  done
  # The dead entrances: their datagrams vanish without an answer.
  ip -n "$ns_op" route add blackhole 10.78.3.0/24 || return 1
  for n in "$ns_op" "$ns_srva" "$ns_srvb"; do
    in_ns "$n" sysctl -qw net.ipv4.ip_forward=1 || return 1
  done

  # Keys: the client's, one per server, and the lab's push key pair (never the product's).
  key_cli=$(wg genkey) key_a=$(wg genkey) key_b=$(wg genkey)
  pub_cli=$(wg pubkey <<<"$key_cli") pub_a=$(wg pubkey <<<"$key_a") pub_b=$(wg pubkey <<<"$key_b")
  if [ -n "${lab_push_pem:-}" ]; then
    cp "$lab_push_pem" "$work/push.pem" || return 1
  else
    openssl genpkey -algorithm ed25519 -out "$work/push.pem" 2>/dev/null || return 1
  fi
  push_pub=$(openssl pkey -in "$work/push.pem" -pubout -outform DER 2>/dev/null | tail -c 32 | base64)

  # Entrance A: our engine with the obfuscation values of the profile.
  wg_daemon "$ns_srva" srva-wg "$wgd" wg kvs0
  pid_a=$daemon_pid
  wait_for 30 in_daemon "$pid_a" test -S /run/wireguard/kvs0.sock || return 1
  printf 'set=1\nprivate_key=%s\nlisten_port=51820\njc=%s\njmin=%s\njmax=%s\ns1=%s\ns2=%s\nh1=%s\nh2=%s\nh3=%s\nh4=%s\npublic_key=%s\nallowed_ip=%s/32\n\n' \
    "$(b64hex <<<"$key_a")" "${obf[@]}" "$(b64hex <<<"$pub_cli")" "$client_addr" |
    in_daemon "$pid_a" "$lab" uapi kvs0 | grep -qx 'errno=0' || return 1
  # Entrance B: Debian's wireguard-go, plain WireGuard.
  wg_daemon "$ns_srvb" srvb-wg env LOG_LEVEL=verbose wireguard-go -f wg0
  pid_b=$daemon_pid
  wait_for 30 in_daemon "$pid_b" test -S /run/wireguard/wg0.sock || return 1
  in_daemon "$pid_b" wg set wg0 private-key /dev/stdin listen-port 51820 peer "$pub_cli" \
    allowed-ips "$client_addr/32" <<<"$key_b" || return 1
  local dev
  for pair in "$ns_srva:kvs0" "$ns_srvb:wg0"; do
    n=${pair%%:*} dev=${pair#*:}
    ip -n "$n" addr add 10.97.0.1/32 dev "$dev" && ip -n "$n" link set "$dev" up &&
      ip -n "$n" route add 10.96.0.0/15 dev "$dev" || return 1
    # The exit leaves the server under its own address, as a provider's exit does.
    in_ns "$n" nft -f - <<EOF || return 1
table ip kvlexit {
  chain post { type nat hook postrouting priority srcnat; ip saddr 10.96.0.0/15 oifname "e0" masquerade; }
}
EOF
    # The exit resolver answers the listed name.
    serve "$n" "exitdns-$n" "$py" "$net" dns --bind 10.97.0.1 --zone "$listed=$listed_ip" --ttl 60 \
      --log "$work/exitdns-${n#kvl"$rid"}.log" --ready "$work/exitdns-$n.ready"
    wait_for 20 test -e "$work/exitdns-$n.ready" || return 1
  done

  # The provider's site, probe hosts and the client's own DNS server.
  sh "$here/provider/make-certs.sh" "$work/certs" 10.79.0.10 "$site_name" || return 1
  chmod 644 "$work/certs/ca.pem"
  mkfifo "$work/provider.ready"
  serve "$ns_site" provider-err sh -c 'exec "$5" "$1" --cert "$2" --key "$3" --bind 10.79.0.10 --port 443 >"$4"' \
    sh "$here/provider/provider.py" "$work/certs/server.pem" "$work/certs/server.key" "$work/provider.ready" "$py"
  local word port
  read -r -t 30 word port <"$work/provider.ready" && [ "$word $port" = "port 443" ] || {
    echo "the provider simulator did not start"
    cat "$work/provider-err.out"
    return 1
  }
  serve "$ns_site" probes "$py" "$net" http --bind 0.0.0.0 --name probe --log "$work/probes.log" --ready "$work/probes.ready"
  serve "$ns_site" hostdns "$py" "$net" dns --bind 10.79.0.53 --zone "$unlisted=10.81.0.2" --ttl 300 \
    --log "$work/hostdns.log" --ready "$work/hostdns.ready"
  serve "$ns_lst" listed-web "$py" "$net" http --bind "$listed_ip" --name listed --log "$work/listed-web.log" --ready "$work/lst.ready"
  serve "$ns_unl" unlisted-web "$py" "$net" http --bind 10.81.0.2 --name unlisted --log "$work/unlisted-web.log" --ready "$work/unl.ready"
  for r in probes hostdns lst unl; do wait_for 20 test -e "$work/$r.ready" || return 1; done
  : >"$work/listed-web.log"
  : >"$work/unlisted-web.log"
}

# site_ctl PATH JSON: the simulator's control interface, from inside its namespace.
site_ctl() {
  in_ns "$ns_site" curl -sf --max-time 10 --cacert "$work/certs/ca.pem" -H 'Content-Type: application/json' \
    -d "$2" "$site/_control/$1" >/dev/null
}
# provider_state ENTRY...: the gate lists these entries; the session names the listed name and range.
provider_state() {
  local entries
  entries=$(IFS=,; echo "$*")
  local until=$(($(date +%s) + 30 * 86400))
  site_ctl reset '{}' &&
    site_ctl state "{\"gate\":{\"version\":85,\"entries\":[$entries],\"subscribe\":{\"ios\":false,\"android\":false}},
      \"session\":{\"userId\":\"lab-user\",\"privateKey\":\"$key_cli\",\"address\":\"$client_addr/32\",
      \"until\":$until,\"bytes\":10000000000,\"names\":[\"$listed\"],\"ranges\":[\"$listed_range\"],
      \"referralCode\":\"LAB1\",\"share\":true,\"pay\":false,\"events\":[],\"canRedeem\":true,\"secret\":\"\"}}"
}

# ---------------------------------------------------------------- the client

sock=
svc_dir=
app_dir=
# start_service TAG: the service core in the client namespace, with a fresh directory per tag
# unless it exists (a restart keeps it).
start_service() {
  svc_dir=$work/svc-$1
  sock=$work/kvarnel-$1.sock
  ip netns exec "$ns_cli" "$lab" service --tunnel --dir "$svc_dir" --socket "$sock" \
    --machine-key "$work/machine-$1.key" --dns 10.79.0.53 --resolv "$resolv" --net-kind cellular \
    --site "$site" --ca "$work/certs/ca.pem" --push-key "$push_pub" \
    --approved http://10.79.0.11/,http://10.79.0.12/ \
    --control http://10.79.0.21/generate_204,http://10.79.0.22/generate_204 \
    --echo "$site/api/v0/ip" >>"$work/service-$1.out" 2>&1 &
  svc_pid=$!
  wait_for 30 link_quiet hello
}
link_quiet() { "$lab" link --socket "$sock" --timeout 2 "$1" >/dev/null 2>&1; }
# link OP: one exchange of the app half; sets reply.
reply=
link() {
  reply=$("$lab" link --socket "$sock" --dir "$app_dir" "$1" 2>&1)
  echo "   link $1 -> $reply" >>"$work/road.log"
}
app() { ip netns exec "$ns_cli" "$lab" app --site "$site" --ca "$work/certs/ca.pem" "$@"; }
svclog() { echo "$svc_dir/vpn.log"; }
uapi_get_a() { printf 'get=1\n\n' | in_daemon "$pid_a" "$lab" uapi kvs0; }
handshake_a() { uapi_get_a | grep -q '^last_handshake_time_sec=[1-9]'; }
handshake_b() { in_daemon "$pid_b" wg show wg0 latest-handshakes | awk '$2 > 0 {f=1} END {exit !f}'; }
rx_a() { uapi_get_a | sed -n 's/^rx_bytes=//p' | head -1; }
fetch() { in_ns "$ns_cli" curl -s --max-time 10 "http://$1/$2"; }
last_source() { tail -1 "$1" 2>/dev/null | cut -d' ' -f1; }
adapter_gone() {
  if ip -n "$ns_cli" link show Ormesk >/dev/null 2>&1; then echo "the adapter Ormesk is still there"; return 1; fi
  local left
  left=$(ip -n "$ns_cli" route show | grep -E "^(172\.28\.0\.0/15|10\.97\.0\.53|${listed_range//./\\.})" || true)
  [ -z "$left" ] || { echo "routes left: $left"; return 1; }
}
no_block_table() {
  if in_ns "$ns_cli" nft list tables 2>/dev/null | grep -q kvarnel; then
    in_ns "$ns_cli" nft list ruleset
    return 1
  fi
}
v6_probe() {  # v6_probe ADDR EXPECTED
  local got
  got=$(in_ns "$ns_cli" "$py" "$net" v6probe "$1" 2>&1)
  equals "$got" "$2"
}
# no_leak WHAT TAG: a fetch of the listed site's real address from the client does not arrive.
no_leak() {
  local before
  before=$(count "$work/listed-web.log" " ")
  in_ns "$ns_cli" curl -s --max-time 3 "http://$listed_ip/leak-$2" >/dev/null
  check "$1" equals "$(count "$work/listed-web.log" " ") fetches" "$before fetches"
}
gone_after_leave() { adapter_gone && no_block_table; }
stop_service() {
  [ -n "$svc_pid" ] || return 0
  kill -TERM "$svc_pid" 2>/dev/null
  local rc=0
  wait "$svc_pid" || rc=$?
  svc_pid=
  return $rc
}

# ---------------------------------------------------------------- the road

dead_entry=$(entry_json 10.78.3.2 "$(wg pubkey <<<"$(wg genkey)")" "${obf[@]}")

road() {
  local ours_entry plain_entry
  ours_entry=$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")
  plain_entry=$(entry_json 10.78.2.2 "$pub_b" "${plain[@]}")
  provider_state "$dead_entry" "$ours_entry" || { fault "the simulator took no state"; return; }
  app_dir=$work/app-road
  mkdir -p "$app_dir"

  begin "1 session: the app opens a session at the simulated site and stores the profile"
  if ! start_service road; then
    fault "the service did not answer on its link"
  fi
  local view
  view=$(app prepare "$app_dir" 2>&1)
  echo "   app prepare -> $view" >>"$work/road.log"
  check "the view is \"ready\" (over HTTPS with the lab's CA)" equals "$(json state "$view")" ready
  check "\"session.json\" stored, owner-only" test "$(stat -c %a "$app_dir/session.json" 2>/dev/null)" = 600
  check "the profile holds the listed name and both entrances" \
    "$py" -c 'import json,sys; p=json.load(open(sys.argv[1])); s=json.dumps(p); assert sys.argv[2] in s and "10.78.3.2" in s and "10.78.1.2" in s, s' \
    "$app_dir/session.json" "$listed"
  check "the site saw the gate and the session request" \
    sh -c "ip netns exec $ns_site curl -sf --cacert $work/certs/ca.pem $site/_control/log | grep -q '/api/session'"
  end

  [ -n "$windows" ] && window_picture
  begin "2 up: the tunnel starts on the first answering entrance (the first listed one is dead)"
  link up
  check "\"up\" answered ok and up" equals "$(json ok "$reply") $(json up "$reply")" "true true"
  check "the dead entrance was tried first and failed" has "$(svclog)" "hs.fail"
  check "the next one answered: tun.ready endpoint=10.78.1.2:51820" has "$(svclog)" "tun.ready endpoint=10.78.1.2:51820"
  check "our engine on the server saw the handshake" handshake_a
  check "the adapter Ormesk has its address and routes" \
    sh -c "ip -n $ns_cli addr show Ormesk | grep -q '$client_addr' && ip -n $ns_cli route show | grep -q '172.28.0.0/15 dev Ormesk'"
  end

  begin "3 steering: a listed name through the tunnel, an unlisted one direct, IPv6 refused"
  local pool rx0 answer ttl
  pool=$(in_ns "$ns_cli" dig +short +time=3 +tries=2 @10.97.0.53 "$listed" A | head -1)
  check "$listed resolves to a pool address ($pool)" sh -c "echo '$pool' | grep -Eq '^172\.(28|29)\.'"
  check "the exit resolver inside the tunnel answered it" has "$work/exitdns-srva.log" "$listed 1"
  check "the system resolver's file sends names to the steering resolver 10.97.0.53" has "$resolv" "nameserver 10.97.0.53"
  answer=$(in_ns "$ns_cli" getent ahostsv4 "$listed" | head -1 | cut -d' ' -f1)
  check "through it, $listed gets a pool address too ($answer)" sh -c "echo '$answer' | grep -Eq '^172\.(28|29)\.'"
  rx0=$(rx_a)
  check "a fetch by name (http://$listed/) reaches the listed site" equals "$(fetch "$listed" by-name)" listed
  check "a fetch of the pool address reaches the listed site" equals "$(fetch "$pool" via-tunnel)" listed
  check "the listed site saw the exit server (10.78.1.2), not the client" equals "$(last_source "$work/listed-web.log")" 10.78.1.2
  check "the server's engine received the traffic ($rx0 -> $(rx_a) bytes)" test "$(rx_a)" -gt "${rx0:-0}"
  answer=$(in_ns "$ns_cli" dig +noall +answer +time=3 +tries=2 @10.97.0.53 "$unlisted" A | head -1)
  ttl=$(awk '{print $2}' <<<"$answer")
  check "$unlisted resolves directly to 10.81.0.2" sh -c "echo '$answer' | grep -q '10.81.0.2\$'"
  check "its TTL is cut to at most 3 s (the server gave 300; got ${ttl:-none})" test "${ttl:-99}" -le 3
  check "the client's own DNS server answered it" has "$work/hostdns.log" "$unlisted 1"
  check "a fetch by name reaches the unlisted site" equals "$(fetch "$unlisted" direct)" unlisted
  check "the unlisted site saw the client's own address (10.77.0.2): not through the tunnel" \
    equals "$(last_source "$work/unlisted-web.log")" 10.77.0.2
  answer=$(in_ns "$ns_cli" dig +noall +comments +time=3 +tries=2 @10.97.0.53 "$listed" AAAA)
  check "an AAAA question gets an empty answer" sh -c "echo '$answer' | grep -q 'status: NOERROR' && echo '$answer' | grep -q 'ANSWER: 0'"
  # IPv6 as a system with IPv6 on the adapter would send it: global addresses are blocked by the
  # traffic block before they leave; anything else that reaches the adapter is refused there.
  ip -n "$ns_cli" -6 addr add fd00:7e57:6a7e::2/128 dev Ormesk nodad 2>/dev/null
  ip -n "$ns_cli" -6 route add 2001:db8:6::/48 dev Ormesk 2>/dev/null
  ip -n "$ns_cli" -6 route add fd6a:b::/48 dev Ormesk 2>/dev/null
  check "a datagram to a global IPv6 address is blocked before it leaves" v6_probe 2001:db8:6::1 "blocked before it left"
  check "an IPv6 packet into the adapter is refused by fd00:7e57:6a7e::1" v6_probe fd6a:b::1 "refused by fd00:7e57:6a7e::1 type 1 code 0"
  check "the service logged ipv6.drop" has "$(svclog)" "ipv6.drop"
  end

  begin "4 push: a signed push switches the entrance list and the tunnel follows"
  printf '{"version":85,"entries":[%s],"subscribe":{"ios":false,"android":false}}' "$plain_entry" >"$work/push.json"
  # A message signed by some other key changes nothing.
  openssl genpkey -algorithm ed25519 -out "$work/other.pem" 2>/dev/null
  in_ns "$ns_srva" "$py" "$net" push --key "$work/other.pem" --to "$client_addr" --body "$work/push.json"
  in_ns "$ns_srva" "$py" "$net" push --key "$work/push.pem" --to "$client_addr" --body "$work/push.json"
  check "the service took it: push.ready endpoint=10.78.2.2:51820" wait_for 20 has "$(svclog)" "push.ready endpoint=10.78.2.2:51820"
  check "only once (the forged one was ignored)" equals "$(count "$(svclog)" "push.")" 1
  check "wireguard-go on the new entrance saw the handshake" wait_for 30 handshake_b
  check "the listed site is reached through the new entrance (10.78.2.2)" \
    sh -c "test \"\$(ip netns exec $ns_cli curl -s --max-time 10 http://$pool/after-push)\" = listed && test \"\$(tail -1 $work/listed-web.log | cut -d' ' -f1)\" = 10.78.2.2"
  check "the service's profile now lists the new entrance" has "$svc_dir/session.json" "10.78.2.2"
  end

  begin "5 allow-list regime: verdict \"whitelist\", waiting with one notice, then traffic again"
  in_ns "$ns_op" nft -f - <<'EOF'
table inet kvlregime {
  chain gate {
    type filter hook forward priority 0; policy accept;
    iifname "c0" ip daddr { 10.79.0.11, 10.79.0.12 } accept
    iifname "c0" meta l4proto tcp reject with tcp reset
    iifname "c0" drop
  }
}
EOF
  check "the regime holds: an approved host answers, the site does not" \
    sh -c "ip netns exec $ns_cli curl -sf --max-time 5 http://10.79.0.11/ >/dev/null && ! ip netns exec $ns_cli curl -s --max-time 3 http://10.79.0.21/generate_204"
  check "the restriction check says whitelist" wait_for 60 has "$(svclog)" "mobile=true allowed=true control=false entry=false verdict=whitelist"
  check "the supervisor waits it out: net.whitelist attempt=1 pause=5s" wait_for 20 has "$(svclog)" "net.whitelist attempt=1 pause=5s"
  link state
  check "the link reports waiting with the notice" equals "$(json waiting "$reply") $(json notice "$reply")" "true true"
  link state
  check "the notice comes once" equals "$(json waiting "$reply") $(json notice "$reply")" "true "
  in_ns "$ns_op" nft delete table inet kvlregime
  check "the regime ends: net.whitelist.end" wait_for 60 has "$(svclog)" "net.whitelist.end"
  check "traffic flows again through the tunnel" equals "$(fetch "$pool" after-regime)" listed
  link state
  check "the link no longer reports waiting" equals "$(json up "$reply") $(json waiting "$reply")" "true "
  end

  begin "6 down and leave: nothing left behind"
  link down
  check "\"down\" answered ok, not up" equals "$(json ok "$reply") $(json up "$reply")" "true false"
  check "the tunnel stopped (tun.stop)" has "$(svclog)" "tun.stop"
  check "no adapter, no route of ours" adapter_gone
  check "its pool address leads nowhere once the tunnel is down" \
    sh -c "! ip netns exec $ns_cli curl -s --max-time 3 http://$pool/after-down"
  no_leak "the listed range stays blocked outside the tunnel while it is down" down
  check "the resolver file no longer sends names to 10.97.0.53" fails has "$resolv" "nameserver 10.97.0.53"
  link leave
  check "\"leave\" answered ok" equals "$(json ok "$reply")" true
  check "the last app's leave was seen" wait_for 20 has "$(svclog)" "links=0"
  check "no adapter, route or filter table of ours after the leave" gone_after_leave
  check "no policy rule of ours is left in the resolver file, the host's server is back" \
    sh -c "! grep -q Kvarnel- $resolv && grep -qx 'nameserver 10.79.0.53' $resolv"
  local rc=0
  stop_service || rc=$?
  check "the service stops cleanly on the control manager's stop" equals "exit $rc" "exit 0"
  check "it logged svc.stop" has "$(svclog)" "svc.stop"
  check "no process of the client is left in its namespace" sh -c "test -z \"\$(ip netns pids $ns_cli)\""
  check "the service directory holds only its own files" \
    sh -c "cd $svc_dir && ls -A | grep -vxE 'session.json|last-endpoint|vpn.log|device.key|addresses.txt|netlog-queue.jsonl' | { ! grep .; }"
  end
}

# The window for the screen document of the stored profile (the tunnel shown on), under Wine on an
# Xvfb display of its own; nothing of it touches the network.
window_picture() {
  begin "1w window: the app's window for the same account state, under Wine"
  local exe=$windows/tests/window_win/window_road.exe
  if [ ! -e "$exe" ]; then
    fault "$exe is missing: build the windows preset"
  else
    "$lab" app screen "$app_dir" >"$work/screen.json" 2>>"$work/road.log"
    check "the screen document of the stored profile is \"ready\"" grep -q '"state":"ready"' "$work/screen.json"
    KV_SCREEN_DOCUMENT=$work/screen.json sh "$root/tests/window_win/screens.sh" "$out" "$windows/wine-ui" "$exe" \
      >>"$work/road.log" 2>&1
    check "pictured at 96 and 144 DPI: $out/road-96.png, road-144.png" test -s "$out/road-96.png" -a -s "$out/road-144.png"
  fi
  end
}

# ---------------------------------------------------------------- the faults

refused() {
  begin "refused: the provider refuses the session"
  local ours_entry
  ours_entry=$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")
  provider_state "$ours_entry" &&
    site_ctl set '{"POST /api/session":{"status":403,"json":{"error":"Учётка закрыта провайдером (лаборатория)"}}}' ||
    fault "the simulator took no state"
  app_dir=$work/app-refused
  mkdir -p "$app_dir"
  start_service refused || fault "the service did not answer on its link"
  local view
  view=$(app prepare "$app_dir" 2>&1)
  echo "   app prepare -> $view" >>"$work/road.log"
  check "the app gets the error \"refused 403\"" equals "$(json error "$view")" "refused 403"
  check "the provider's own text reaches the app" equals "$(json refusal "$view")" "Учётка закрыта провайдером (лаборатория)"
  check "no profile was stored" test ! -e "$app_dir/session.json"
  link up
  check "\"up\" starts nothing" equals "$(json up "$reply")" false
  check "no adapter, no route" adapter_gone
  check "no tunnel started: no handshake, no tun.ready" sh -c "! grep -qE ' (hs\.(ok|fail)|tun\.(ready|next))' $(svclog)"
  stop_service
  end
}

dead() {
  begin "dead: every entrance is dead"
  provider_state "$dead_entry" "$(entry_json 10.78.3.3 "$pub_a" "${obf[@]}")" || fault "the simulator took no state"
  app_dir=$work/app-dead
  mkdir -p "$app_dir"
  start_service dead || fault "the service did not answer on its link"
  local view before
  view=$(app prepare "$app_dir" 2>&1)
  check "the profile is ready" equals "$(json state "$view")" ready
  link up
  check "\"up\" fails with \"handshake\"" equals "$(json ok "$reply") $(json error "$reply")" "false handshake"
  check "both entrances were tried" sh -c "grep -q 'tun.next endpoint=10.78.3.3:51820' $(svclog) && test \$(grep -c hs.fail $(svclog)) -ge 2"
  check "the restriction check says the entrances are closed" has "$(svclog)" "verdict=entry_closed"
  check "no adapter, no route left" adapter_gone
  no_leak "no traffic to the listed range leaves outside the tunnel" dead
  stop_service
  end
}

kill9() {
  begin "kill: the service killed with SIGKILL mid-transfer and restarted"
  local ours_entry
  ours_entry=$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")
  provider_state "$ours_entry" || fault "the simulator took no state"
  app_dir=$work/app-kill
  mkdir -p "$app_dir"
  start_service kill || fault "the service did not answer on its link"
  app prepare "$app_dir" >/dev/null 2>&1
  link up
  check "the tunnel is up" equals "$(json up "$reply")" true
  # A long download through the tunnel, cut by the kill.
  in_ns "$ns_cli" curl -s --max-time 60 --limit-rate 200k -o /dev/null "http://$listed_ip/big" &
  local dl=$!
  check "the transfer runs through the tunnel" wait_for 20 has "$work/listed-web.log" "10.78.1.2 /big"
  kill -9 "$svc_pid"
  wait "$svc_pid" 2>/dev/null
  svc_pid=
  check "the adapter and its routes went with the process" wait_for 30 adapter_gone
  check "the transfer was cut, not finished" kill -0 "$dl"
  kill "$dl" 2>/dev/null
  wait "$dl" 2>/dev/null
  start_service kill || fault "the restarted service did not answer on its link"
  link state
  check "the restarted service answers, no tunnel" equals "$(json ok "$reply") $(json up "$reply")" "true false"
  link up
  check "\"up\" brings the tunnel up again" equals "$(json ok "$reply") $(json up "$reply")" "true true"
  check "traffic crosses it" sh -c "ip netns exec $ns_cli curl -s --max-time 10 http://$listed_ip/again | grep -qx listed"
  link leave
  stop_service || fault "the service did not stop cleanly"
  check "nothing left behind" adapter_gone
  end
}

# ---------------------------------------------------------------- run

started=$SECONDS
echo "road: logs in $logdir"
begin "world: namespaces, the provider's servers and site, the web sites"
if build_world >>"$work/road.log" 2>&1; then
  echo "   ok    7 namespaces; our engine and wireguard-go as entrances; exit resolvers; the site over HTTPS"
  end
  for s in "${scenarios[@]}"; do
    [ "$mode" = windows ] && { win_scenario "$s"; continue; }
    case $s in
      road) road ;;
      refused) refused ;;
      dead) dead ;;
      kill) kill9 ;;
    esac
  done
else
  fault "the world did not come up (see $out/road.log)"
  tail -15 "$work/road.log" | sed 's/^/         | /'
  end
fi

if ((hold)); then
  echo "road: holding the world (namespaces ${all_ns[*]}); press Enter to clean up"
  read -r _ || true
fi
begin "clean-up: no namespace, process or file of the run left"
stop_service >/dev/null 2>&1
keep_logs
teardown
check "no namespace of the run is left" sh -c "! ip netns list | grep -q '^kvl$rid'"
check "no resolver file of the run is left" test ! -e "$resolv_dir"
rm -rf "$work"
check "no file of the run is left outside the logs" test ! -e "$work"
end

total=$((steps_ok + ${#steps_failed[@]}))
label=road
if [ "$mode" = windows ]; then
  label="road windows"
  ((${#not_wine[@]})) && echo "$label: ${#not_wine[@]} checks not under Wine (not counted): $(IFS=';'; echo "${not_wine[*]}")"
fi
if ((${#steps_failed[@]})); then
  echo "$label: ${#steps_failed[@]} of $total steps FAILED in $((SECONDS - started)) s: ${steps_failed[*]%%:*}"
  exit 1
fi
echo "$label: all $total steps ok in $((SECONDS - started)) s"
exit 0
