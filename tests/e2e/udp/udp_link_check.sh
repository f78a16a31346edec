#!/usr/bin/env bash
# End to end over an emulated link: scripts/demo's chain with the viewer behind linkemu --netns
# (its own network namespace, delay on every packet, loss and reordering on the datagrams), so
# the sender measures the real round trip and the tiles meet real loss. Needs root (skipped, exit
# status 77, without it).
#   udp_link_check.sh <repository> <build dir> <case>
# Cases:
#   auto_udp   automatic mode, 30 ms round trip: the sender picks UDP and sends tiles
#   auto_tcp   automatic mode, 2 ms round trip: it stays on TCP (no tile sent); the margin to
#              the 26 ms threshold absorbs the relay's scheduling delays on a loaded machine
#   loss_N     UDP tiles at N % datagram loss, partial frames shown: painting goes on, no stall,
#              partial frames are painted; at 10 % the sender's pacing slows
#   withheld_N the same with partial frames withheld (HBQ_UDP_SHOW_PARTIAL=0): none is painted,
#              complete frames are (a frame of ~40 tiles is rarely complete at higher loss)
#   reorder_N  UDP tiles with N % of the datagrams reordered: painting goes on, no stall
# shellcheck disable=SC2317 # the conditions are called through wait_until
set -euo pipefail
# shellcheck source=tests/support/procs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/procs.sh"  # run_demo_beside, wait_until
beside=0
if [ "${1:-}" = --beside ]; then beside=1; shift; fi
repo=$1
build_dir=$2
case_name=$3
floor=10  # frames painted that each case waits for, far below what any of them paints
# Fixed window, for what must NOT happen (a tile sent on a TCP choice, a partial frame shown
# although withheld): watched for this many seconds more once the floor is reached.
must_not_window=2

unset HBQ_UDP HBQ_UDP_SHOW_PARTIAL
case "$case_name" in
  auto_udp) export HBQ_UDP=2; link="--delay 15" ;;
  auto_tcp) export HBQ_UDP=2; link="--delay 1" ;;
  loss_*) export HBQ_UDP=1 HBQ_UDP_SHOW_PARTIAL=1
    link="--delay 10 --loss ${case_name#loss_} --seed 11" ;;
  withheld_*) export HBQ_UDP=1 HBQ_UDP_SHOW_PARTIAL=0
    link="--delay 10 --loss ${case_name#withheld_} --seed 11"
    # The link's losses follow its seed: at 1 % the first tile goes after a few hundred, which
    # the frames painted before it do not carry on a slow machine; this many frames do.
    floor=20 ;;
  reorder_*) export HBQ_UDP=1; link="--delay 10 --reorder ${case_name#reorder_} --seed 11" ;;
  *) echo "usage: udp_link_check.sh <repository> <build dir>" \
       "auto_udp|auto_tcp|loss_N|withheld_N|reorder_N" >&2
     exit 2 ;;
esac

# Beside the viewer (run by the demo): waits for what the case needs, then ends the viewer.
if [ "$beside" = 1 ]; then
  viewer_log=$DEMO_LOGS/viewer.log app_log=$DEMO_LOGS/app.log
  progress='^hbq_viewer: frames painted'
  missing() {  # what the case still waits for; nothing once all has happened
    figure_at_least "$viewer_log" "$progress" 'frames painted' "$floor" ||
      echo "$floor frames painted (painted" \
        "$(last_figure "$viewer_log" "$progress" 'frames painted'))"
    case "$case_name" in
      auto_*) has_line "$app_log" '^RTT: ' || echo "the round trip measured" ;;&
      auto_udp) has_line "$app_log" '^udp probe received$' || echo "the viewer's probe" ;;
      loss_*)
        figure_at_least "$viewer_log" "$progress" 'frames partial' 1 || echo "a partial frame"
        if [ "${case_name#loss_}" -ge 10 ]; then
          has_line "$app_log" '^UDP pacing slowed to' || echo "the sender's pacing slowing"
        fi
        ;;
      *) ;;
    esac
  }
  all_happened() { [ -z "$(missing)" ]; }
  trap 'kill -TERM "$DEMO_VIEWER_PID"' EXIT
  status=0
  if wait_until all_happened; then
    case "$case_name" in
      auto_tcp | withheld_*) sleep "$must_not_window" ;;
      *) ;;
    esac
  else
    echo "still waiting at the deadline for: $(missing | paste -sd ';')"
    status=1
  fi
  exit "$status"
fi
# linkemu --netns makes a network namespace and a TUN device: root only.
if [ "$(id -u)" != 0 ] || [ ! -c /dev/net/tun ] || ! unshare -n true 2>/dev/null; then
  echo "SKIP ($case_name): linkemu --netns needs root, network namespaces and /dev/net/tun"
  exit 77
