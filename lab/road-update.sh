# lab/road-update.sh: the self-update on the Windows road, sourced by lab/road.sh after
# road-windows.sh for `lab/road.sh windows-update` (all of the below) or one of its runs by name.
# It reuses that road's machine, stand-ins and window helpers. Build 86 (the lab's Кварнел.exe) is
# installed in a fresh prefix, its tunnel up; the site's gate then says 86 must update and its
# manifest offers build 87 of the same lab tree (builds/87), served by the simulator.
#   windows-update           the card, a click, the download; 87 installs itself, takes over the
#                            window and the service, and its tunnel carries traffic again
#   windows-update-hash      a body whose hash differs: nothing started, the file gone, 86 stays
#   windows-update-redirect  the file's link redirects to another host: refused, nothing fetched
#   windows-update-quit      the user quits during the download: it stops, nothing starts
#   windows-update-swap      the file replaced on disk between download and start: a swapped file
#                            never runs
#   windows-update-cut       the body cut partway: no ".part" left, a second click succeeds

new_exe=$winbuild/builds/87/Кварнел.exe
old_exe=$winbuild/builds/85/Кварнел.exe
if [[ " ${scenarios[*]} " == *" windows-update"* ]]; then
  echo "road: building the lab's build 87 (and 85, the swap's stand-in for a foreign file)"
  cmake --build "$winbuild" -j "${KV_LAB_JOBS:-6}" --target kvarnel_newer kvarnel_older >"$winbuild/builds.log" 2>&1 ||
    { tail -20 "$winbuild/builds.log" >&2; exit 2; }
fi
file_path=/Ormesk-windows-amd64.exe

upd_dir() { echo "$C/users/$wuser/AppData/Local/Ormesk/update"; }
upd_file() { echo "$(upd_dir)/Кварнел.exe"; }
no_download_left() {
  local d
  d=$(upd_dir)
  ! ls "$d"/*.part >/dev/null 2>&1 && [ ! -e "$d/Кварнел.exe" ] || { ls -la "$d"; return 1; }
}
# The build the window's executable carries, and the service's answer to hello.
window_build() { ask window | sed -n 's/.* build \([0-9]*\) .*/\1/p'; }
service_build() { ask hello | sed -n 's/^build //p'; }
# Linux pids of the app processes running from the program folder (not the service, not the installer).
app_pids() {
  local p cmd
  for p in $(ip netns pids "$ns_cli" 2>/dev/null); do
    cmd=$( { tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null) || continue
    [[ $cmd == *'Program Files\Кварнел\Кварнел.exe'* ]] || continue
    [[ $cmd == *--service* || $cmd == *--install* ]] && continue
    echo "$p"
  done
}
none_alive() {
  local p
  for p in "$@"; do kill -0 "$p" 2>/dev/null && { echo "pid $p still runs: $(tr '\0' ' ' <"/proc/$p/cmdline")"; return 1; }; done
  return 0
}
old_files() { ls "$(prog_dir)" | grep -F 'Кварнел.exe.old-'; }
# The listed site through the tunnel, its name resolved afresh (a new service maps it anew).
through_tunnel() {
  local pool
  pool=$(win_pool)
  [ -n "$pool" ] && ip netns exec "$ns_cli" curl -s --max-time 3 "http://$pool/$1" | grep -qx listed
}
# A tunnel of build 87's service: a tun.ready after its svc.start, in the same log.
tunnel_of_87() {
  awk 'FNR == 1 {f = 0} / svc\.start build=87/ {f = 1} f && / tun\.ready / {ok = 1} END {exit !ok}' \
    "$C"/users/Public/Kvarnel*/vpn.log "$C"/ProgramData/Kvarnel*/vpn.log 2>/dev/null
}

# The update card: yellow beside its title; its button's centre.
card_shown() {
  client_area || return 1
  local got
  got=$(wine_env import -window root -crop "1x1+$((cx + $(scaled 28)))+$((cy + $(scaled 150)))" +repage -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-F]\{6\}' | head -1)
  [ "$got" = "#FFCC00" ]
}
# The button moves down when the card shows an error: its rows are found on screen, in a column
# near its right end where no text is.
click_update() {
  client_area || { echo "no window"; return 1; }
  local x=$((cx + cw - $(scaled 46))) rows
  rows=$(wine_env import -window root -crop "1x$(scaled 500)+${x}+$((cy + $(scaled 150)))" +repage -depth 8 txt:- 2>/dev/null |
    awk -F'[,:]' '/#1D1D1F/ {print $2}')
  [ -n "$rows" ] || { echo "no button on the card"; return 1; }
  local first last
  first=$(head -1 <<<"$rows") last=$(tail -1 <<<"$rows")
  wine_env xdotool mousemove $((cx + cw / 2)) $((cy + $(scaled 150) + (first + last) / 2)) click 1
}
# The user quits: "Выйти" in the tray icon's menu, then yes in its question (road-windows.sh's clicks).
quit_app() {
  local item answer
  item=$(ask tray-menu) || { echo "no tray menu: $item"; return 1; }
  exit_item_click "$item" || return 1
  answer=$(ask question)
  printf '%s\n' "$answer" | grep -q '^text Туннель выключится.*Закрыть Кварнел?$' || { echo "no question: $answer"; return 1; }
  click_at "$(printf '%s\n' "$answer" | grep '^yes ')" yes
}
# A second start of the installed copy raises the window, and its activation refreshes the
# account (at most once a minute): as a user who double-clicks the shortcut again.
raise_until_card() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    card_shown && return 0
    # Without a window manager the window stays active: it is minimized first, as the raise restores it.
    ask minimize >/dev/null
    wine start "C:\\Program Files\\Кварнел\\Кварнел.exe" >/dev/null 2>&1
    wait_for 10 card_shown >/dev/null && return 0
  done
  echo "no update card within $1 s"
  return 1
}

gate_json() { printf '{"version":%s,"entries":[%s],"subscribe":{"ios":false,"android":false}}' "$1" "$2"; }
# manifest SHA SIZE [URL]: the site offers build 87.
manifest() {
  site_ctl state "{\"update\":{\"build\":87,\"files\":{\"amd64\":{\"url\":\"${3:-https://$site_name$file_path}\",\"sha256\":\"$1\",\"size\":$2}}}}"
}
serve_file() { site_ctl set "{\"GET /Ormesk-windows-amd64.exe\":$1}"; }
file_gets() {
  ip netns exec "$ns_site" curl -sf --cacert "$work/certs/ca.pem" "$site/_control/log" |
    "$py" -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r["path"] == "/Ormesk-windows-amd64.exe"))'
}

