#!/usr/bin/env bash
# End to end through the plug-in host: unchanged GL programs with the interceptor preloaded on a
# private Xvfb, the test extension tools/vncext handing each window and its text on, and hbq_host
# loading libhbq_receiver.so by name. One variant per run:
#   lossless     TCP, the patch codec; the host renders inside frameReady: its last frame, and
#                what its X window (--window) shows, equal the application's pixels exactly
#   rle_boxes    TCP, the run-length codec; the host renders from its own thread with a region of
#                3 x 3 boxes: exactly equal
#   udp          UDP tiles only (no TCP copy): close to the application's pixels (PSNR floor)
#                (in these three the host's X window showing the application's still frame is
#                what the check waits for before it ends the host)
#   two_windows  one program (gltest) with two windows: both rendered, one sender's server
#   two_programs two glxgears: both rendered, through two servers
#   reregister   each window shut down after 20 frames and registered again: frames go on
#   killed       the sender killed mid-stream, a new one started: the host goes on, renders it
#   coordinator  a payload without "SingleSignOn": conference conf123 through the coordinator
#   plugin_check.sh <repository> <build dir> <variant>
set -euo pipefail
repo=$1
build_dir=$2
variant=$3
bin="$build_dir/bin"
lib="$build_dir/lib"
probe="$bin/window_pixels"
# glxgears' full-screen frame at JPEG quality 10 (the UDP default) measures about 33 dB against
# the original; two of its frames one or two apart measure about 22 dB against each other.
psnr_floor=30
size=300x300
at=+0+0  # where the (first) application window goes
screen=1920x1080x24

work=$(mktemp -d "${TMPDIR:-/tmp}/plugin_e2e.XXXXXX")  # mode 0700: the extension's socket folder
# shellcheck source=tests/support/procs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/procs.sh"  # stop_all, start_x
pids=()
# One deadline for the whole check, under the test's time-out: every wait below is for an event.
set_deadline 240
coordinator_file_log=
finish() {
  stop_all
  [ -z "$coordinator_file_log" ] || rm -f "$coordinator_file_log"
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL ($variant): $*" >&2
  for f in host.out host.log vncext.log app1.log app2.log coordinator.log; do
    [ -s "$work/$f" ] && { echo "--- $f (tail)"; tail -n 15 "$work/$f"; } >&2
  done
  exit 1
}
# Waits while the host runs until COMMAND succeeds (the event), and fails with MESSAGE if it
# never does by the deadline: host_awaits MESSAGE COMMAND [ARG...]
host_awaits() {
  local message=$1
  shift
  wait_until host_event "$@" || true
  "$@" || fail "$message"
}
host_event() {
  kill -0 "$host_pid" 2>/dev/null || return 0  # gone: nothing more will happen
  "$@"
}

app_env=(XDG_RUNTIME_DIR="$work" LD_PRELOAD="$lib/libopengl32.so" HBQ_HOST_SHOW_PIXELS=1)
if grep -q '^ZYK_SANITIZE:STRING=asan' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  app_env[1]="LD_PRELOAD=$(g++ -print-file-name=libasan.so):$lib/libopengl32.so"
  app_env+=(ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
fi
start_app() {  # log name, command...
  local log=$1
  shift
  env "${app_env[@]}" "$@" >"$work/$log" 2>&1 &
  pids+=($!)
  app_pid=$!
}

# The host runs until the check ends it (SIGTERM); its --seconds is only a backstop past the
# deadline. The host's own X window opens at the screen's corner: the application's goes beside.
host_args=(--seconds 900)
compare=""  # exact, or psnr
case "$variant" in
  lossless) compare=exact; host_args+=(--window); at=+400+0 ;;
  # The codec and the road are settings of both ends.
  rle_boxes)
    compare=exact; export HBQ_USE_RLE=1; host_args+=(--window --render thread --boxes 3)
    at=+400+0
    ;;
  # Full screen, where the floor below was measured, beside the host's window.
  udp)
    compare=psnr
    export HBQ_UDP=1 HBQ_ENABLE_TU=0
    size=1920x1080 screen=3840x1080x24 at=+1920+0
    host_args+=(--window)
    ;;
  two_windows) size=320x242 ;;
  two_programs | killed) host_args+=(--render thread) ;;
  reregister) host_args+=(--reregister-after 20) ;;
  coordinator)
    coord_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
    export HBQ_COORDINATOR_PORT=$coord_port HBQ_TOP_PORT=$((coord_port + 20))
    export HBQ_CONFERENCE_KEY=plugin-e2e-key
    # Its log file has a line for every caller (its error output at most one a second).
    HBQ_WRITE_LOG=1 "$bin/coordinator" >"$work/coordinator.log" 2>&1 &
    pids+=($!)
    coordinator_file_log=/tmp/colog$!
    app_env+=(HBQ_USE_SUPPLIED_CONFERENCE_ID=1 HBQ_CONFERENCE_ID=conf123 HBQ_DUAL_COORDINATORS=1)
    host_args+=(--payload coordinator)
    ;;
  *) echo "usage: plugin_check.sh <repository> <build dir> <variant>" >&2; exit 2 ;;
