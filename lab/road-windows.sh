# lab/road-windows.sh: the Windows road, sourced by lab/road.sh for `lab/road.sh windows`. The
# world (namespaces, servers, site, web sites), the checks and the clean-up are road.sh's; here
# the client is the lab's own Кварнел.exe (lab/win-build.sh) under Wine in the client namespace:
# a fresh prefix with its wineserver started inside that namespace, an Xvfb display of its own,
# and the lab's stand-ins for the Windows pieces Wine lacks (lab/win/). Scenarios, in order:
#   install    the first start from a download folder installs (its service's first start held
#              back past the control manager's wait, --late-start SECONDS, 0: not held)
#   session    the window opens the session over WinHTTP at the site
#   up         a click on the power button connects; pictures of off, wait and on
#   steering   listed names through the tunnel, unlisted ones direct, IPv6 refused, the NRPT rules
#   push       a signed push switches the entrance list
#   regime     the allow-list regime waited out, its notice once
#   netchange  the uplink moved to another network: time to net.up and to traffic again
#   throughput one TCP stream through the Windows engine and through the Linux one
#   down       a click turns it off; exit leaves nothing; the service stops on `sc stop`
#   refused, dead, kill   the faults
#   figures    the network change and throughput figures of the Linux road's service and of
#              wireguard-go as the client, for comparison
#   uninstall  the removal with the tunnel up leaves nothing (lab/road-uninstall.sh)
# Each is a function win_NAME; a later "uninstall" or "windows-update" is one more.
# Checks that only the real Windows pieces could prove print "not under Wine: …" and count nowhere.