swapped_ran() { { svclog_win; applog_win; } | grep -E 'build=85|install\.hash'; }
file_fetched() { [ "$(file_gets)" -ge 1 ]; }
service_is() { [ "$(service_build)" = "$1" ]; }
window_is() { [ "$(window_build)" = "$1" ]; }
traffic_87() { tunnel_of_87 && through_tunnel "$1"; }

upd_on86=0
# Build 86 installed from a fresh prefix, its window open, its tunnel up, the card on screen for an
# offer of build 87; then the scenario's own switches of the site.
upd_86() {
  local tag=$1 ours_entry
  ours_entry=$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")
  if ((!upd_on86)) || [ "$(window_build)" != 86 ] || ! through_tunnel "still-$tag"; then
    upd_on86=0
    provider_state "$ours_entry" || { fault "the simulator took no state"; return 1; }
    win_fresh "$tag" || return 1
    need_standins || return 1
    check "the window of build 86 from the program folder" equals "$(window_build)" 86
    check "the button shows off" wait_for 60 phase_is off
    check "a click connects" click_power
    check "on" wait_for 90 phase_is on
    check "traffic crosses the tunnel of build 86" wait_for 30 through_tunnel "before-$tag"
  fi
  manifest "$(sha256sum "$new_exe" | cut -d' ' -f1)" "$(stat -c %s "$new_exe")"
  serve_file "{\"file\":\"$new_exe\"}"
  # The gate now says 86 must update (87 is past it).
  site_ctl state "{\"gate\":$(gate_json 86 "$ours_entry")}"
  check "the window shows the update card" raise_until_card 150
  upd_on86=1
}

# After a refused attempt: 86 keeps running with its tunnel, nothing of the download is left.
still_86() {
  check "nothing of the download is left in the update folder (no file, no .part)" no_download_left
  check "the window is still build 86's" equals "$(window_build)" 86
  check "the service still says hello with build 86" equals "$(service_build)" 86
  check "no build 87 ever started (no app.start build=87)" fails app_has "app.start build=87"
  check "the button's tunnel is still up: traffic crosses it" wait_for 30 through_tunnel "after-$1"
}

