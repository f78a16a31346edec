#!/usr/bin/env bash
# What a user meets first: every program answers -h and --help with its usage and status 0
# (without starting anything); hbq_host and vncext name a value they cannot use (status 2), and
# hbq_viewer a value it cannot use or an image it cannot write (status 1), before they start
# anything; hbq_viewer tells the port it joins on.
#
#   help_check.sh BIN_DIR
set -euo pipefail
bin=${1:?usage: help_check.sh BIN_DIR}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Each program's run is bounded: one that starts instead of answering is ended and fails.
run() {  # out-file command...
  local out=$1 status=0
  shift
  timeout 10 "$@" >"$out" 2>&1 || status=$?
  echo "$status"
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for program in remoteseat coordinator hbq_viewer hbq_host vncext zyk_dashboard gltest linkemu \
               window_shot; do
  for flag in -h --help; do
    status=$(run "$out" "$bin/$program" "$flag")
    [ "$status" = 0 ] || fail "$program $flag: status $status"
    # remoteseat's usage line is the bare command line.
    grep -qiE '^usage|^remoteseat <host>' "$out" || fail "$program $flag: no usage"
  done
done

# hbq_viewer's values: arguments | the message it must give (status 1).
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086 # the arguments are split on purpose
  status=$(run "$out" "$bin/hbq_viewer" --sso "SingleSignOn c:k%7300" $args)
  [ "$status" = 1 ] || fail "hbq_viewer $args: status $status, not 1"
  grep -qF -- "$message" "$out" || fail "hbq_viewer $args: not \"$message\" but: $(cat "$out")"
done <<'CASES'
--seconds abc|hbq_viewer: --seconds takes a number of seconds above 0, not "abc"
--seconds -5|hbq_viewer: --seconds takes a number of seconds above 0, not "-5"
--wait x|hbq_viewer: --wait takes a number of seconds above 0, not "x"
--frames -2|hbq_viewer: --frames takes a whole number from 0, not "-2"
--out /nonexistent/folder/last.png|hbq_viewer: --out /nonexistent/folder/last.png: cannot write into /nonexistent/folder
--out /etc/hostname/last.ppm|hbq_viewer: --out /etc/hostname/last.ppm: cannot write into /etc/hostname
--out last.jpg|hbq_viewer: --out last.jpg: cannot write .jpg images; name the file .png or .ppm
CASES
# hbq_host's and vncext's values: program and arguments | the one line it must give (status 2).
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086 # the arguments are split on purpose
  status=$(run "$out" $args)
  [ "$status" = 2 ] || fail "$args: status $status, not 2"
  [ "$(cat "$out")" = "$message" ] || fail "$args: not \"$message\" but: $(cat "$out")"
done <<CASES
$bin/hbq_host --windows-file w --seconds abc|hbq_host: --seconds takes a number of seconds from 0, not "abc"
$bin/hbq_host --windows-file w --wait -1|hbq_host: --wait takes a number of seconds from 0, not "-1"
$bin/hbq_host --windows-file w --size 0x10|hbq_host: --size takes WIDTHxHEIGHT, each from 1 to 32767, not "0x10"
$bin/hbq_host --windows-file w --boxes 17|hbq_host: --boxes takes a whole number from 1 to 16, not "17"
$bin/hbq_host --windows-file w --size 2x5 --boxes 3|hbq_host: --boxes takes at most the framebuffer's shorter side (2 for --size 2x5), not "3"
$bin/hbq_host --windows-file w --render later|hbq_host: --render takes inside or thread, not "later"
$bin/hbq_host --windows-file w --reregister-after x|hbq_host: --reregister-after takes a whole number from 0, not "x"
$bin/vncext --socket s --answer maybe|vncext: --answer takes track, refuse, two, silent or hangup, not "maybe"
CASES

# A text that names no mini coordinator: the join goes to the coordinator, and the port told is
# the one it contacts.
status=$(run "$out" env HBQ_COORDINATOR_PORT=7211 "$bin/hbq_viewer" --sso garbage --wait 0.2)
grep -qx 'hbq_viewer: joining conference conf123 on 127.0.0.1 port 7211' "$out" ||
  fail "hbq_viewer --sso garbage: the port it contacts is not told: $(cat "$out")"

[ "$failures" = 0 ] || exit 1
echo PASS
