#!/usr/bin/env bash
# Frames per second that reach a 1920x1080 viewer window by two roads, in one run, with the CPU
# on each side and the bytes per frame. Not run by CI. Run it on a built tree:
#   bench/vnc/run_vnc_bench.sh [--build-dir DIR] [--seconds N] [--size WxH]
#
# Our road: the real chain (tests/e2e/vnc/vnc_chain.sh): glxgears with the interceptor in an
# Xtigervnc desktop, TigerVNC's viewer on an Xvfb, the coordinator, and remoteseat painting into
# the viewer's window; the frames are remoteseat's painted frames. Plain VNC: glxgears alone in the
# same kind of desktop, and rfb_frame_count as the viewer, counting the framebuffer updates that
# bring pixels of the GL window (TigerVNC's viewer's encodings: Tight, JPEG quality 8). CPU is
# read from /proc over the middle of each run. Targets are printed beside the figures, not
# asserted. Every process started here is stopped by its pid and every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir="$repo/build/default"
seconds=12
size=1920x1080
# shellcheck source=tests/support/procs.sh
source "$repo/tests/support/procs.sh"  # parse_value_options, stop_all, start_x
parse_value_options "usage: bench/vnc/run_vnc_bench.sh [--build-dir DIR] [--seconds N] [--size WxH]" \
  "build-dir=build_dir seconds=seconds size=size" "$@"
build_dir=$(realpath -m "$build_dir")
[ "$seconds" -ge 8 ] || { echo "run_vnc_bench: --seconds must be at least 8" >&2; exit 2; }
bin="$build_dir/bin"
probe="$build_dir/tests/vnc_probe"
for f in "$bin/rfb_frame_count" "$bin/window_shot" "$bin/remoteseat" "$probe"; do
  [ -e "$f" ] || { echo "run_vnc_bench: $f is missing; build first" >&2; exit 1; }
done
mkdir -p "$build_dir/vnc_bench"
work=$(mktemp -d "$build_dir/vnc_bench/run.XXXXXX")
export LIBGL_ALWAYS_SOFTWARE=1
warmup=3                        # the first frames (shader compiles, the first full update) left out
measure=$((seconds - warmup - 2))  # CPU is read over this middle part of the run
ticks=$(getconf CLK_TCK)

pids=()
trap stop_all EXIT
trap 'exit 130' INT TERM

cpu_ticks() {  # pid: user + system ticks of all its threads (0 once it is gone)
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  echo "${stat##*) }" | awk '{print $12 + $13}'
}
now() { date +%s.%N; }
# CPU percent of each pid over a sleep of $measure seconds: sets cpu_pct[pid].
declare -A cpu_pct
measure_cpu() {  # pids...
  local p t0 t1
  declare -A before
  for p in "$@"; do before[$p]=$(cpu_ticks "$p"); done
  t0=$(now)
  sleep "$measure"
  t1=$(now)
  for p in "$@"; do
    cpu_pct[$p]=$(echo "($(cpu_ticks "$p") - ${before[$p]}) * 100 / $ticks / ($t1 - $t0)" | bc -l)
  done
}
# glxgears' own rate: the mean of its 5-second lines.
app_fps() { awk '/frames in/ {s += $(NF-1); n++} END {printf "%.1f", n ? s / n : 0}' "$1"; }
field() { sed -n "s/.*$2 \([0-9.]*\).*/\1/p" "$1" | head -1; }

# --- our road: the real chain -------------------------------------------------------------
echo "run_vnc_bench: our road (the chain at $size for $seconds s)"
chain_out="$work/chain.out"
bash "$repo/tests/e2e/vnc/vnc_chain.sh" --build-dir "$build_dir" --size "$size" \
  --seconds "$seconds" --work "$work/chain" --shot "$work/ours.png" >"$chain_out" 2>&1 &
chain_pid=$!
pids+=("$chain_pid")
for _ in $(seq 300); do grep -q '^vnc_chain: pids ' "$chain_out" && break; sleep 0.1; done
read -r _ _ _ desktop_pid _ app_pid _ seat_pid _ viewer_pid < <(grep '^vnc_chain: pids ' "$chain_out") ||
  { echo "run_vnc_bench: the chain did not start (see $chain_out)" >&2; exit 1; }
sleep "$warmup"
measure_cpu "$desktop_pid" "$app_pid" "$seat_pid" "$viewer_pid"
ours_app=${cpu_pct[$app_pid]} ours_server=${cpu_pct[$desktop_pid]} ours_seat=${cpu_pct[$seat_pid]}
ours_vncviewer=${cpu_pct[$viewer_pid]}
timeout $((seconds + 60)) tail --pid="$chain_pid" -f /dev/null || true
grep -q '^frames captured' "$chain_out" || { echo "run_vnc_bench: no figures from remoteseat (see $chain_out)" >&2; exit 1; }
ours_fps=$(field "$chain_out" "fps")
ours_frames=$(field "$chain_out" "frames painted")
ours_bytes=$(( $(field "$chain_out" "bytes tcp") + $(field "$chain_out" "bytes udp") ))
ours_app_fps=$(app_fps "$work/chain/app.log")
pids=()

