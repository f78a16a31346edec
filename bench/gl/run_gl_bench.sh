#!/usr/bin/env bash
# End-to-end frame rate of GL applications (Mesa llvmpipe under Xvfb) seen through the interceptor,
# at 1920x1080 and 1280x1024, for glxgears and gltest's dense scene. Not run by CI. Run it on a
# built tree:
#   bench/gl/run_gl_bench.sh [--build-dir DIR] [--seconds N] [--sizes "1920x1080 1280x1024"]
#                            [--apps "gears dense"]
#
# Per size and application: the application alone; with a naive capture (bench/gl/naive_capture.c,
# built here: glFinish and a whole-window glReadPixels every swap, the bare read-back's cost); with
# the interceptor and no viewer; with one viewer on each road (patch codec, run-length, UDP tiles;
# the road's settings go to the application and the viewer alike, as the codec is not negotiated);
# with four viewers (patch); and with one viewer and the asynchronous read-back forced on
# (ZYK_ASYNC_READBACK=1), and forced off. The application's rate is its own 5-second figure (glxgears', gltest
# --report-fps) taken while the viewers watch; the painted rate and the latency are the viewer
# tool's. The capture cost per frame is measured from outside: the application's frame time with
# the interceptor minus without it, set beside the naive capture's. The read-back the interceptor
# chose by itself is taken from its verbose line in the patch row. Targets are printed beside the
# figures, not asserted. Every process started here is stopped by its pid and every run is bounded
# in time.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir="$repo/build/default"
seconds=16
sizes="1920x1080 1280x1024"
apps="gears dense"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --apps) apps="$2"; shift 2 ;;
    *) echo "usage: bench/gl/run_gl_bench.sh [--build-dir DIR] [--seconds N] [--sizes LIST] [--apps LIST]" >&2
       exit 2 ;;
  esac
done
[ "$seconds" -ge 11 ] || { echo "run_gl_bench: --seconds must be at least 11" >&2; exit 2; }

bin="$build_dir/bin"
lib="$build_dir/lib"
for f in "$bin/vncext" "$bin/hbq_viewer" "$bin/gltest" "$lib/libopengl32.so" "$lib/libopengl32_core.so"; do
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

# shellcheck source=tests/support/procs.sh
source "$repo/tests/support/procs.sh"
pids=()
# One private X server, large enough for both sizes, kept apart from the runs' processes.
start_x "$work/xvfb.log" Xvfb -screen 0 1920x1080x24 -nolisten tcp ||
  { echo "run_gl_bench: Xvfb did not start (see $work/xvfb.log)" >&2; exit 1; }
display=$x_number
xvfb_pid=$x_pid
pids=()  # the runs' processes, which stop_all ends; the X server stays till the exit
stop_everything() {
  stop_all
  pids=("$xvfb_pid")
  stop_all
}
trap stop_everything EXIT
trap 'exit 130' INT TERM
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

# The application's command line at a size.
app_command() {  # app size
  case "$1" in
    gears) echo "glxgears -geometry $2" ;;
    dense) echo "$bin/gltest --dense --dense-size $2 --forever --delay-ms 0 --report-fps" ;;
  esac
}

# Runs the application for a bounded time; figures are taken after its first (start-up) report.
# Args: app size label [env...]; prints the mean fps.
app_only() {
  local app=$1 size=$2 label=$3; shift 3
  local log="$work/$label.log" t0
  t0=$(date +%s.%N)
  # shellcheck disable=SC2046  # app_command is words
  env "$@" timeout 30 $(app_command "$app" "$size") 2>"$work/$label.err" | stamp >"$log" &
  pids+=($!)
  sleep "$seconds"
  stop_all
  fps_between "$log" "$(echo "$t0 + 6" | bc)" "$(date +%s.%N)"
}

# The application with the interceptor and $viewers viewers joining by single sign-on. Args: app
# size label viewers [env...] (the env reaches the application and the viewers); prints
# "app_fps|first viewer's line".
with_viewers() {
  local app=$1 size=$2 label=$3 viewers=$4; shift 4
  local log="$work/$label.log" t_end v vpids=()
  rm -f "$work/sso.txt" "$sock"
  "$bin/vncext" --socket "$sock" --sso-file "$work/sso.txt" >"$work/$label.vncext" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  # shellcheck disable=SC2046  # app_command is words
  env "$@" XDG_RUNTIME_DIR="$work" LD_PRELOAD="$lib/libopengl32.so" \
    timeout $((seconds + 60)) $(app_command "$app" "$size") 2>"$work/$label.err" | stamp >"$log" &
  pids+=($!)
  for ((v = 1; v <= viewers; v++)); do
    env "$@" timeout $((seconds + 50)) "$bin/hbq_viewer" --sso-file "$work/sso.txt" --wait 30 \
      --seconds "$seconds" --out "$work/$label.$v.ppm" >"$work/$label.viewer$v" \
      2>"$work/$label.vlog$v" &
    vpids+=($!)
  done
  for v in "${vpids[@]}"; do wait "$v" || true; done
  t_end=$(date +%s.%N)
  stop_all
  # The viewers watched for the last $seconds; their first 5 s include the join.
  echo "$(fps_between "$log" "$(echo "$t_end - $seconds + 5" | bc)" "$t_end")|$(grep -h '^frames captured' "$work/$label.viewer1" || echo n/a)"
}

