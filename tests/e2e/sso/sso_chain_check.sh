#!/usr/bin/env bash
# End to end through single sign-on: runs the demonstration chain briefly (glxgears with the
# interceptor, the test extension tools/vncext, the viewer tool joining by the text it handed on) and
# checks that the window was tracked, frames arrived with non-black pixels, and the conference
# key reached no log. With "udp" the sender is forced onto UDP tiles (HBQ_UDP=1), and the
# viewer's probe must have enabled them.
#   sso_chain_check.sh <repository> <build dir> [udp]
set -euo pipefail
repo=$1
build_dir=$2
road=${3:-tcp}
if [ "$road" = udp ]; then export HBQ_UDP=1; else unset HBQ_UDP; fi
out_dir=$(mktemp -d "${TMPDIR:-/tmp}/sso_e2e.XXXXXX")
trap 'rm -rf "$out_dir"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

set +e
bash "$repo/scripts/demo" --no-build --build-dir "$build_dir" --viewer hbq_viewer --seconds 3 \
  --out "$out_dir/last_frame" >"$out_dir/demo.out" 2>&1
status=$?
set -e
cat "$out_dir/demo.out"
work=$(sed -n 's/^demo: last frame in .*; logs in //p' "$out_dir/demo.out")
[ "$status" -eq 0 ] || fail "the demo chain ended with status $status"
[ -d "$work" ] || fail "the demo named no log folder"

grep -q '^vncext: TrackWindow window 0x[0-9a-f]* flag 1 conference [0-9-]*![0-9-]*$' \
  "$work/vncext.log" || fail "no window was tracked through the extension"
grep -q '^SingleSignOn[0-9-]*![0-9-]*:[0-9a-f]\{32\}%[0-9]*$' "$work/sso.txt" ||
  fail "the handed-on text is not a generated ID, a generated key and a port"

painted=$(sed -n 's/.*frames painted \([0-9]*\).*/\1/p' "$out_dir/demo.out")
non_black=$(sed -n 's/^last frame [0-9]*x[0-9]*, \([0-9]*\) non-black pixels.*/\1/p' "$out_dir/demo.out")
[ "${painted:-0}" -ge 1 ] || fail "no frame was painted"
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