winbuild=$root/build/lab-windows
standins=$winbuild/standins
W=/usr/lib/wine/wine64
WS=/usr/lib/wine/wineserver
((${#scenarios[@]})) || scenarios=(install session up steering push regime netchange throughput down refused dead kill figures uninstall)
for t in Xvfb xdotool import convert "$W" "$WS" iperf3; do
  command -v "$t" >/dev/null || { echo "road: skipped: $t is missing (scripts/setup installs it)" >&2; exit 77; }
done

not_wine=()
# not_under_wine WHAT: a check only the real Windows piece could prove; printed, never counted.
not_under_wine() {
  echo "   --    not under Wine: $1"
  not_wine+=("$1")
}

# The lab build, with the stand-ins' wintun.dll embedded once they exist.
win_build() {
  local args=()
  mkdir -p "$winbuild" || return 1
  if [ -f "$here/win/build.sh" ]; then
    bash "$here/win/build.sh" "$standins" >"$winbuild/standins-build.log" 2>&1 || {
      echo "road: the stand-ins did not build:" >&2
      tail -20 "$winbuild/standins-build.log" >&2
      return 1
    }
    args=(--wintun "$standins/wintun.dll")
  fi
  bash "$here/win-build.sh" "${args[@]}" "$winbuild"
}
echo "road: building the lab's Кварнел.exe in $winbuild"
win_build || exit 2
lab_push_pem=$winbuild/push.pem
have_standins() { [ -x "$standins/kvl-relay" ]; }

# ---------------------------------------------------------------- the machine

pfx=
disp=
wuser=
relay_pid=
relay_state=
C=

wine_env() {
  ip netns exec "$ns_cli" env HOME="$work/home" USER=kvuser LOGNAME=kvuser WINEPREFIX="$pfx" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 DISPLAY=":$disp" LANG=C.UTF-8 "$@"
}
wine() { wine_env "$W" "$@" </dev/null; }
ask() { wine 'C:\kvlab\probe.exe' "$@" 2>/dev/null | tr -d '\r'; }
# Either folder may be missing, and grep -q may end the pipe early: neither fails the pipe.
svclog_win() { cat "$C"/users/Public/Kvarnel*/vpn.log "$C"/ProgramData/Kvarnel*/vpn.log 2>/dev/null || true; }
applog_win() { cat "$C"/users/*/AppData/Local/Ormesk/vpn.log 2>/dev/null; }
svc_has() { svclog_win | grep -qF -- "$1"; }
app_has() { applog_win | grep -qF -- "$1"; }
prog_dir() { echo "$C/Program Files/Кварнел"; }

# A Windows machine as it comes: a fresh prefix (Windows 10, no crash dialog), the lab CA among
# its roots, the stand-ins where Windows keeps the real pieces; nothing of ours has run in it.
win_machine() {
  pfx=$work/prefix-$1
  mkdir -p "$pfx" "$work/home"
  rm -f "$work/display"
  mkfifo "$work/display"
  ip netns exec "$ns_cli" Xvfb -displayfd 7 -screen 0 1280x1024x24 -nolisten tcp 7>"$work/display" \
    >"$work/xvfb.out" 2>&1 &
  disown
  read -r -t 30 disp <"$work/display" || { echo "Xvfb did not start"; return 1; }
  # The prefix's first boot, then one persistent wineserver: a second boot would bring a second
  # control manager whose database knows no service of ours.
  wine wineboot -i >/dev/null 2>&1 || return 1
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  # The control manager's wait for a starting service as Windows has it (30 s).
  wine reg add 'HKLM\SYSTEM\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD /d 30000 /f >/dev/null 2>&1
  wine_env "$WS" -w
  wine_env "$WS" -p || return 1
  C=$pfx/drive_c
  wuser=$(cd "$C/users" && ls | grep -vx Public | head -1)
  [ -n "$wuser" ] || { echo "no user folder in the prefix"; return 1; }
  mkdir -p "$C/kvlab" "$C/users/$wuser/Downloads"
  cp "$winbuild/tests/install/kv_install_probe.exe" "$C/kvlab/probe.exe"
  cp "$winbuild/tests/account/kv_trust_ca.exe" "$C/kvlab/trust_ca.exe"
  cp "$work/certs/ca.pem" "$C/kvlab/ca.pem"
  wine 'C:\kvlab\trust_ca.exe' add 'C:\kvlab\ca.pem' || { echo "the lab CA did not go into the ROOT store"; return 1; }
  if have_standins; then
    wine_env env WINE="$W" bash "$here/win/install.sh" "$pfx" "$standins" || { echo "the stand-ins did not install"; return 1; }
    relay_state=$work/relay-$1
    mkdir -p "$relay_state"
    # A mobile uplink as Windows reports it: the cost type and the adapter's IANA type (WWAN).
    echo "Variable 243" >"$relay_state/net-kind"
    ip netns exec "$ns_cli" "$standins/kvl-relay" --state "$relay_state" >"$work/relay-$1.out" 2>&1 &
    relay_pid=$!
    wait_for 30 test -e "$relay_state/ready" || { echo "the relay did not listen (see relay-$1.out)"; return 1; }
  fi
}

# The service's and the app's logs of each machine, before its prefix goes.
win_keep_logs() {
  [ -n "$pfx" ] && [ -d "$pfx" ] || return 0
  local tag=${pfx##*/prefix-}
  svclog_win >"$logdir/win-$tag-service-vpn.log" 2>/dev/null
  applog_win >"$logdir/win-$tag-app-vpn.log" 2>/dev/null
  return 0
}

win_teardown() {
  # Everything ran inside the client namespace and went with it; the prefix goes with the work dir.
  return 0
}

# Ends the machine of a scenario: every process in the client namespace (wineserver, Xvfb, the relay).
win_machine_end() {
  win_keep_logs
  win_teardown
  [ -n "$relay_pid" ] && kill -TERM "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  relay_pid=
  [ -n "$pfx" ] && wine_env "$WS" -k 2>/dev/null
  local p
  for p in $(ip netns pids "$ns_cli" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  wait_for 30 sh -c "test -z \"\$(ip netns pids $ns_cli)\"" >/dev/null
  rm -rf "$pfx"
  pfx=
}

# The service's first start held back past the control manager's wait, as a virus scan holds a
# freshly written executable: the stand-ins' switch (lab/win/README.md) makes the first service
# process wait SECONDS while it loads fwpuclnt.dll, which the service does before it reaches the
# control manager; the switch is used up by that one start.
hold_first_service_start() {
  echo "$1" >"$C/kvlab/hold-service-start"
}

# The app window's client area: sets cx cy cw ch (screen) and cdpi.
cx= cy= cw= ch= cdpi=
client_area() {
  local w
  read -r w cx cy cw ch _ cdpi <<<"$(ask client)"
  [ "$w" = client ] && [ "${cw:-0}" -gt 0 ]
}
scaled() { echo $((${cdpi:-96} * $1 / 96)); }
# The power button's centre, in screen coordinates (the window's main-screen layout).
power_xy() {
  client_area || return 1
  px=$((cx + cw / 2)) py=$((cy + $(scaled 88) + $(scaled 84)))
}
click_power() {
  power_xy || { echo "no window"; return 1; }
  wine_env xdotool mousemove "$px" "$py" click 1
}
# picture NAME: the window's client area into OUT/win-NAME.png.
picture() {
  client_area || return 1
  wine_env import -window root -crop "${cw}x${ch}+${cx}+${cy}" +repage "$out/win-$1.png"
}
# The disc of the power button: off (grey), wait (yellow), on (green), from the screen's pixels.
disc_colour() {
  power_xy || return 1
  local x=$((px + $(scaled 84) * 7 / 10))
  wine_env import -window root -crop "1x1+${x}+${py}" +repage -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -1
}
phase_is() {
  local want=$1 got
  got=$(disc_colour)
  case $want in
    off) [ "$got" = "#E5E5EA" ] ;;
    wait) [ "$got" = "#FFCC00" ] ;;
    on) [ "$got" = "#34C759" ] ;;
  esac
}
# red_note PNG: the red of a phase note (#FF3B30) is on the picture, and it is the only red there.
red_note() {
  local n
  n=$(convert "$1" -format %c histogram:info:- 2>/dev/null | grep -F '#FF3B30' | awk '{print $1+0}')
  [ "${n:-0}" -ge 50 ] || { echo "no red note on $1 (${n:-0} red pixels)"; return 1; }
}
service_stopped() { ask service | grep -qx 'state 1'; }
tunnel_logged() { svclog_win | grep -qE ' (hs\.(ok|fail)|tun\.(ready|next))'; }
both_tried() { svclog_win | grep -q 'tun.next endpoint=10.78.3.3:51820' && [ "$(svclog_win | grep -c hs.fail)" -ge 2 ]; }
tunnel_back() { [ "$(svclog_win | grep -c tun.ready)" -ge 2 ]; }
window_is_installed_copy() { ask window | grep -q 'path C:\\Program Files\\Кварнел\\Кварнел.exe$'; }
service_running() { ask service | grep -qx 'state 4'; }