# The interceptor with no viewer: the extension runs, nobody joins.
no_viewer() {
  local app=$1 size=$2 label=$3
  rm -f "$work/sso.txt" "$sock"
  "$bin/vncext" --socket "$sock" --sso-file "$work/sso.txt" >"$work/$label.vncext" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  local r
  r=$(app_only "$app" "$size" "$label" XDG_RUNTIME_DIR="$work" LD_PRELOAD="$lib/libopengl32.so")
  stop_all
  echo "$r"
}

ms_per_frame_delta() {  # capture cost from outside: 1000/with - 1000/without, in ms
  awk -v w="$1" -v o="$2" 'BEGIN { if (w + 0 > 0 && o + 0 > 0) printf "%.2f", 1000 / w - 1000 / o; else print "n/a" }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "n/a" && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
field() { echo "$1" | sed -n "s/.*$2 \([0-9.]*\).*/\1/p"; }

# One viewer row: the application's rate, its cost per frame against the naive capture's, and
# what the (first) viewer painted.
print_viewer_row() {  # name result alone naive_cost
  local name=$1 app=${2%%|*} line=${2#*|} alone=$3 naive_cost=$4
  local cost painted latency target
  cost=$(ms_per_frame_delta "$app" "$alone")
  painted=$(field "$line" "fps")
  latency=$(echo "$line" | sed -n 's/.*median latency \([^ ]*\) ms.*/\1/p')
  target=$(awk -v c="$cost" -v n="$naive_cost" 'BEGIN { if (c == "n/a" || n == "n/a" || n + 0 <= 0) print "n/a";
    else printf "%.2fx of the naive cost, target <= 1.1x: %s", c / n, (c / n <= 1.1) ? "met" : "NOT met" }')
  printf '  %-34s %7s fps  %6s ms/frame (%s)  painted %5s fps, latency %s ms\n' "$name" "$app" \
    "$cost" "$target" "${painted:-n/a}" "${latency:-n/a}"
}

echo "GL applications under Xvfb, Mesa llvmpipe (LIBGL_ALWAYS_SOFTWARE=1), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg); logs in $work"
echo "Rows: the application's rate; the capture's cost per frame, its frame time minus its frame time"
echo "alone (negative where the real swap that a watched frame does without costs more than the"
echo "capture), beside the naive capture's; what the first viewer painted. Figures from a shared,"
echo "busy machine vary from run to run."
for size in $sizes; do
  for app in $apps; do
    tag="$app-$size"
    alone=$(app_only "$app" "$size" "alone-$tag")
    anchor=$(app_only "$app" "$size" "naive-$tag" LD_PRELOAD="$naive")
    bare=$(no_viewer "$app" "$size" "noviewer-$tag")
    patch=$(with_viewers "$app" "$size" "patch-$tag" 1 HBQ_UDP=0 HBQ_USE_RLE=0 HBQ_VERBOSE=1)
    rle=$(with_viewers "$app" "$size" "rle-$tag" 1 HBQ_UDP=0 HBQ_USE_RLE=1)
    udp=$(with_viewers "$app" "$size" "udp-$tag" 1 HBQ_UDP=1 HBQ_USE_RLE=0)
    four=$(with_viewers "$app" "$size" "four-$tag" 4 HBQ_UDP=0 HBQ_USE_RLE=0)
    async=$(with_viewers "$app" "$size" "async-$tag" 1 HBQ_UDP=0 HBQ_USE_RLE=0 ZYK_ASYNC_READBACK=1)
    sync=$(with_viewers "$app" "$size" "sync-$tag" 1 HBQ_UDP=0 HBQ_USE_RLE=0 ZYK_ASYNC_READBACK=0)
    naive_cost=$(ms_per_frame_delta "$anchor" "$alone")
    chosen=$(grep -ho 'read-back of context [^:]*: .*' "$work/patch-$tag.err" | head -1 | sed 's/^read-back of context [^:]*: //')
    echo
    echo "== $app at $size"
    printf '  %-34s %7s fps\n' "application alone" "$alone"
    printf '  %-34s %7s fps  %6s ms/frame (the bare read-back)\n' "naive capture (finish + read)" "$anchor" "$naive_cost"
    bare_ratio=$(ratio "$bare" "$alone")
    printf '  %-34s %7s fps  %6s ms/frame (%sx of alone, target >= 0.95x: %s)\n' "interceptor, no viewer" "$bare" \
      "$(ms_per_frame_delta "$bare" "$alone")" "$bare_ratio" \
      "$(awk -v r="$bare_ratio" 'BEGIN { print (r == "n/a") ? "n/a" : (r + 0 >= 0.95) ? "met" : "NOT met" }')"
    print_viewer_row "one viewer, patch codec" "$patch" "$alone" "$naive_cost"
    print_viewer_row "one viewer, run-length" "$rle" "$alone" "$naive_cost"
    print_viewer_row "one viewer, UDP tiles" "$udp" "$alone" "$naive_cost"
    print_viewer_row "four viewers, patch codec" "$four" "$alone" "$naive_cost"
    print_viewer_row "one viewer, patch, sync forced" "$sync" "$alone" "$naive_cost"
    print_viewer_row "one viewer, patch, async forced" "$async" "$alone" "$naive_cost"
    printf '  %-34s %s\n' "read-back chosen by timing" "${chosen:-not told (see $work/patch-$tag.err)}"
  done
done