win_update() {
  begin "update: build 86's card, a click, build 87 installs itself and takes over (tunnel up before and after)"
  upd_on86=0
  if upd_86 update; then
    local pids86 t0 ms
    pids86=$(app_pids)
    check "build 86's app process found (${pids86//$'\n'/ })" test -n "$pids86"
    check "picture of the card: $out/win-update-card.png" picture update-card
    # Three seconds between the reply's head and its body, so that the downloading card is seen.
    serve_file "{\"file\":\"$new_exe\",\"stall\":3}"
    t0=$(date +%s%3N)
    check "a click on the card's button" click_update
    check "the download started (the site saw the file's request)" wait_for 20 file_fetched
    check "picture of the downloading card: $out/win-update-downloading.png" picture update-downloading
    check "the downloading card differs from the card before the click" \
      sh -c "! compare -metric AE '$out/win-update-card.png' '$out/win-update-downloading.png' null: 2>/dev/null"
    check "the file was verified: update.verified build=87" wait_for 60 app_has "update.verified build=87 sha256=$(sha256sum "$new_exe" | cut -d' ' -f1)"
    check "and started with its hash: update.run" wait_for 30 app_has "update.run file="
    check "87 installed itself over 86 with that hash: install.ok build=87" wait_for 180 svc_has "install.ok build=87"
    check "no hash refusal by the installer (no install.hash)" fails svc_has "install.hash"
    check "the service says hello with build 87" wait_for 60 service_is 87
    check "the window is build 87's, from the program folder" wait_for 120 window_is 87
    check "build 86's app process is gone" wait_for 60 none_alive $pids86
    if wait_for 180 traffic_87 after-update >/dev/null; then
      ms=$(($(date +%s%3N) - t0))
      echo "   ok    traffic through build 87's tunnel $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s after the click (3 s of it the site's stall)"
      echo "update-click-to-traffic $((ms / 1000)).$(printf '%03d' $((ms % 1000)))" >>"$work/update.out"
    else
      fault "no traffic through build 87's tunnel within 180 s"
    fi
    check "the window of 87 shows the tunnel on" wait_for 60 phase_is on
    check "87's window opened the same account (session.json of lab-user, the app's session ok)" \
      sh -c "grep -q '\"lab-user\"' \"$C/users/$wuser/AppData/Local/Ormesk/session.json\""
    check "picture of build 87's window: $out/win-update-after.png" picture update-after
    # 86's app may still run from the set-aside file when 87's service starts; the next start removes it.
    old_files >/dev/null && echo "   --    at 87's first service start the set-aside file stayed: $(old_files)"
    wine sc stop Kvarnel >/dev/null 2>&1
    check "the service stops on sc stop" wait_for 60 service_stopped
    wine sc start Kvarnel >/dev/null 2>&1
    check "and starts again on sc start" wait_for 60 service_running
    check "the set-aside old file is removed at that next service start" wait_for 30 fails old_files
    check "the update folder is gone (dropUpdates of the installed 87)" wait_for 60 test ! -e "$(upd_dir)"
  fi
  upd_on86=0
  end
}

win_update_hash() {
  begin "update-hash: the site's body differs from the manifest's hash"
  if upd_86 hash; then
    # The manifest names 87's hash and size; the body is another file of the same size.
    serve_file "{\"file\":\"$work/tampered.exe\"}"
    cp "$new_exe" "$work/tampered.exe" && printf 'X' | dd of="$work/tampered.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
    check "a click on the card's button" click_update
    check "the download is refused: update.hash" wait_for 60 app_has "update.hash want="
    check "update.fail err=update: sha256 mismatch" wait_for 30 app_has "update.fail err=update: sha256 mismatch"
    check "nothing was started (no update.run)" fails app_has "update.run"
    sleep 1
    check "picture of the card with the failure: $out/win-update-hash.png" picture update-hash
    check "the card shows it (it differs from the card before)" \
      sh -c "! compare -metric AE '$out/win-update-card.png' '$out/win-update-hash.png' null: 2>/dev/null"
    still_86 hash
  fi
  end
}

win_update_redirect() {
  begin "update-redirect: the file's link redirects to another host"
  if upd_86 redirect; then
    local before
    before=$(file_gets)
    # The site's own server under its address: a host the link check does not know.
    serve_file "{\"redirect\":\"https://10.79.0.10/Ormesk-windows-amd64.exe\"}"
    check "a click on the card's button" click_update
    check "refused: update.fail err=update: link is not https on the site" wait_for 60 app_has "update.fail err=update: link is not https on the site"
    check "the redirect was not followed (one request for the file, the redirect's)" equals "$(($(file_gets) - before))" 1
    check "nothing was started (no update.run)" fails app_has "update.run"
    still_86 redirect
  fi
  end
}

