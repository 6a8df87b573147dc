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
#   netchange  the uplink renumbered: time to traffic again (here, the Linux service, wireguard-go)
#   throughput one TCP stream through the Windows engine and through the Linux one
#   down       a click turns it off; exit leaves nothing; the service stops on `sc stop`
#   refused, dead, kill   the faults
# Each is a function win_NAME; a later "uninstall" or "windows-update" is one more.
# Checks that only the real Windows pieces could prove print "not under Wine: …" and count nowhere.

winbuild=$root/build/lab-windows
standins=$winbuild/standins
W=/usr/lib/wine/wine64
WS=/usr/lib/wine/wineserver
((${#scenarios[@]})) || scenarios=(install session up steering push regime netchange throughput down refused dead kill)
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
  if [ -f "$here/win/build.sh" ]; then
    bash "$here/win/build.sh" "$standins" >"$work/standins-build.log" 2>&1 || {
      echo "road: the stand-ins did not build:" >&2
      tail -20 "$work/standins-build.log" >&2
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
hold_pid=
relay_state=
C=

wine_env() {
  ip netns exec "$ns_cli" env HOME="$work/home" USER=kvuser LOGNAME=kvuser WINEPREFIX="$pfx" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 DISPLAY=":$disp" LANG=C.UTF-8 "$@"
}
wine() { wine_env "$W" "$@" </dev/null; }
ask() { wine 'C:\kvlab\probe.exe' "$@" 2>/dev/null | tr -d '\r'; }
svclog_win() { cat "$C"/users/Public/Kvarnel*/vpn.log "$C"/ProgramData/Kvarnel*/vpn.log 2>/dev/null; }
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
  wine_env "$WS" -p || return 1
  wine wineboot -i >/dev/null 2>&1 || return 1
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  C=$pfx/drive_c
  wuser=$(cd "$C/users" && ls | grep -vx Public | head -1)
  [ -n "$wuser" ] || { echo "no user folder in the prefix"; return 1; }
  mkdir -p "$C/kvlab" "$C/users/$wuser/Downloads"
  cp "$winbuild/tests/install/kv_install_probe.exe" "$C/kvlab/probe.exe"
  cp "$winbuild/tests/account/kv_trust_ca.exe" "$C/kvlab/trust_ca.exe"
  cp "$work/certs/ca.pem" "$C/kvlab/ca.pem"
  wine 'C:\kvlab\trust_ca.exe' add 'C:\kvlab\ca.pem' || { echo "the lab CA did not go into the ROOT store"; return 1; }
  if have_standins; then
    wine_env bash "$here/win/install.sh" "$pfx" "$standins" || { echo "the stand-ins did not install"; return 1; }
    relay_state=$work/relay-$1
    mkdir -p "$relay_state"
    echo cellular >"$relay_state/net-kind"
    ip netns exec "$ns_cli" "$standins/kvl-relay" --state "$relay_state" >"$work/relay-$1.out" 2>&1 &
    relay_pid=$!
  fi
}

win_teardown() {
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
  hold_pid=
  # Everything else ran inside the client namespace and went with it; the prefix goes with the work dir.
  return 0
}

# Ends the machine of a scenario: every process in the client namespace (wineserver, Xvfb, the relay).
win_machine_end() {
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
# freshly written executable: its process is stopped as soon as it appears and let go after SECONDS.
hold_first_service_start() {
  local secs=$1 ns=$ns_cli log=$work/hold.log
  (
    deadline=$((SECONDS + 180))
    while ((SECONDS < deadline)); do
      for p in $(ip netns pids "$ns" 2>/dev/null); do
        if { tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null | grep -q -- '--service'; then
          kill -STOP "$p" && echo "held $p at $(date +%s)" >>"$log"
          sleep "$secs"
          # The manager may have ended it meanwhile (Wine ends a service that never reported).
          if kill -CONT "$p" 2>/dev/null; then echo "let go $p at $(date +%s)" >>"$log"
          else echo "ended $p by the manager before $(date +%s)" >>"$log"; fi
          exit 0
        fi
      done
      sleep 0.05
    done
  ) &
  hold_pid=$!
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
    check "the service's first process was held back ${late_start} s (a virus scan's hold)" \
      wait_for $((late_start + 30)) grep -qE '^(let go|ended)' "$work/hold.log"
    sed 's/^/   hold: /' "$work/hold.log"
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

win_down() {
  win_installed
  begin "8 down and leave: a click turns it off, exit leaves nothing, the service stops"
  check "a click on the button" click_power
  check "the button shows off" wait_for 60 phase_is off
  check "the tunnel stopped (tun.stop)" wait_for 30 svc_has "tun.stop"
  check "no adapter, no route of ours" wait_for 30 adapter_gone
  end
}

win_steering() { win_installed; begin "4 steering"; fault "not built yet"; end; }
win_push() { win_installed; begin "5 push"; fault "not built yet"; end; }
win_regime() { win_installed; begin "6 allow-list regime"; fault "not built yet"; end; }
win_netchange() { win_installed; begin "7 network change"; fault "not built yet"; end; }
win_throughput() { win_installed; begin "throughput"; fault "not built yet"; end; }
win_refused() { begin "refused"; fault "not built yet"; end; }
win_dead() { begin "dead"; fault "not built yet"; end; }
win_kill() { begin "kill"; fault "not built yet"; end; }
