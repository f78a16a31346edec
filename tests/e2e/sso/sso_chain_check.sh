#!/usr/bin/env bash
# End to end through single sign-on: runs the demonstration chain briefly (glxgears with the
# interceptor, the test extension tools/vncext, the viewer tool joining by the text it handed on) and
# checks that the window was tracked, frames arrived with non-black pixels, and the conference
# key reached no log. With "udp" the sender is forced onto UDP tiles (HBQ_UDP=1), and the
# viewer's probe must have enabled them.
# The viewer runs until that has happened (frames painted, for UDP the probe), then the command
# beside it ends it.
#   sso_chain_check.sh <repository> <build dir> [udp]
# shellcheck disable=SC2317 # the conditions are called through wait_until
set -euo pipefail
# shellcheck source=tests/support/procs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/procs.sh"  # run_demo_beside, wait_until
floor=3  # frames painted

if [ "${1:-}" = --beside ]; then
  road=$2
  trap 'kill -TERM "$DEMO_VIEWER_PID"' EXIT
  painted() {
    figure_at_least "$DEMO_LOGS/viewer.log" '^hbq_viewer: frames painted' 'frames painted' "$floor"
  }
  probed() { [ "$road" != udp ] || has_line "$DEMO_LOGS/app.log" '^udp probe received$'; }
  wait_until painted || { echo "fewer than $floor frames painted by the deadline"; exit 1; }
  wait_until probed || { echo "no probe from the viewer by the deadline"; exit 1; }
  exit 0
fi

repo=$1
build_dir=$2
road=${3:-tcp}
if [ "$road" = udp ]; then export HBQ_UDP=1; else unset HBQ_UDP; fi
out_dir=$(mktemp -d "${TMPDIR:-/tmp}/sso_e2e.XXXXXX")
trap 'rm -rf "$out_dir"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# One deadline for the whole check, under the test's time-out.
set_deadline 240
export deadline
run_demo_beside "$out_dir" "bash '$(realpath "${BASH_SOURCE[0]}")' --beside '$road'"

grep -q '^vncext: TrackWindow window 0x[0-9a-f]* flag 1 conference [0-9-]*![0-9-]*$' \
  "$work/vncext.log" || fail "no window was tracked through the extension"
grep -q '^SingleSignOn[0-9-]*![0-9-]*:[0-9a-f]\{32\}%[0-9]*$' "$work/sso.txt" ||
  fail "the handed-on text is not a generated ID, a generated key and a port"

painted=$(sed -n 's/.*frames painted \([0-9]*\).*/\1/p' "$out_dir/demo.out")
non_black=$(sed -n 's/^last frame [0-9]*x[0-9]*, \([0-9]*\) non-black pixels.*/\1/p' "$out_dir/demo.out")
[ "${painted:-0}" -ge "$floor" ] || fail "only ${painted:-0} frames painted"
[ "${non_black:-0}" -gt 0 ] || fail "the last frame is all black"
[ -s "$out_dir/last_frame" ] || fail "no image file was written"

if [ "$road" = udp ]; then
  grep -q '^udp probe received$' "$work/app.log" || fail "no probe from the viewer enabled UDP"
  grep -q '^sending msg e0$' "$work/viewer.log" || fail "the viewer sent no probe"
fi

key=$(sed -n 's/^SingleSignOn[^:]*:\([^%]*\).*/\1/p' "$work/sso.txt")
for log in app.log vncext.log viewer.log viewer.out; do
  if grep -qF "$key" "$work/$log"; then fail "the conference key appears in $log"; fi
done
rm -rf "$work"
echo "PASS ($road): $painted frames painted, $non_black non-black pixels in the last one"