# --- plain VNC: glxgears alone in Xtigervnc, an RFB client counting -----------------------
echo "run_vnc_bench: plain VNC (glxgears in Xtigervnc at $size, counted by an RFB client)"
rfb_port=$("$probe" free-port 1)
start_x "$work/plain_desktop.log" Xtigervnc -geometry "$size" -depth 24 -SecurityTypes None \
  -rfbport "$rfb_port" -localhost -nolisten tcp -AlwaysShared ||
  { echo "run_vnc_bench: Xtigervnc did not start (see $work/plain_desktop.log)" >&2; exit 1; }
server_pid=$x_pid number=$x_number
"$probe" wait-port "$rfb_port" 20
DISPLAY=":$number" glxgears -geometry "$size+0+0" >"$work/plain_app.log" 2>&1 &
plain_app_pid=$!
pids+=("$plain_app_pid")
"$bin/rfb_frame_count" --port "$rfb_port" --rect 0 0 ${size/x/ } --seconds "$((seconds - 1))" \
  --wait 20 >"$work/plain.out" 2>"$work/plain.log" &
counter_pid=$!
pids+=("$counter_pid")
sleep "$warmup"
measure_cpu "$server_pid" "$plain_app_pid" "$counter_pid"
plain_app=${cpu_pct[$plain_app_pid]} plain_server=${cpu_pct[$server_pid]}
plain_counter=${cpu_pct[$counter_pid]}
set +e
timeout $((seconds + 30)) tail --pid="$counter_pid" -f /dev/null
wait "$counter_pid"
counter_status=$?
set -e
[ "$counter_status" = 0 ] || { echo "run_vnc_bench: the RFB client counted nothing (see $work/plain.log)" >&2; cat "$work/plain.out" >&2; exit 1; }
plain_fps=$(field "$work/plain.out" "fps")
plain_frames=$(field "$work/plain.out" "over the window")
plain_bpf=$(field "$work/plain.out" "bytes per frame")
plain_app_fps=$(app_fps "$work/plain_app.log")
stop_all

# --- the table ----------------------------------------------------------------------------
ms_per_frame() { echo "$1 * 10 / $2" | bc -l; }  # CPU percent / fps = ms of CPU per frame
printf '\n%-10s %10s %8s %9s %10s %11s %13s %13s %12s %11s\n' road "fps viewer" frames "app fps" \
  "app CPU%" "VNC srv CPU%" "app ms/frame" "app+srv ms/f" "viewer CPU%" "bytes/frame"
ours_bpf=$(echo "$ours_bytes / $ours_frames" | bc -l)
ours_viewer_cpu=$(echo "$ours_seat + $ours_vncviewer" | bc -l)
printf '%-10s %10.1f %8d %9.1f %10.1f %11.1f %13.2f %13.2f %12.1f %11.0f\n' ours "$ours_fps" \
  "$ours_frames" "$ours_app_fps" "$ours_app" "$ours_server" "$(ms_per_frame "$ours_app" "$ours_fps")" \
  "$(ms_per_frame "$(echo "$ours_app + $ours_server" | bc -l)" "$ours_fps")" "$ours_viewer_cpu" "$ours_bpf"
printf '%-10s %10.1f %8d %9.1f %10.1f %11.1f %13.2f %13.2f %12.1f %11.0f\n' "plain VNC" "$plain_fps" \
  "$plain_frames" "$plain_app_fps" "$plain_app" "$plain_server" "$(ms_per_frame "$plain_app" "$plain_fps")" \
  "$(ms_per_frame "$(echo "$plain_app + $plain_server" | bc -l)" "$plain_fps")" "$plain_counter" "$plain_bpf"
ratio=$(echo "$ours_fps / $plain_fps" | bc -l)
cpu_ratio=$(echo "($ours_app + $ours_server) / $ours_fps / (($plain_app + $plain_server) / $plain_fps)" | bc -l)
printf '\nfps ours / plain VNC: %.2f (target at least 3); application-side CPU per frame (app + VNC server), ours / plain: %.2f (target at most 1)\n' "$ratio" "$cpu_ratio"
echo "viewer CPU: ours = remoteseat + TigerVNC's viewer; plain = the counting RFB client (it decodes)"
echo "run_vnc_bench: logs in $work"