# ---------------------------------------------------------------- scenarios

win_scenario() {
  case $1 in
    install) win_install ;;
    session) win_session ;;
    up) win_up ;;
    steering) win_steering ;;
    push) win_push ;;
    regime) win_regime ;;
    netchange) win_netchange ;;
    throughput) win_throughput ;;
    down) win_down ;;
    refused) win_refused ;;
    dead) win_dead ;;
    kill) win_kill ;;
    figures) win_compare ;;
    uninstall) . "$here/road-uninstall.sh" && win_uninstall ;;
    windows-update*) win_update_scenario "$1" ;;
    *) begin "$1"; fault "no such scenario on the Windows road"; end ;;
  esac
}

win_ready=0
# The machine and the first start, once for the scenarios that follow it.
win_installed() {
  ((win_ready)) || win_install
}

win_install() {
  local ours_entry
  ours_entry=$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")
  provider_state "$dead_entry" "$ours_entry" || fault "the simulator took no state"
  begin "1 install: the first start of Кварнел.exe from a download folder installs it"
  if ! win_machine road >>"$work/road.log" 2>&1; then
    fault "the Windows machine did not come up (see road.log)"
    end
    return
  fi
  have_standins || fault "the lab's stand-ins (lab/win/) are not there: no wintun.dll, netsh, powershell or WFP"
  cp "$winbuild/Кварнел.exe" "$C/users/$wuser/Downloads/Кварнел.exe"
  ((late_start > 0)) && hold_first_service_start "$late_start"
  local t0=$SECONDS
  wine start "C:\\users\\$wuser\\Downloads\\Кварнел.exe" >/dev/null 2>&1
  check "the installed copy's window appears (C:\\Program Files\\Кварнел\\Кварнел.exe)" \
    wait_for $((late_start + 240)) window_is_installed_copy
  echo "   (the window came after $((SECONDS - t0)) s)"
  if ((late_start > 0)); then
    check "the service's first process was held back ${late_start} s (a virus scan's hold): the switch was used" \
      test -f "$C/kvlab/hold-service-start.used" -a ! -f "$C/kvlab/hold-service-start"
    check "the control manager gave up on it: install.start err=" svc_has " install.start err="
    check "the installer waited it out: install.late" svc_has " install.late "
    check "and did not undo the install (no install.undo)" fails svc_has "install.undo"
  fi
  check "install.ok" svc_has " install.ok build="
  local cfg
  cfg=$(ask service)
  echo "$cfg" >"$work/service-config.out"
  check "the service is registered as the installer writes it" sh -c "
    printf '%s\n' \"\$1\" | grep -qxF 'type 16' && printf '%s\n' \"\$1\" | grep -qxF 'start 2' &&
    printf '%s\n' \"\$1\" | grep -qxF 'command \"C:\\Program Files\\Кварнел\\Кварнел.exe\" --service' &&
    printf '%s\n' \"\$1\" | grep -qxF 'display Кварнел'" sh "$cfg"
  check "it runs (state 4)" wait_for 60 service_running
  check "its recovery actions were set (Wine cannot read them back: error 124)" sh -c "
    printf '%s\n' \"\$1\" | grep -qxF -e 'recovery reset=86400 1:2000 1:5000 1:30000' -e 'recovery error 124'" sh "$cfg"
  check "setting them did not fail (no install.recovery err=)" fails svc_has " install.recovery err="
  check "wintun.dll was extracted into the program folder" sh -c "cmp -s '$standins/wintun.dll' \"\$1/wintun.dll\"" sh "$(prog_dir)"
  check "the shortcuts' script was recorded (Start menu and desktop)" wait_for 60 sh -c \
    "grep -qF 'Start Menu\\Programs\\Кварнел.lnk' '$relay_state/shortcut.ps1' && grep -qF 'Desktop\\Кварнел.lnk' '$relay_state/shortcut.ps1'"
  check "the Run value starts the installed copy at login" equals "$(ask runvalue)" '"C:\Program Files\Кварнел\Кварнел.exe" --login'
  not_under_wine "the real Wintun driver's adapter (the stand-in's is a Linux TUN)"
  end
  win_ready=1
}

