#!/usr/bin/env bash
# End-to-end frame rate of glxgears (Mesa llvmpipe under Xvfb) seen through the interceptor by one
# viewer, at 1920x1080 and 1280x1024. Not run by CI. Run it on a built tree:
#   bench/gl/run_gl_bench.sh [--build-dir DIR] [--seconds N] [--sizes "1920x1080 1280x1024"]
#
# Per size: glxgears alone; with a naive capture (bench/gl/naive_capture.c, built here: glFinish
# and a whole-window glReadPixels every swap, the bare read-back's cost); with the interceptor and
# no viewer; with one viewer (patch codec, then run-length with HBQ_USE_RLE=1). The application's
# rate is glxgears' own 5-second figure taken while the viewer watches; the painted rate and the
# latency are the viewer tool's. The capture cost per frame is measured from outside: the
# application's frame time with the interceptor minus without it (and minus the naive capture's).
# Targets are printed beside the figures, not asserted. Every process started here is stopped by
# its pid and every run is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir="$repo/build/default"
seconds=16
sizes="1920x1080 1280x1024"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    *) echo "usage: bench/gl/run_gl_bench.sh [--build-dir DIR] [--seconds N] [--sizes LIST]" >&2
       exit 2 ;;
  esac
done
[ "$seconds" -ge 11 ] || { echo "run_gl_bench: --seconds must be at least 11" >&2; exit 2; }

bin="$build_dir/bin"
lib="$build_dir/lib"
for f in "$bin/vncext" "$bin/hbq_viewer" "$lib/libopengl32.so" "$lib/libopengl32_core.so"; do
  [ -e "$f" ] || { echo "run_gl_bench: $f is missing; build the targets scripts/demo builds" >&2; exit 1; }
done
for p in Xvfb glxgears cc; do
  command -v "$p" >/dev/null || { echo "run_gl_bench: $p is missing (bash scripts/setup)" >&2; exit 1; }
done

mkdir -p "$build_dir/gl_bench"
work=$(mktemp -d "$build_dir/gl_bench/run.XXXXXX")  # mode 0700: also the extension's socket folder
export LIBGL_ALWAYS_SOFTWARE=1
naive="$work/naive_capture.so"
cc -O2 -shared -fPIC -o "$naive" "$repo/bench/gl/naive_capture.c" -lGL -ldl ||
  { echo "run_gl_bench: the naive capture does not build" >&2; exit 1; }

