# lab/road-uninstall.sh: the Windows road's last scenario, sourced by lab/road-windows.sh. A user's
# machine, with the tunnel up, is uninstalled the way "Apps & features" does it: the quiet command
# of the program's Uninstall key. Afterwards nothing of the program may be left (no service, rule,
# filter, sublayer, adapter, route, entry, shortcut or folder) but what the removal keeps: the
# account files, the device secret and the removal's own record. A second removal finds nothing.

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kvarnel'
nrpt_key='HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig'
wfp_sublayer='{B7E1A014-6C0D-4E21-8B5A-7109C4E21844}'

nrpt_rules() { wine reg query "$nrpt_key" /s 2>/dev/null | tr -d '\r'; }
# grep reads all of it: an early end of the pipe would count as "no rule" under pipefail.
has_nrpt_rule() { nrpt_rules | grep 'DnsPolicyConfig\\Kvarnel-' >/dev/null; }
firewall_rule_shown() { wine netsh advfirewall firewall show rule name=Кварнел >/dev/null 2>&1; }
wfp_held() { head -1 "$relay_state/fwp.state" 2>/dev/null; }
kvlwfp_table() { ip netns exec "$ns_cli" nft list table inet kvlwfp >/dev/null 2>&1; }
no_app_window() { [ "$(ask window)" = none ]; }
# The service folder holds only what stays (the device secret, the removal's log).
svc_dir_kept_only() {
  local d="$C/ProgramData/Kvarnel" left
  [ -d "$d" ] || { echo "no service folder C:\\ProgramData\\Kvarnel"; return 1; }
  left=$(ls -A "$d" | grep -vx -e device.key -e vpn.log)
  [ -z "$left" ] || { echo "left in C:\\ProgramData\\Kvarnel: $left"; return 1; }
}
# Under Wine a service's ProgramData is C:\users\Public: its folder is not the removal's there.
wine_svc_dir() { ls -d "$C"/users/Public/Kvarnel 2>/dev/null; }
# A fetch of the listed site's own address leaves directly and arrives: no block is left.
direct_fetch_arrives() {
  local before
  before=$(count "$work/listed-web.log" " ")
  [ "$(fetch "$listed_ip" after-uninstall)" = listed ] || { echo "no answer from $listed_ip"; return 1; }
  equals "$(count "$work/listed-web.log" " ") $(last_source "$work/listed-web.log")" "$((before + 1)) 10.77.0.2"
}