win_update_quit() {
  begin "update-quit: the user quits during the download"
  if upd_86 quit; then
    local pids86 t0
    pids86=$(app_pids)
    # A slow body (about 20 s), so that the quit comes while it arrives.
    serve_file "{\"file\":\"$new_exe\",\"trickle\":[65536,0.25]}"
    check "a click on the card's button" click_update
    check "the download runs (the site saw the file's request)" wait_for 20 file_fetched
    check "the user chooses \"Выйти\" in the tray icon's menu and yes in its question" quit_app
    t0=$SECONDS
    check "build 86's app ends" wait_for 30 none_alive $pids86
    echo "   (it ended $((SECONDS - t0)) s after the answer)"
    check "the download stopped: update.fail err=update: cancelled" app_has "update.fail err=update: cancelled"
    check "nothing of the download is left" no_download_left
    # Past the time the whole body would have taken.
    sleep 25
    check "nothing was started afterwards (no update.run, no app.start build=87)" \
      sh -c "! grep -qE 'update\.run|app\.start build=87' \"\$1\"" sh "$(ls "$C"/users/*/AppData/Local/Ormesk/vpn.log)"
    check "no app window is left" fails window_is 86
    check "the service is still build 86's" equals "$(service_build)" 86
    t0=$SECONDS
    wine start "C:\\Program Files\\Кварнел\\Кварнел.exe" >/dev/null 2>&1
    check "the next start of 86 works at once: its window" wait_for 30 window_is 86
    echo "   (the window came after $((SECONDS - t0)) s)"
    check "and the card" wait_for 30 card_shown
  fi
  upd_on86=0
  end
}

win_update_swap() {
  begin "update-swap: the file is replaced on disk between the download and the start"
  if upd_86 swap; then
    cp "$old_exe" "$C/kvlab/swap.exe"
    # A program of the user's in the prefix replaces the downloaded file whenever it can.
    wine 'C:\kvlab\probe.exe' swap 'C:\kvlab\swap.exe' "C:\\users\\$wuser\\AppData\\Local\\Ormesk\\update\\Кварнел.exe" 60 \
      >"$work/swap.out" 2>/dev/null &
    local swapper=$!
    check "a click on the card's button" click_update
    check "the attempt ended: update.run or update.fail" wait_for 90 sh -c "grep -qE 'update\.(run|fail)' \"\$1\"" sh "$(ls "$C"/users/*/AppData/Local/Ormesk/vpn.log)"
    if app_has "update.run"; then
      echo "   --    the held file was started (the swapper lost the race)"
      check "87 installed itself: install.ok build=87" wait_for 180 svc_has "install.ok build=87"
    else
      echo "   --    the attempt failed: $(applog_win | grep -o 'update\.\(hash\.held\|fail\).*' | head -2 | tr '\n' ';')"
      check "it was the held file's second hash" app_has "update.hash.held"
      still_86 swap
    fi
    wait "$swapper" 2>/dev/null
    echo "   swapper: $(tr -d '\r' <"$work/swap.out")"
    check "the swapped file (build 85) never ran: no build=85 in any log, no install.hash" fails swapped_ran
  fi
  upd_on86=0
  end
}

win_update_cut() {
  begin "update-cut: the body cut partway, then a second click"
  if upd_86 cut; then
    serve_file "{\"file\":\"$new_exe\",\"resetAfter\":1000000}"
    check "a click on the card's button" click_update
    check "the cut download failed: update.fail" wait_for 60 app_has "update.fail err="
    check "no .part and no file left" no_download_left
    check "nothing was started (no update.run)" fails app_has "update.run"
    check "86 runs on" equals "$(window_build)" 86
    serve_file "{\"file\":\"$new_exe\"}"
    check "a second click" click_update
    check "downloaded again and verified: update.verified build=87" wait_for 60 app_has "update.verified build=87"
    check "87 installed itself: install.ok build=87" wait_for 180 svc_has "install.ok build=87"
    check "the window is build 87's" wait_for 120 window_is 87
    check "its tunnel carries traffic" wait_for 180 traffic_87 after-cut
  fi
  upd_on86=0
  end
}

win_update_scenario() {
  case $1 in
    windows-update)
      win_update
      win_update_hash
      win_update_redirect
      win_update_quit
      win_update_swap
      win_update_cut
      ;;
    windows-update-main) win_update ;;
    windows-update-hash) win_update_hash ;;
    windows-update-redirect) win_update_redirect ;;
    windows-update-cut) win_update_cut ;;
    windows-update-quit) win_update_quit ;;
    windows-update-swap) win_update_swap ;;
    *) begin "$1"; fault "no such scenario on the Windows road"; end ;;
  esac
}