pids=()
stop_pids() {  # newest first, by pid; a bounded grace, then SIGKILL
  local i p alive
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  pids=()
}
xvfb_pid=""
stop_all() {
  stop_pids
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# One private X server, large enough for both sizes, on a display it picks itself.
start_xvfb() {
  local fd
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >>"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  display=""
  for _ in $(seq 100); do
    read -r -t 0.1 -u "$fd" display && break || true
    kill -0 "$xvfb_pid" 2>/dev/null || break
  done
  exec {fd}>&-
  [ -n "$display" ] || { kill -9 "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""; }
}
for _ in 1 2 3; do start_xvfb; [ -n "$display" ] && break; done
[ -n "$display" ] || { echo "run_gl_bench: Xvfb did not start (see $work/xvfb.log)" >&2; exit 1; }
export DISPLAY=":$display"
sock="$work/VNC_Quorvex_Ext_Session-$display"

# glxgears' output with a receive time in front of each line, so figures can be taken from the
# span the viewer watched.
stamp() { while IFS= read -r line; do echo "$(date +%s.%N) $line"; done; }

# Mean of the fps figures stamped within [from, to] (epoch seconds), "n/a" when none.
fps_between() {
  awk -v a="$2" -v b="$3" '$1 >= a && $1 <= b && /FPS/ { s += $(NF-1); n++ }
    END { if (n) printf "%.1f", s / n; else print "n/a" }' "$1"
}

# Runs glxgears for a bounded time; figures are taken after its first (start-up) report.
# Args: size label [env...]; prints the mean fps.
app_only() {
  local size=$1 label=$2; shift 2
  local log="$work/$label.log" t0
  t0=$(date +%s.%N)
  env "$@" timeout 30 glxgears -geometry "$size" 2>"$work/$label.err" | stamp >"$log" &
  pids+=($!)
  sleep "$seconds"
  stop_pids
  fps_between "$log" "$(echo "$t0 + 6" | bc)" "$(date +%s.%N)"
}

# glxgears with the interceptor and one viewer joining by single sign-on. Args: size label
# [env...]; prints "app_fps|viewer line".
with_viewer() {
  local size=$1 label=$2; shift 2
  local log="$work/$label.log" vout="$work/$label.viewer" t_end
  rm -f "$work/sso.txt" "$sock"
  "$bin/vncext" --socket "$sock" --sso-file "$work/sso.txt" >"$work/$label.vncext" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  env "$@" XDG_RUNTIME_DIR="$work" LD_PRELOAD="$lib/libopengl32.so" \
    timeout $((seconds + 60)) glxgears -geometry "$size" 2>"$work/$label.err" | stamp >"$log" &
  pids+=($!)
  set +e
  timeout $((seconds + 50)) "$bin/hbq_viewer" --sso-file "$work/sso.txt" --wait 30 \
    --seconds "$seconds" --out "$work/$label.ppm" >"$vout" 2>"$work/$label.vlog"
  set -e
  t_end=$(date +%s.%N)
  stop_pids
  # The viewer watched for the last $seconds; its first 5 s include the join.
  echo "$(fps_between "$log" "$(echo "$t_end - $seconds + 5" | bc)" "$t_end")|$(grep -h '^frames captured' "$vout" || echo n/a)"
}

# The interceptor with no viewer: the extension runs, nobody joins.
no_viewer() {
  local size=$1 label=$2
  rm -f "$work/sso.txt" "$sock"
  "$bin/vncext" --socket "$sock" --sso-file "$work/sso.txt" >"$work/$label.vncext" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  local r
  r=$(app_only "$size" "$label" XDG_RUNTIME_DIR="$work" LD_PRELOAD="$lib/libopengl32.so")
  stop_pids
  echo "$r"
}

ms_per_frame_delta() {  # capture cost from outside: 1000/with - 1000/without
  awk -v w="$1" -v o="$2" 'BEGIN { if (w + 0 > 0 && o + 0 > 0) printf "%.2f ms", 1000 / w - 1000 / o; else print "n/a" }'
}
field() { echo "$1" | sed -n "s/.*$2 \([0-9.]*\).*/\1/p"; }

echo "glxgears under Xvfb, Mesa llvmpipe (LIBGL_ALWAYS_SOFTWARE=1), $(nproc) CPUs; logs in $work"
for size in $sizes; do
  alone=$(app_only "$size" "alone-$size")
  anchor=$(app_only "$size" "naive-$size" LD_PRELOAD="$naive")
  bare=$(no_viewer "$size" "noviewer-$size")
  patch=$(with_viewer "$size" "patch-$size")
  rle=$(with_viewer "$size" "rle-$size" HBQ_USE_RLE=1)
  echo
  echo "== $size"
  printf '  %-36s %8s fps\n' "application alone" "$alone"
  printf '  %-36s %8s fps   (bare read-back: %s per frame)\n' "naive capture (finish + read, swap)" "$anchor" "$(ms_per_frame_delta "$anchor" "$alone")"
  printf '  %-36s %8s fps   (cost %s per frame)\n' "interceptor, no viewer" "$bare" "$(ms_per_frame_delta "$bare" "$alone")"
  for row in "patch codec:$patch" "run-length (HBQ_USE_RLE=1):$rle"; do
    name=${row%%:*}; rest=${row#*:}
    app=${rest%%|*}; line=${rest#*|}
    painted=$(field "$line" "fps")
    latency=$(echo "$line" | sed -n 's/.*median latency \([^ ]* ms\).*/\1/p')
    ratio=$(awk -v a="$app" -v b="$alone" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }')
    keep=$(awk -v r="$ratio" 'BEGIN { print (r + 0 >= 0.7) ? "met" : "NOT met" }')
    printf '  %-36s %8s fps   (%sx of alone, target >= 0.7x: %s; cost %s per frame, %s beyond the bare read-back)\n' \
      "one viewer, $name: application" "$app" "$ratio" "$keep" "$(ms_per_frame_delta "$app" "$alone")" \
      "$(ms_per_frame_delta "$app" "$anchor")"
    if [ "$size" = 1920x1080 ]; then
      target=$(awk -v p="$painted" -v a="$app" 'BEGIN { if (a + 0 <= 60) print "n/a, application below 60";
        else print (p + 0 >= 60) ? "met" : "NOT met" }')
      target="target >= 60: $target"
    else
      target="no target at this size"
    fi
    printf '  %-36s %8s fps   (%s)\n' "  viewer painted" "${painted:-n/a}" "$target"
    printf '  %-36s %8s      (first stripe to painted frame; %s)\n' "  median latency" "${latency:-n/a}" "$line"
  done
done