win_uninstall() {
  begin "9 uninstall: removed with the tunnel up, as Apps & features removes it"
  provider_state "$(entry_json 10.78.1.2 "$pub_a" "${obf[@]}")" || fault "the simulator took no state"
  if win_fresh uninstall && need_standins; then
    local exe='C:\Program Files\Кварнел\Кварнел.exe' rc t0
    local data="$C/users/$wuser/AppData/Local/Ormesk"
    local links=("$C/users/$wuser/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Кварнел.lnk"
                 "$C/users/$wuser/Desktop/Кварнел.lnk")
    check "the window shows the main screen" wait_for 60 phase_is off
    check "a click connects" click_power
    check "on" wait_for 90 phase_is on
    check "the tunnel is up: the adapter Ormesk with its routes" \
      sh -c "ip -n $ns_cli route show | grep -q '172.28.0.0/15 dev Ormesk'"
    check "the block is held: our sublayer and its filters in the stand-in, the table kvlwfp" \
      sh -c "grep -q '^sublayer $wfp_sublayer ' '$relay_state/fwp.state' && ! head -1 '$relay_state/fwp.state' | grep -q ' filters 0\$' && ip netns exec $ns_cli nft list table inet kvlwfp >/dev/null"
    check "the NRPT rules are in the registry" wait_for 30 has_nrpt_rule
    check "the installer's firewall rule is there (netsh show rule)" firewall_rule_shown
    check "the shortcuts are there" test -e "${links[0]}" -a -e "${links[1]}"
    # What a downloaded update leaves until it is run.
    mkdir -p "$data/update" && echo update >"$data/update/Кварнел.exe"
    check "the quiet removal command of the Uninstall key is the installed copy's" \
      sh -c "printf '%s\n' \"\$1\" | grep -qxF \"QuietUninstallString=\\\"$exe\\\" --uninstall --quiet\"" sh "$(ask uninstall-entry)"

    t0=$SECONDS
    wine_env timeout 300 "$W" "$exe" --uninstall --quiet </dev/null >"$work/uninstall.out" 2>&1
    rc=$?
    echo "   (the removal ended with $rc after $((SECONDS - t0)) s)"
    svclog_win | grep -E ' uninstall\.[a-z]+' | sed 's/^/   log: /'
    check "it ends with 0" equals "$rc" 0
    check "uninstall.done left=none in the service folder's vpn.log" svc_has " uninstall.done left=none"
    check "the app window closed" wait_for 30 no_app_window
    check "sc query no longer knows the service" fails wine sc query Kvarnel
    check "no Kvarnel-N policy key is left" fails has_nrpt_rule
    check "the Uninstall key is gone" fails wine reg query "$uninstall_key"
    check "the Run value is gone" equals "$(ask runvalue)" none
    check "the shortcuts are gone" test ! -e "${links[0]}" -a ! -e "${links[1]}"
    check "the update folder is gone" test ! -e "$data/update"
    t0=$SECONDS
    if wait_for 60 test ! -e "$(prog_dir)" >/dev/null; then
      echo "   ok    the program folder is gone ($((SECONDS - t0)) s after the removal ended)"
    else
      fault "the program folder is still there 60 s after the removal ended: $(ls "$(prog_dir)" | tr '\n' ' ')"
    fi
    check "the stand-in holds no filter and no sublayer" equals "$(wfp_held)" "sublayers 0 filters 0"
    check "our sublayer was deleted by the removal (FwpmSubLayerDeleteByKey0)" \
      sh -c "grep -A1 'sublayer-del $wfp_sublayer' '$relay_state/fwp.log' | grep -q '= ok'"
    check "no table kvlwfp in the namespace" fails kvlwfp_table
    check "no Ormesk TUN, no route of ours" adapter_gone
    check "no block left: the listed site's own address answers directly" direct_fetch_arrives
    check "netsh was asked for the firewall rule, then to delete it" \
      sh -c "grep -qF 'netsh advfirewall firewall show rule name=Кварнел' '$relay_state/netsh.log' && grep -qF 'netsh advfirewall firewall delete rule name=Кварнел' '$relay_state/netsh.log'"
    check "the firewall rule is gone (netsh show rule fails)" fails firewall_rule_shown
    check "the route script deleting the tunnel's routes ran (netsh -f)" \
      sh -c "grep -qF 'delete route prefix=172.28.0.0/15 interface=\"Ormesk\"' '$relay_state/netsh.log' && grep -qF 'delete route prefix=10.97.0.53/32 interface=\"Ormesk\"' '$relay_state/netsh.log'"
    if [ -z "$(wine_svc_dir)" ]; then
      check "and the profile's listed range ($listed_range), read from the service's folder" \
        grep -qF "delete route prefix=$listed_range interface=\"Ormesk\"" "$relay_state/netsh.log"
    else
      not_under_wine "the profile's ranges in the route script (the removal reads the profile in C:\\ProgramData\\Kvarnel, the service under Wine kept it in C:\\users\\Public\\Kvarnel)"
    fi
    check "the account file stays (session.json)" test -s "$data/session.json"
    check "the service folder keeps only the device secret and the log" svc_dir_kept_only
    if [ -n "$(wine_svc_dir)" ]; then
      not_under_wine "one service folder for the service and the removal (a Wine service's ProgramData is C:\\users\\Public; left there: $(ls -A "$(wine_svc_dir)" | tr '\n' ' '))"
    fi
    local aside
    aside=$(cd "$C/ProgramData" && ls -d Kvarnel.foreign-* 2>/dev/null | tr '\n' ' ')
    # Wine stores no owners: the service judges the installer's folder an ordinary user's and moves it aside.
    [ -n "$aside" ] && not_under_wine "the service folder's SYSTEM owner (Wine keeps none, so the service moved the installer's folder aside: C:\\ProgramData\\$aside)"
    not_under_wine "the real Windows Firewall's rule (the stand-in's rules are records)"

    wine_env timeout 300 "$W" "C:\\users\\$wuser\\Downloads\\Кварнел.exe" --uninstall --quiet </dev/null >/dev/null 2>&1
    rc=$?
    check "a second removal says there is nothing to remove (exit 10)" equals "$rc" 10
    check "and logs uninstall.nothing" svc_has " uninstall.nothing"
  fi
  win_machine_end
  end
}
