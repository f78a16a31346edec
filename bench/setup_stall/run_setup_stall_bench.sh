#!/usr/bin/env bash
# The application's resident memory (VmRSS) and the lines it writes beside viewers that hold the
# key and then stall right after the key check (1, 4 and 32 at once), and beside viewers that
# come and go (pass the key check and close at once, 8 from each of two addresses; the stalling
# ones are spread over the same two, as a sender takes 16 a time per origin). glxgears draws
# as fast as it can, with the interceptor preloaded, under a private Xvfb; the viewers are
# setup_stall_bench. Not run by CI. Run it on a built tree:
#   bench/setup_stall/run_setup_stall_bench.sh [--build-dir DIR] [--viewer-bin PATH]
#                                              [--seconds N] [--raster-threads N]
#
# --build-dir holds the interceptor and vncext (another tree's, to measure it the same way);
# --viewer-bin is setup_stall_bench (by default the build dir's own). --raster-threads sets Mesa's
# rasterizer threads (LP_NUM_THREADS; default 1, a rasterizer slower than the application's
# drawing, as on a busy or small machine; 0 lets Mesa choose). Each row is a fresh application:
# its RSS before the viewers (the anchor), the most during them, and the growth per viewer; the
# churn row adds the lines written during it and per second. Every process started here is
# stopped by its pid, and every run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir="$repo/build/default"
viewer_bin=""
seconds=12
raster_threads=1
# shellcheck source=tests/support/procs.sh
source "$repo/tests/support/procs.sh"
usage="usage: bench/setup_stall/run_setup_stall_bench.sh [--build-dir DIR] [--viewer-bin PATH] [--seconds N] [--raster-threads N]"
parse_value_options "$usage" "build-dir=build_dir viewer-bin=viewer_bin seconds=seconds raster-threads=raster_threads" "$@"
build_dir=$(realpath -m "$build_dir")
[ -n "$viewer_bin" ] || viewer_bin="$build_dir/bin/setup_stall_bench"
bin="$build_dir/bin"
lib="$build_dir/lib"
for f in "$bin/vncext" "$viewer_bin" "$lib/libopengl32.so" "$lib/libopengl32_core.so"; do
  [ -e "$f" ] || { echo "run_setup_stall_bench: $f is missing" >&2; exit 1; }
done
for p in Xvfb glxgears; do
  command -v "$p" >/dev/null || { echo "run_setup_stall_bench: $p is missing (bash scripts/setup)" >&2; exit 1; }
done

mkdir -p "$build_dir/setup_stall_bench"
work=$(mktemp -d "$build_dir/setup_stall_bench/run.XXXXXX")  # mode 0700: the extension's socket folder
pids=()
trap stop_all EXIT
trap 'exit 130' INT TERM
start_x "$work/xvfb.log" Xvfb -screen 0 1920x1080x24 -nolisten tcp ||
  { echo "run_setup_stall_bench: Xvfb did not start" >&2; exit 1; }
display=$x_number
raster_env=()
[ "$raster_threads" -gt 0 ] && raster_env=(LP_NUM_THREADS="$raster_threads")

rss_mib() { awk '/^VmRSS:/ {printf "%d", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Starts vncext and glxgears for one row; sets app_pid, app_log, sso and the row's pids.
start_app() {
  local row=$1
  rm -f "$work/sso.txt"
  "$bin/vncext" --socket "$work/VNC_Quorvex_Ext_Session-$display" --sso-file "$work/sso.txt" \
    --windows-file "$work/windows-$row.txt" >"$work/vncext-$row.log" 2>&1 &
  pids+=($!)
  set_deadline 60
  wait_until test -S "$work/VNC_Quorvex_Ext_Session-$display" ||
    { echo "run_setup_stall_bench: the extension did not listen" >&2; exit 1; }
  app_log="$work/app-$row.log"
  env "${raster_env[@]}" DISPLAY=":$display" XDG_RUNTIME_DIR="$work" \
    LD_PRELOAD="$lib/libopengl32.so" glxgears >"$app_log" 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  wait_until test -s "$work/sso.txt" ||
    { echo "run_setup_stall_bench: no single-sign-on text (see $app_log)" >&2; exit 1; }
  # The first frames (and the interceptor's set-up) before the anchor is taken.
  wait_until grep -q "frames in" "$app_log" || true
}

# Samples the application's RSS every 0.1 s while the viewer program runs; sets peak.
watch_rss() {
  local viewer_pid=$1 r
  peak=$(rss_mib "$app_pid")
  while kill -0 "$viewer_pid" 2>/dev/null; do
    r=$(rss_mib "$app_pid")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.1
  done
}

printf "%-30s %10s %10s %14s %12s\n" "row" "RSS before" "RSS most" "per viewer" "lines"
for n in 1 4 32; do
  start_app "stall$n"
  before=$(rss_mib "$app_pid")
  lines_before=$(wc -l <"$app_log")
  "$viewer_bin" --sso-file "$work/sso.txt" --mode stall --viewers "$n" --seconds "$seconds" \
    --hosts "127.0.0.1 127.0.0.2" \
    >"$work/viewers-stall$n.out" 2>"$work/viewers-stall$n.log" &
  vp=$!
  pids+=("$vp")
  watch_rss "$vp"
  wait "$vp" || true
  lines=$(( $(wc -l <"$app_log") - lines_before ))
  printf "%-30s %7d MiB %7d MiB %10.1f MiB %12d   (%s)\n" "$n stalled after the key check" \
    "$before" "$peak" "$(echo "($peak - $before) / $n" | bc -l)" "$lines" \
    "$(head -1 "$work/viewers-stall$n.out")"
  stop_all
  start_x "$work/xvfb.log" Xvfb -screen 0 1920x1080x24 -nolisten tcp ||
    { echo "run_setup_stall_bench: Xvfb did not start" >&2; exit 1; }
  display=$x_number
done

start_app churn
before=$(rss_mib "$app_pid")
lines_before=$(wc -l <"$app_log")
churn_seconds=$((seconds * 4))
"$viewer_bin" --sso-file "$work/sso.txt" --mode churn --viewers 16 --seconds "$churn_seconds" \
  --hosts "127.0.0.1 127.0.0.2" >"$work/viewers-churn.out" 2>"$work/viewers-churn.log" &
vp=$!
pids+=("$vp")
watch_rss "$vp"
wait "$vp" || true
after=$(rss_mib "$app_pid")
lines=$(( $(wc -l <"$app_log") - lines_before ))
printf "%-30s %7d MiB %7d MiB %14s %12d   (%s in %d s, %.1f lines/s, RSS after %d MiB)\n" \
  "16 coming and going" "$before" "$peak" "-" "$lines" "$(cat "$work/viewers-churn.out")" \
  "$churn_seconds" "$(echo "$lines / $churn_seconds" | bc -l)" "$after"
echo "logs in $work"