win_session() {
  win_installed
  begin "2 session: the window opens the session over WinHTTP at the simulated site"
  local data="$C/users/$wuser/AppData/Local/Ormesk"
  check "\"session.json\" is stored in the user's folder" wait_for 60 test -s "$data/session.json"
  check "the site saw the session request" \
    sh -c "ip netns exec $ns_site curl -sf --cacert $work/certs/ca.pem $site/_control/log | grep -q '/api/session'"
  check "the profile holds the listed name and both entrances" \
    "$py" -c 'import json,sys; s=open(sys.argv[1]).read(); assert sys.argv[2] in s and "10.78.3.2" in s and "10.78.1.2" in s, s' \
    "$data/session.json" "$listed"
  check "the window shows the main screen with the button off" wait_for 30 phase_is off
  check "picture: $out/win-off.png" picture off
  end
}

win_up() {
  win_installed
  begin "3 up: a click on the power button connects (the first entrance is dead)"
  local t0=$SECONDS
  check "a mouse click on the button on Xvfb" click_power
  check "the button shows wait" wait_for 20 phase_is wait
  check "picture: $out/win-wait.png" picture wait
  check "the button shows on" wait_for 90 phase_is on
  echo "   (on after $((SECONDS - t0)) s)"
  check "picture: $out/win-on.png" picture on
  check "the dead entrance was tried first and failed" svc_has "hs.fail"
  check "the next one answered: tun.ready endpoint=10.78.1.2:51820" svc_has "tun.ready endpoint=10.78.1.2:51820"
  check "our engine on the server saw the handshake" handshake_a
  check "the adapter Ormesk has its address and routes" \
    sh -c "ip -n $ns_cli addr show Ormesk | grep -q '$client_addr' && ip -n $ns_cli route show | grep -q '172.28.0.0/15 dev Ormesk'"
  end
}

# win_fresh TAG: a fresh machine with the app installed by its first start (nothing held back)
# and its window shown; for the scenarios that begin from scratch.
win_fresh() {
  win_machine_end
  win_ready=0
  win_machine "$1" >>"$work/road.log" 2>&1 || { fault "the Windows machine did not come up (see road.log)"; return 1; }
  cp "$winbuild/Кварнел.exe" "$C/users/$wuser/Downloads/Кварнел.exe"
  wine start "C:\\users\\$wuser\\Downloads\\Кварнел.exe" >/dev/null 2>&1
  check "installed by its first start, the window shown" wait_for 240 window_is_installed_copy
  # A click before the session is open does nothing, as for a user.
  [ "$1" = refused ] || check "the session is open (session.json)" wait_for 60 test -s "$C/users/$wuser/AppData/Local/Ormesk/session.json"
}

# Where the road needs what only the stand-ins can give (a tunnel), it says so once per step.
need_standins() {
  have_standins && return 0
  fault "needs the lab's stand-ins (lab/win/): no adapter without wintun.dll"
  return 1
}