fi
# One deadline for the whole check, under the test's time-out; the viewer runs until the command
# beside it ends it (its --seconds is only a backstop past that deadline).
set_deadline 240
export deadline
out_dir=$(mktemp -d "${TMPDIR:-/tmp}/udp_e2e.XXXXXX")
work=""
trap 'rm -rf "$out_dir"' EXIT

fail() { echo "FAIL ($case_name): $* (logs in ${work:-?})" >&2; trap - EXIT; exit 1; }

run_demo_beside "$out_dir" \
  "bash '$(realpath "${BASH_SOURCE[0]}")' --beside '$repo' '$build_dir' '$case_name'" --link "$link"
grep -h '^linkemu: ' "$work/viewer.log" || true
grep -q '^linkemu: ready netns ' "$work/viewer.log" || fail "the viewer did not run behind linkemu"
grep -q '^linkemu: command ended with status 0$' "$work/viewer.log" ||
  fail "the viewer behind linkemu did not end cleanly"

painted=$(sed -n 's/.*frames painted \([0-9]*\).*/\1/p' "$out_dir/demo.out")
fps=$(sed -n 's/.*, fps \([0-9.]*\).*/\1/p' "$out_dir/demo.out")
partial=$(sed -n 's/^frames partial \([0-9]*\), latency p99 .*/\1/p' "$out_dir/demo.out")
[ -n "$partial" ] || fail "the viewer printed no line of partial frames and roads"
udp_painted=$(sed -n 's/.*, udp tiles \([0-9]*\),.*/\1/p' "$out_dir/demo.out")
[ "${painted:-0}" -ge "$floor" ] || fail "only ${painted:-0} frames painted"
if grep -q 'answered no acknowledgement' "$work/app.log"; then
  fail "the sender dropped the viewer as stalled"
fi

# The back direction (the application's side to the viewer's) carries the tiles.
back=$(grep -h '^linkemu: back ' "$work/viewer.log")
figure() { sed -n "s/.* $1 \([0-9]*\).*/\1/p" <<<"$back" | head -1; }
tiles_in=$(figure "datagrams in")
lost=$(figure lost)
reordered=$(figure reordered)
rtt=$(sed -n 's/^RTT: \(-\?[0-9]*\)$/\1/p' "$work/app.log" | head -1)
slowed=$(grep -c '^UDP pacing slowed to [0-9]* ms to reduce loss rate$' "$work/app.log" || true)

case "$case_name" in
  auto_udp)
    [ -n "$rtt" ] || fail "the automatic mode printed no round trip"
    [ "$rtt" -ge 26 ] || fail "round trip $rtt ms through a 15 ms link"
    grep -q '^udp probe received$' "$work/app.log" || fail "no probe from the viewer enabled UDP"
    [ "${tiles_in:-0}" -gt 0 ] || fail "the sender picked UDP but sent no tile"
    ;;
  auto_tcp)
    [ -n "$rtt" ] || fail "the automatic mode printed no round trip"
    [ "$rtt" -lt 26 ] || fail "round trip $rtt ms through a 1 ms link"
    [ "${tiles_in:-1}" -eq 0 ] || fail "$tiles_in tiles were sent on a 2 ms round trip"
    ;;
  loss_*)
    grep -q '^udp probe received$' "$work/app.log" || fail "no probe from the viewer enabled UDP"
    [ "${tiles_in:-0}" -gt 0 ] || fail "no tile was sent"
    [ "${lost:-0}" -gt 0 ] || fail "the link lost no tile"
    # A slow-down needs four bad acknowledgements in a row: at 5 % loss a frame of ~45 tiles is
    # bad only about two times in five, so a slow machine's few frames may hold no such run; at
    # 10 % most frames are bad.
    if [ "${case_name#loss_}" -ge 10 ] && [ "$slowed" -eq 0 ]; then
      fail "the sender's pacing did not slow at ${case_name#loss_} % loss"
    fi
    [ "$partial" -gt 0 ] || fail "no partial frame was shown at ${case_name#loss_} % loss"
    ;;
  withheld_*)
    [ "${lost:-0}" -gt 0 ] || fail "the link lost no tile"
    [ "$partial" -eq 0 ] || fail "$partial partial frames were shown although withheld"
    ;;
  reorder_*)
    [ "${tiles_in:-0}" -gt 0 ] || fail "no tile was sent"
    [ "${reordered:-0}" -gt 0 ] || fail "the link reordered no tile"
    ;;
esac
rm -rf "$work"
echo "PASS ($case_name): $painted frames painted (fps $fps, $partial partial), round trip" \
  "${rtt:--} ms, tiles sent ${tiles_in:-0} (lost ${lost:-0}, reordered ${reordered:-0}, painted" \
  "${udp_painted:-?}), pacing slowed $slowed times"