esac
host_args+=(--size "$size")

# A private X server on a free display.
start_x "$work/xvfb.log" Xvfb -screen 0 "$screen" -nolisten tcp || fail "Xvfb did not start"
display=$x_number
export DISPLAY=":$display"

"$bin/vncext" --socket "$work/VNC_Quorvex_Ext_Session-$display" --sso-file "$work/sso.txt" \
  --windows-file "$work/windows.txt" >"$work/vncext.log" 2>&1 &
pids+=($!)
wait_until test -S "$work/VNC_Quorvex_Ext_Session-$display" || fail "the extension did not listen"

if [ "$variant" = two_windows ]; then
  start_app app1.log "$bin/gltest" --windows 2 --thread --forever
else
  start_app app1.log glxgears -geometry "$size$at"
fi
first_app=$app_pid
if [ "$variant" = two_programs ]; then start_app app2.log glxgears -geometry "$size+400+0"; fi

# HBQ_VERBOSE: the host tells each window's frames once a second, and the servers are counted
# from the plug-in's traces below.
HBQ_VERBOSE=1 "$bin/hbq_host" --windows-file "$work/windows.txt" --wait 900 \
  --out "$work/last.png" "${host_args[@]}" >"$work/host.out" 2>"$work/host.log" &
host_pid=$!
pids+=("$host_pid")

window_of() {  # the n-th window the extension tracked
  sed -n 's/^vncext: TrackWindow window \(0x[0-9a-f]*\) .*/\1/p' "$work/vncext.log" | sed -n "$1p"
}
count_lines() { grep -c -- "$2" "$1" 2>/dev/null || true; }
lines_at_least() { [ "$(count_lines "$1" "$2")" -ge "$3" ]; }
first_frames() { lines_at_least "$work/host.log" '^hbq_host: first frame of window' "$1"; }
servers_at_least() { lines_at_least "$work/host.log" '^made new Jrt_srvr' "$1"; }
progress() { grep '^hbq_host: window 0x[0-9a-f]*: frames rendered' "$work/host.log" | tail -n 1; }
# The re-registered window has rendered more than 5 frames since its re-registration.
frames_after_reregistration() {
  local after frames
  after=$(sed -n 's/.* registered again after \([0-9]*\) frames$/\1/p' "$work/host.log" | head -1)
  frames=$(progress | sed -n 's/.*frames rendered \([0-9]*\),.*/\1/p')
  [ -n "$after" ] && [ "${frames:-0}" -gt $((after + 5)) ]
}
new_sender_rendered() {
  servers_at_least 2 &&
    { first_frames 2 || progress | grep -q 'senders [2-9], frames from the last [1-9]'; }
}
coordinator_callers() { lines_at_least "$coordinator_file_log" '^adding caller ' 2; }

host_awaits "no frame reached the host" first_frames 1
case "$compare" in
  exact | psnr)
    w=$(window_of 1)
    "$probe" changes "$DISPLAY" "$w" 5 || fail "the application does not draw"
    "$probe" key "$DISPLAY" "$w" a
    "$probe" still "$DISPLAY" "$w" "$work/app.ppm" || fail "the application did not stop"
    shown=$(xwininfo -name hbq_host | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
    [ -n "$shown" ] || fail "the host opened no X window"
    # The event: the application's still frame reached the host (its window shows it).
    floor=inf
    [ "$compare" = psnr ] && floor=$psnr_floor
    "$probe" match "$DISPLAY" "$shown" "$work/app.ppm" "$floor" >"$work/host_window.psnr" ||
      fail "the host's window never showed the application's still frame" \
        "($(cat "$work/host_window.psnr"), floor $floor dB)"
    ;;
  *) ;;
