#!/usr/bin/env bash
# End to end over UDP on loopback (HBQ_UDP=1), the picture against the application's own pixels:
# the demonstration chain runs with glxgears; beside the viewer, once UDP carries the frames and
# the application has drawn some more, glxgears is told to stop animating (its 'a' key) and,
# when its window has stopped changing, the window's pixels are read from the X server. Then
# glxgears is made to draw that same picture again (any other key) until the viewer has painted
# three frames after the reading; the command beside the viewer then ends it. The viewer's
# last frame must then be that frame at the UDP JPEG quality (PSNR at or above the floor),
# no frame may have lacked tiles, tiles must have been painted, and no main-stream stripe may have
# come by TCP once UDP carried the window.
#   sso_udp_picture_check.sh <repository> <build dir>
# (Run by itself with --beside <window_pixels> <image> by the demo, beside the viewer.)
# shellcheck disable=SC2317 # the conditions are called through wait_until
set -euo pipefail

# glxgears' frame at JPEG quality 10 (the UDP default) measures about 33 dB against the original;
# two of its frames one or two apart measure about 22 dB against each other.
psnr_floor=30

# shellcheck source=tests/support/procs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/procs.sh"  # run_demo_beside, wait_until

if [ "${1:-}" = --beside ]; then
  probe=$2
  image=$3
  trap 'kill -TERM "$DEMO_VIEWER_PID"' EXIT
  progress='^hbq_viewer: frames painted'
  painted() { last_figure "$DEMO_LOGS/viewer.log" "$progress" 'frames painted'; }
  # One more frame of the still picture drawn (a key press redraws it) and painted since $seen.
  redrawn_painted() {
    [ "$(painted)" -gt "${seen:-0}" ] && return 0
    "$probe" key "$DISPLAY" "$window" space
    return 1
  }
  wait_until has_line "$DEMO_LOGS/viewer.log" '^Reliable R2S ACK received$' ||
    { echo "the sender never confirmed UDP"; exit 1; }
  window=$(sed -n 's/^vncext: TrackWindow window \(0x[0-9a-f]*\) .*/\1/p' "$DEMO_LOGS/vncext.log" |
    head -1)
  [ -n "$window" ] || { echo "no tracked window"; exit 1; }
  "$probe" changes "$DISPLAY" "$window" 5  # frames drawn while UDP carries them
  "$probe" key "$DISPLAY" "$window" a
  "$probe" still "$DISPLAY" "$window" "$image"
  echo "window $window still; its pixels are in $image"
  # Frames drawn before the reading may still be on their way: frames are painted in order, and
  # each round below sees one more painted after the last line of figures it read, so from the
  # second round on each was painted after the reading. Three such leave the still picture last
  # (more than the frames a sender keeps on their way to a viewer).
  for _ in 1 2 3 4; do
    wait_until has_line "$DEMO_LOGS/viewer.log" "$progress" || { echo "no frames told"; exit 1; }
    seen=$(painted)
    wait_until redrawn_painted || { echo "the still picture was not painted again"; exit 1; }
  done
  echo "the still picture painted again: $(grep "$progress" "$DEMO_LOGS/viewer.log" | tail -n 1)"
  exit 0
fi

repo=$1
build_dir=$2
export HBQ_UDP=1
# The interceptor redraws what it captured on the host window, so the X server holds the frames
# as the application made them (without it the window stays as the X server left it).
export HBQ_HOST_SHOW_PIXELS=1
# Without the TCP copy of each UDP frame (stream 1, losslessly coded): the viewer paints that copy
# over a UDP frame that no newer one followed, so the last frame would not be the UDP one.
export HBQ_ENABLE_TU=0
probe="$build_dir/bin/window_pixels"
out_dir=$(mktemp -d "${TMPDIR:-/tmp}/sso_udp_picture.XXXXXX")
trap "rm -rf \"$out_dir\"" EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$probe" ] || fail "$probe is missing (build the window_pixels target)"

# One deadline for the whole check, under the test's time-out.
set_deadline 240
export deadline
run_demo_beside "$out_dir" \
  "bash '$(realpath "${BASH_SOURCE[0]}")' --beside '$probe' '$out_dir/app_frame.ppm'"
cat "$work/beside.log"

line=$(grep '^frames partial [0-9]*, latency p99 ' "$out_dir/demo.out") ||
  fail "the viewer printed no second line of figures"
partial=$(sed -n 's/^frames partial \([0-9]*\),.*/\1/p' <<<"$line")
tiles=$(sed -n 's/.*, udp tiles \([0-9]*\),.*/\1/p' <<<"$line")
bytes_udp=$(sed -n 's/.*, bytes udp \([0-9]*\)$/\1/p' <<<"$line")
[ "${partial:-x}" = 0 ] || fail "frames lacked tiles on loopback (frames partial $partial)"
[ "${tiles:-0}" -gt 0 ] || fail "no tile from a datagram was painted"
[ "${bytes_udp:-0}" -gt 0 ] || fail "no byte came by UDP"
after=$(sed -n 's/^hbq_viewer: main-stream stripes by TCP after UDP had carried their window: //p' \
  "$work/viewer.log")
[ "${after:-x}" = 0 ] || fail "main-stream stripes came by TCP while UDP carried the window ($after)"

[ -s "$out_dir/app_frame.ppm" ] || fail "the application's pixels were not read"
psnr=$("$probe" psnr "$out_dir/app_frame.ppm" "$out_dir/last_frame") ||
  fail "the viewer's last frame cannot be compared with the application's pixels"
value=$(sed -n 's/^psnr \([0-9.inf]*\) dB$/\1/p' <<<"$psnr")
if [ "$value" != inf ] && ! awk -v v="$value" -v floor="$psnr_floor" 'BEGIN { exit !(v >= floor) }'; then
  fail "the viewer's last frame is not the application's (PSNR $value dB, floor $psnr_floor dB)"
fi
rm -rf "$work"
echo "PASS (udp picture): $psnr against the application's pixels; $line"