win_steering() {
  win_installed
  begin "4 steering: a listed name through the tunnel, an unlisted one direct, IPv6 refused, the NRPT rules"
  if need_standins; then
    local pool answer ttl rules
    pool=$(in_ns "$ns_cli" dig +short +time=3 +tries=2 @10.97.0.53 "$listed" A | head -1)
    check "$listed resolves to a pool address ($pool)" sh -c "echo '$pool' | grep -Eq '^172\.(28|29)\.'"
    check "a fetch of it from a Linux program crosses the tunnel" equals "$(fetch "$pool" via-tunnel)" listed
    check "the listed site saw the exit server (10.78.1.2)" equals "$(last_source "$work/listed-web.log")" 10.78.1.2
    answer=$(in_ns "$ns_cli" dig +noall +answer +time=3 +tries=2 @10.97.0.53 "$unlisted" A | head -1)
    ttl=$(awk '{print $2}' <<<"$answer")
    check "$unlisted resolves directly to 10.81.0.2" sh -c "echo '$answer' | grep -q '10.81.0.2\$'"
    check "its TTL is cut to at most 3 s (got ${ttl:-none})" test "${ttl:-99}" -le 3
    check "a fetch of it goes direct (the site saw 10.77.0.2)" \
      sh -c "test \"\$(ip netns exec $ns_cli curl -s --max-time 10 http://10.81.0.2/direct)\" = unlisted && test \"\$(tail -1 $work/unlisted-web.log | cut -d' ' -f1)\" = 10.77.0.2"
    answer=$(in_ns "$ns_cli" dig +noall +comments +time=3 +tries=2 @10.97.0.53 "$listed" AAAA)
    check "an AAAA question gets an empty answer" sh -c "echo '$answer' | grep -q 'status: NOERROR' && echo '$answer' | grep -q 'ANSWER: 0'"
    rules=$(wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig' /s 2>/dev/null | tr -d '\r')
    echo "$rules" >"$work/nrpt.out"
    check "NRPT rules \"Kvarnel-…\" are in the registry, sending names to 10.97.0.53" \
      sh -c "printf '%s\n' \"\$1\" | grep -q 'DnsPolicyConfig\\\\Kvarnel-' && printf '%s\n' \"\$1\" | grep -q '10.97.0.53'" sh "$rules"
    not_under_wine "the NRPT's effect on the system resolver (the road asks the steering resolver directly)"
    not_under_wine "the real WFP engine (the stand-in's filters are an nft table)"
  fi
  end
}

# click_at "WORD X Y": a real click at the centre the probe answered for WORD.
click_at() {
  local word x y
  read -r word x y <<<"$1"
  [ "$word" = "$2" ] && [ -n "$y" ] || { echo "no $2 to click: $1"; return 1; }
  wine_env xdotool mousemove "$x" "$y" click 1
}
exit_item_click() {
  local word l t r b
  read -r word l t r b <<<"$1"
  [ "$word" = menu ] && [ -n "$b" ] || { echo "no menu: $1"; return 1; }
  wine_env xdotool mousemove $(((l + r) / 2)) $((b - $(scaled 10))) click 1
}
app_windows() { ask count; }
# leaves_above N: the service logged more than N leaves of its last app; -1 prints how many.
leaves_above() {
  local n
  n=$(svclog_win | grep -c 'left=true links=0$')
  (($1 < 0)) && { echo "$n"; return 0; }
  ((n > $1))
}
no_app_window() { [ "$(app_windows)" = 0 ]; }
nrpt_rules() { wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig' /s 2>/dev/null | tr -d '\r'; }
no_nrpt_rule() { ! nrpt_rules | grep -q 'Kvarnel-'; }
no_wfp_table() { ! ip netns exec "$ns_cli" nft list tables | grep -q kvlwfp; }

win_down() {
  win_installed
  begin "8 down and leave: a click turns it off, the window closed and exit chosen leave nothing, the service stops on sc stop"
  check "a click on the button" click_power
  check "the button shows off" wait_for 60 phase_is off
  check "picture: $out/win-down.png" picture down
  if have_standins; then
    check "the tunnel stopped (tun.stop)" wait_for 30 svc_has "tun.stop"
    check "no adapter, no route of ours" wait_for 30 adapter_gone
  fi
  # The window's close only hides it: the app stays in the tray until "Выйти" there is confirmed.
  check "the window's close" ask close
  check "the app stays in the tray (its window is kept)" equals "$(app_windows)" 1
  local item answer leaves
  leaves=$(leaves_above -1)
  # "Выйти" is the tray menu's last item: a click just above the menu's bottom edge. The question
  # that follows shows it was that item.
  item=$(ask tray-menu)
  check "a right click on the tray icon opens its menu; a click on its last item, \"Выйти\"" exit_item_click "$item"
  answer=$(ask question)
  check "it asks first: \"… Закрыть Кварнел?\"" sh -c "printf '%s\n' \"\$1\" | grep -q '^text Туннель выключится.*Закрыть Кварнел?\$'" sh "$answer"
  check "a click on its yes" click_at "$(printf '%s\n' "$answer" | grep '^yes ')" yes
  check "the app has gone" wait_for 30 no_app_window
  check "the service saw the last app leave (one more left=true links=0)" wait_for 30 leaves_above "$leaves"
  if have_standins; then
    check "no adapter, no route of ours after the exit" wait_for 30 adapter_gone
    check "no WFP table (kvlwfp) after the exit" wait_for 30 no_wfp_table
  fi
  nrpt_rules >"$work/nrpt-after-exit.out"
  check "no NRPT rule of ours after the exit" wait_for 30 no_nrpt_rule
  wine sc stop Kvarnel >/dev/null 2>&1
  check "the service stops on sc stop" wait_for 60 service_stopped
  check "it logged svc.stop" wait_for 30 svc_has "svc.stop"
  nrpt_rules >"$work/nrpt-after-stop.out"
  check "still no NRPT rule, adapter, route or WFP table once it stopped" \
    sh -c "! grep -q 'Kvarnel-' '$work/nrpt-after-stop.out' && ! ip -n $ns_cli link show Ormesk >/dev/null 2>&1 && ! ip netns exec $ns_cli nft list tables | grep -q kvlwfp"
  end
}

win_refused() {
  begin "refused: the provider refuses the session: its text in the window, nothing started"
  local ours_entry
  ours_entry=$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")
  provider_state "$ours_entry" &&
    site_ctl set '{"POST /api/session":{"status":403,"json":{"error":"Учётка закрыта провайдером (лаборатория)"}}}' ||
    fault "the simulator took no state"
  if win_fresh refused; then
    check "the app was refused: session.refused http=403" wait_for 60 app_has "session.refused http=403"
    check "no profile was stored" test ! -e "$C/users/$wuser/AppData/Local/Ormesk/session.json"
    sleep 2
    check "picture of the refusal: $out/win-refused.png" picture refused
    check "no tunnel started: no tun. or hs. in the service log" fails tunnel_logged
    check "no adapter, no route" adapter_gone
  fi
  win_machine_end
  end
}

win_dead() {
  begin "dead: every entrance is dead: the supervisor's text in the window, nothing listed leaks"
  provider_state "$dead_entry" "$(entry_json 10.78.3.3 "$pub_a" "${obf[@]}")" || fault "the simulator took no state"
  if win_fresh dead && need_standins; then
    check "the window shows the main screen" wait_for 60 phase_is off
    check "a click on the button" click_power
    check "both entrances were tried" wait_for 120 both_tried
    check "the restriction check says the entrances are closed" wait_for 60 svc_has "verdict=entry_closed"
    check "the button is off again" wait_for 60 phase_is off
    check "picture of the supervisor's text: $out/win-dead.png" picture dead
    check "the window took \"up\"'s error handshake (tun.fail err=handshake): its note is \"Рукопожатие не прошло\"" \
      app_has "tun.fail err=handshake"
    check "the note is drawn in red under the button" red_note "$out/win-dead.png"
    check "no adapter, no route left" adapter_gone
    no_leak "no traffic to the listed range leaves outside the tunnel" dead
  fi
  win_machine_end
  end
}

win_kill() {
  begin "kill: the service killed with kill -9 mid-transfer, sc start brings the tunnel back"
  local ours_entry
  ours_entry=$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")
  provider_state "$ours_entry" || fault "the simulator took no state"
  if win_fresh kill && need_standins; then
    check "the window shows the main screen" wait_for 60 phase_is off
    check "a click connects" click_power
    check "on" wait_for 90 phase_is on
    in_ns "$ns_cli" curl -s --max-time 60 --limit-rate 200k -o /dev/null "http://$listed_ip/big" &
    local dl=$! p victim=
    check "the transfer runs through the tunnel" wait_for 20 has "$work/listed-web.log" "10.78.1.2 /big"
    for p in $(ip netns pids "$ns_cli"); do
      { tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null | grep -q -- '--service' && victim=$p
    done
    check "the service process found ($victim) and killed with SIGKILL" kill -9 "${victim:-0}"
    check "the transfer was cut" wait_for 30 sh -c "! kill -0 $dl 2>/dev/null || ! ip -n $ns_cli link show Ormesk >/dev/null 2>&1"
    kill "$dl" 2>/dev/null
    wait "$dl" 2>/dev/null
    # Windows' recovery action may have restarted it already; sc start then finds it running.
    wine sc start Kvarnel >/dev/null 2>&1
    check "sc start: the service runs again" wait_for 60 service_running
    check "the window learns the tunnel went with it (tun.stop by=service) and shows off" \
      wait_for 30 app_has "tun.stop by=service"
    svc_has "svc.dir foreign owner" &&
      not_under_wine "the service directory's owner: Wine gives every file the user's owner and stores none, so the restarted service finds its directory foreign and moves it aside"
    check "the button shows off" wait_for 30 phase_is off
    check "a click connects again" click_power
    check "on" wait_for 90 phase_is on
    check "the restarted service brought the tunnel up (a second tun.ready)" wait_for 30 tunnel_back
    check "traffic crosses it: the listed site saw the exit server" wait_for 30 sh -c \
      "ip netns exec $ns_cli curl -s --max-time 5 http://$listed_ip/again | grep -qx listed && test \"\$(tail -1 $work/listed-web.log | cut -d' ' -f1)\" = 10.78.1.2"
  fi
  win_machine_end
  end
}

win_pool() { in_ns "$ns_cli" dig +short +time=3 +tries=2 @10.97.0.53 "$listed" A | head -1; }

win_push() {
  win_installed
  begin "5 push: a signed push switches the entrance list and the tunnel follows"
  if need_standins; then
    local plain_entry pool
    plain_entry=$(entry_json 10.78.2.2 "$pub_b" "${plain[@]}")
    pool=$(win_pool)
    printf '{"version":85,"entries":[%s],"subscribe":{"ios":false,"android":false}}' "$plain_entry" >"$work/push.json"
    openssl genpkey -algorithm ed25519 -out "$work/other.pem" 2>/dev/null
    in_ns "$ns_srva" "$py" "$net" push --key "$work/other.pem" --to "$client_addr" --body "$work/push.json"
    in_ns "$ns_srva" "$py" "$net" push --key "$work/push.pem" --to "$client_addr" --body "$work/push.json"
    check "the service took it: push.ready endpoint=10.78.2.2:51820" wait_for 30 svc_has "push.ready endpoint=10.78.2.2:51820"
    check "only once (the one signed by another key was ignored)" equals "$(svclog_win | grep -cF ' push.')" 1
    check "wireguard-go on the new entrance saw the handshake" wait_for 30 handshake_b
    check "the listed site is reached through the new entrance (10.78.2.2)" \
      sh -c "test \"\$(ip netns exec $ns_cli curl -s --max-time 10 http://$pool/after-push)\" = listed && test \"\$(tail -1 $work/listed-web.log | cut -d' ' -f1)\" = 10.78.2.2"
  fi
  end
}

win_regime() {
  win_installed
  begin "6 allow-list regime: verdict \"whitelist\", waited out, the notice once, traffic again"
  if need_standins; then
    local pool
    pool=$(win_pool)
    in_ns "$ns_op" nft -f - <<'EOF2'
table inet kvlregime {
  chain gate {
    type filter hook forward priority 0; policy accept;
    iifname "c0" ip daddr { 10.79.0.11, 10.79.0.12 } accept
    iifname "c0" meta l4proto tcp reject with tcp reset
    iifname "c0" drop
  }
}
EOF2
    check "the restriction check says whitelist" wait_for 90 svc_has "verdict=whitelist"
    check "the supervisor waits it out: net.whitelist attempt=1" wait_for 30 svc_has "net.whitelist attempt=1"
    # The picture is of the waiting window: the app learns of the wait at its next poll.
    wait_for 30 phase_is wait >/dev/null
    check "picture of the waiting window: $out/win-regime.png" picture regime
    in_ns "$ns_op" nft delete table inet kvlregime
    check "the regime ends: net.whitelist.end" wait_for 90 svc_has "net.whitelist.end"
    check "traffic flows again through the tunnel" wait_for 30 sh -c "ip netns exec $ns_cli curl -s --max-time 5 http://$pool/after-regime | grep -qx listed"
    check "the button shows on again" wait_for 30 phase_is on
    check "the app got the notice once (net.whitelist.notice)" equals "$(applog_win | grep -c ' net.whitelist.notice$')" 1
  fi
  end
}

# The uplink moved to another network, as a laptop moving from one Wi-Fi to another: a new
# subnet, a new address and a new gateway on the operator's side. uplink_to N: 10.77.N.2 via
# 10.77.N.1 (N=0 is where the client started).
uplink_to() {
  local n=$1
  ((n)) && ip -n "$ns_op" addr add "10.77.$n.1/24" dev c0 2>/dev/null
  ip -n "$ns_cli" addr flush dev up0
  ip -n "$ns_cli" addr add "10.77.$n.2/24" dev up0
  ip -n "$ns_cli" route replace default via "10.77.$n.1"
  ((n)) || ip -n "$ns_op" addr del 10.77.8.1/24 dev c0 2>/dev/null
  return 0
}
ms_since() { local d=$(($(date +%s%3N) - $1)); echo "$((d / 1000)).$(printf '%03d' $((d % 1000)))"; }

# move_and_time WHO URL LOG: moves the uplink to 10.77.8.0/24 and polls every 0.2 s until URL
# answers "listed" (and, with LOG, until LOG holds one more "net.up"). Prints both times and
# keeps them in netchange.out; fails when traffic does not come back within 120 s.
move_and_time() {
  local who=$1 url=$2 log=${3:-} t0 ups0=0 back= up= deadline
  [ -n "$log" ] && ups0=$(grep -c ' net.up$' <(eval "$log") 2>/dev/null)
  t0=$(date +%s%3N)
  uplink_to 8
  deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)) && { [ -z "$back" ] || { [ -n "$log" ] && [ -z "$up" ]; }; }; do
    [ -z "$back" ] && ip netns exec "$ns_cli" curl -s --max-time 2 "$url" 2>/dev/null | grep -qx listed && back=$(ms_since "$t0")
    [ -n "$log" ] && [ -z "$up" ] && (($(grep -c ' net.up$' <(eval "$log") 2>/dev/null) > ups0)) && up=$(ms_since "$t0")
    sleep 0.2
  done
  echo "$who back=${back:-none} net.up=${up:-${log:+none}}" >>"$work/netchange.out"
  [ -n "$back" ] || { echo "no traffic through the tunnel within 120 s of the move"; return 1; }
  echo "   ..    $who: traffic through the tunnel again ${back} s after the move${log:+, net.up after ${up:-never} s}"
}

win_netchange() {
  win_installed
  begin "7 network change: the uplink moves to another network, the service logs net.up and rejoins"
  if need_standins; then
    local pool got
    pool=$(win_pool)
    got=$(move_and_time "Windows service" "http://$pool/after-move" svclog_win)
    printf '%s\n' "$got"
    check "traffic came back through the tunnel" sh -c "! printf '%s\n' \"\$1\" | grep -q 'no traffic'" sh "$got"
    check "the service logged net.up and rejoined" wait_for 30 svc_has "net.up"
    check "the listed site saw the exit server" equals "$(last_source "$work/listed-web.log")" 10.78.2.2
    uplink_to 0
    check "and once more back home (10.77.0.2)" wait_for 60 sh -c "ip netns exec $ns_cli curl -s --max-time 3 http://$pool/back | grep -qx listed"
  fi
  end
}

# iperf3_mbit NS SERVER_ADDR CLIENT_TARGET: one stream, 5 s; prints Mbit/s or nothing.
iperf3_mbit() {
  local srv got
  in_ns "$ns_lst" timeout 40 iperf3 -s -1 -B "$listed_ip" >>"$work/iperf-server.out" 2>&1 &
  srv=$!
  wait_for 10 sh -c "ip netns exec $ns_lst ss -ltn | grep -q '$listed_ip:5201'" >/dev/null
  got=$(in_ns "$1" timeout 30 iperf3 -c "$2" -t 5 --connect-timeout 5000 -J 2>>"$work/iperf-client.out" |
    "$py" -c 'import json,sys; d=json.load(sys.stdin); print("%.0f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))' 2>>"$work/iperf-client.out")
  kill "$srv" 2>/dev/null
  wait "$srv" 2>/dev/null
  echo "$got"
}

# One TCP stream through the Windows engine (a figure, not a goal). It goes to the listed site's
# pool address: a reply from a real address that has a pool address comes back from the pool
# address, so a connection to the real address itself would never complete.
win_throughput() {
  win_installed
  begin "throughput: one TCP stream through the Windows engine"
  if need_standins; then
    local got
    got=$(iperf3_mbit "$ns_cli" "$(win_pool)")
    if [ -n "$got" ]; then
      echo "   ..    ${got} Mbit/s: Windows engine, one stream, 5 s, a Linux program in the client namespace to the listed site"
      echo "windows $got" >>"$work/throughput.out"
    else
      fault "iperf3 gave no figure (see iperf-client.out)"
    fi
  fi
  end
}

# The same figures for the Linux road's service and for wireguard-go as the client, on the same
# world and the same entrance (wireguard-go at 10.78.2.2), once the Windows machine is gone.
win_compare() {
  win_machine_end
  win_ready=0
  begin "figures: network change and throughput for the Linux road's service, network change for wireguard-go"
  local plain_entry view pool got
  plain_entry=$(entry_json 10.78.2.2 "$pub_b" "${plain[@]}")
  provider_state "$plain_entry" || fault "the simulator took no state"
  app_dir=$work/app-figures
  mkdir -p "$app_dir"
  if start_service figures; then
    view=$(app prepare "$app_dir" 2>&1)
    link up
    check "the Linux service's tunnel is up" equals "$(json up "$reply")" true
    pool=$(in_ns "$ns_cli" dig +short +time=3 +tries=2 @10.97.0.53 "$listed" A | head -1)
    got=$(iperf3_mbit "$ns_cli" "$pool")
    if [ -n "$got" ]; then
      echo "   ..    ${got} Mbit/s: Linux service, one stream, 5 s, same path"
      echo "linux $got" >>"$work/throughput.out"
    else
      fault "iperf3 gave no figure through the Linux service (see iperf-client.out)"
    fi
    got=$(move_and_time "Linux service" "http://$pool/after-move" "cat $svc_dir/vpn.log")
    printf '%s\n' "$got"
    check "the Linux service's traffic came back" sh -c "! printf '%s\n' \"\$1\" | grep -q 'no traffic'" sh "$got"
    uplink_to 0
    link leave
    stop_service >/dev/null 2>&1
  else
    fault "the Linux service did not answer on its link"
  fi
  wait_for 30 adapter_gone >/dev/null
  # wireguard-go as the client, with the account's key, to the same entrance.
  wg_daemon "$ns_cli" cli-wg env LOG_LEVEL=verbose wireguard-go -f wgc0
  local pid_c=$daemon_pid
  if wait_for 30 in_daemon "$pid_c" test -S /run/wireguard/wgc0.sock; then
    in_daemon "$pid_c" wg set wgc0 private-key /dev/stdin peer "$pub_b" endpoint 10.78.2.2:51820 \
      allowed-ips "$listed_range" <<<"$key_cli"
    ip -n "$ns_cli" addr add "$client_addr/32" dev wgc0
    ip -n "$ns_cli" link set wgc0 up
    ip -n "$ns_cli" route add "$listed_range" dev wgc0
    check "wireguard-go's tunnel carries a fetch" wait_for 30 sh -c "ip netns exec $ns_cli curl -s --max-time 3 http://$listed_ip/wg | grep -qx listed"
    got=$(move_and_time "wireguard-go" "http://$listed_ip/after-move")
    printf '%s\n' "$got"
    check "wireguard-go's traffic came back" sh -c "! printf '%s\n' \"\$1\" | grep -q 'no traffic'" sh "$got"
    uplink_to 0
  else
    fault "wireguard-go did not start in the client namespace"
  fi
  kill "$pid_c" 2>/dev/null
  wait "$pid_c" 2>/dev/null
  end
}