esac
case "$variant" in
  two_windows | two_programs)
    host_awaits "not both windows reached the host" first_frames 2
    ;;
  reregister)
    host_awaits "no frames after the re-registration" frames_after_reregistration
    ;;
  killed)
    "$probe" changes "$DISPLAY" "$(window_of 1)" 3 || fail "the application does not draw"
    kill -9 "$first_app"
    start_app app2.log glxgears -geometry "$size+400+0"
    host_awaits "the new sender's window was not rendered" new_sender_rendered
    ;;
  coordinator)
    host_awaits "the sender and the host did not both reach the coordinator" coordinator_callers
    ;;
  *) ;;
esac

set +e
stop_and_wait "$host_pid"
status=$?
set -e
[ "$status" -eq 0 ] || fail "the host ended with status $status"
cat "$work/host.out"
figures=$(grep '^frames rendered ' "$work/host.out") || fail "the host printed no figures"
rendered_windows() {  # windows with frames and a last frame that is not all black
  grep -c '^window 0x[0-9a-f]*: frames rendered [1-9][0-9]*, .* [1-9][0-9]* non-black' \
    "$work/host.out" || true
}
servers=$(grep -c '^made new Jrt_srvr' "$work/host.log" || true)

case "$variant" in
  lossless | rle_boxes | udp)
    psnr=$("$probe" psnr "$work/app.ppm" "$work/last.png") ||
      fail "the last frame cannot be compared"
    value=$(sed -n 's/^psnr \([0-9.inf]*\) dB$/\1/p' <<<"$psnr")
    if [ "$compare" = exact ]; then
      [ "$value" = inf ] || fail "the host's last frame is not the application's ($psnr)"
    elif [ "$value" != inf ] &&
      ! awk -v v="$value" -v f="$psnr_floor" 'BEGIN { exit !(v >= f) }'; then
      fail "the host's last frame is far from the application's ($psnr, floor $psnr_floor dB)"
    fi
    figures="$figures; $psnr"
    ;;
  two_windows)
    [ "$(rendered_windows)" = 2 ] || fail "not both windows were rendered"
    [ "$servers" = 1 ] || fail "two windows of one sender made $servers servers"
    ;;
  two_programs)
    [ "$(rendered_windows)" = 2 ] || fail "not both programs' windows were rendered"
    [ "$servers" = 2 ] || fail "two senders made $servers servers"
    ;;
  reregister)
    line=$(grep '^window ' "$work/host.out" | head -1)
    after=$(sed -n 's/.*re-registered after \([0-9-]*\),.*/\1/p' <<<"$line")
    frames=$(sed -n 's/.*frames rendered \([0-9]*\),.*/\1/p' <<<"$line")
    [ "${after:--1}" -ge 20 ] || fail "the window was not registered again"
    [ "$frames" -gt $((after + 5)) ] || fail "no frames after the re-registration ($line)"
    ;;
  killed)
    # The X server may give the new program's window the id the killed one had: then that
    # window has a new sender, else there are two windows.
    from_new=$(grep '^window ' "$work/host.out" | tail -1 |
      sed -n 's/.*, senders [12], frames from the last \([0-9]*\),.*/\1/p')
    [ "$(rendered_windows)" = 2 ] || [ "${from_new:-0}" -gt 0 ] ||
      fail "the new sender's window was not rendered"
    [ "$servers" = 2 ] || fail "the new sender got no server of its own"
    ;;
  coordinator)
    [ "$(rendered_windows)" = 1 ] || fail "no frame came through the coordinator"
    coordinator_callers || fail "the sender and the host did not both reach the coordinator"
    if grep -q 'Mini Coordinator' "$work/host.log"; then
      fail "the host joined a mini coordinator"
    fi
    if grep -qF "$HBQ_CONFERENCE_KEY" "$work"/*.log "$work/host.out" "$coordinator_file_log"; then
      fail "the key reached a log"
    fi
    ;;
esac
echo "PASS ($variant): $figures"
