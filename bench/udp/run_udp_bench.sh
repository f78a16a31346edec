#!/usr/bin/env bash
# The UDP tile road (HBQ_UDP=1) against the TCP roads (patch codec, run-length) end to end at
# 1920x1080, on loopback and through an emulated link. Not run by CI. Run it on a built tree:
#   bench/udp/run_udp_bench.sh [--build-dir DIR] [--seconds N] [--contents "gears dense"]
#                              [--links "loopback 0 1 5"]
# Needs the targets scripts/demo builds plus gltest (cmake --build --preset default --target
# opengl32 opengl32_core opengl32_gl opengl32_glx zyk_patch zyk_tiles vncext hbq_viewer gltest
# linkemu). One run of the default rows takes about 3-4 minutes.
#
# Every row is one scripts/demo run (its own Xvfb, extension, application and viewer) watched for
# --seconds (default 5) after pairing. Contents: "gears" is glxgears, "dense" is gltest --dense (a
# full-window high-detail picture that moves every frame). Links: "loopback" is the direct chain;
# a number is the loss in percent through the emulator at 15 ms each way (30 ms round trip) under
# a 100 Mbit/s cap (scripts/demo --link; the emulator drops UDP datagrams only). Link rows print
# n/a when this tree's scripts/demo has no --link.
#
# Columns: fps painted; share of painted frames that were partial; Mbit/s and bytes per painted
# frame of the payload the viewer received over TCP and UDP, and the share of it by UDP (the
# viewer's own byte counts, n/a when this tree's viewer does not print them); median and
# 99th-percentile latency from a frame's first stripe to its paint (the viewer's figures: the
# link's one-way delay is not in them); CPU per frame, taken from /proc/PID/stat of each process
# every 0.1 s from pairing to the viewer's end: the application (rendering, capture and sender
# threads) per frame the sender went through ("frames captured"), the viewer per painted frame;
# "rcvbuf": datagrams the kernel dropped at the viewer's full receive buffer (the link's
# namespace counts only the viewer's; "-" on loopback). Targets are printed beside the figures,
# never asserted: the script fails only when the chain is missing or no row painted a frame.
# Processes are started by scripts/demo, which stops them by pid; this script only reads /proc.
# Link rows need root (linkemu --netns). HBQ_* settings of the caller reach every row, except
# HBQ_UDP and HBQ_USE_RLE, which choose the road.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir="$repo/build/default"
seconds=5
contents="gears dense"
links="loopback 0 1 5"
usage="usage: bench/udp/run_udp_bench.sh [--build-dir DIR] [--seconds N] [--contents LIST] [--links LIST]"
# shellcheck source=tests/support/procs.sh
source "$repo/tests/support/procs.sh"  # parse_value_options
parse_value_options "$usage" \
  "build-dir=build_dir seconds=seconds contents=contents links=links" "$@"
build_dir=$(realpath -m "$build_dir")
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -ge 2 ]] || { echo "run_udp_bench: --seconds must be a whole number >= 2" >&2; exit 2; }

bin="$build_dir/bin"
for f in "$bin/vncext" "$bin/hbq_viewer" "$bin/gltest" "$build_dir/lib/libopengl32.so"; do
  [ -e "$f" ] || { echo "run_udp_bench: $f is missing; build the targets named in this script's header" >&2; exit 1; }
done
has_link=0
grep -q -- '--link)' scripts/demo && [ -x "$bin/linkemu" ] && has_link=1

mkdir -p "$build_dir/udp_bench"
work=$(mktemp -d "$build_dir/udp_bench/run.XXXXXX")
hz=$(getconf CLK_TCK)

# Delay, cap and loss of the emulated link: the task's 30 ms round trip under 100 Mbit/s.
link_args() { echo "--delay 15 --rate 100 --loss $1 --seed 1"; }

road_env() {  # the sender's and viewer's settings for one road
  case "$1" in
    udp) echo "HBQ_UDP=1 HBQ_USE_RLE=0" ;;
    patch) echo "HBQ_UDP=0 HBQ_USE_RLE=0" ;;
    rle) echo "HBQ_UDP=0 HBQ_USE_RLE=1" ;;
  esac
}
app_command() {
  case "$1" in
    gears) echo "glxgears -geometry 1920x1080" ;;
    dense) echo "$bin/gltest --dense --forever --delay-ms 0" ;;
  esac
}

# CPU ticks (all threads) of a live pid, empty when it is gone.
ticks_of() {
  local st
  { read -r -a st <"/proc/$1/stat"; } 2>/dev/null || return 0
  echo $((st[13] + st[14]))
}
# Datagrams the kernel dropped for a full receive buffer in the network namespace of a live pid.
rcvbuf_errors_of() {
  local tag rest names=() values=() i
  { while read -r tag rest; do
      [ "$tag" = Udp: ] || continue
      if [ ${#names[@]} = 0 ]; then read -r -a names <<<"$rest"; else read -r -a values <<<"$rest"; fi
    done <"/proc/$1/net/snmp"; } 2>/dev/null || return 0
  for i in "${!names[@]}"; do [ "${names[i]}" = RcvbufErrors ] && echo "${values[i]}"; done
  return 0
}
# The first descendant of $1 whose command name is $2.
find_descendant() {
  local queue=("$1") p t kids c
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for t in /proc/"$p"/task/*/children; do
      kids=()
      { read -r -a kids <"$t"; } 2>/dev/null || true
      for c in "${kids[@]}"; do
        local name=""
        { read -r name <"/proc/$c/comm"; } 2>/dev/null || true
        [ "$name" = "$2" ] && { echo "$c"; return 0; }
        queue+=("$c")
      done
    done
  done
}

# One row: runs scripts/demo and samples the application's and the viewer's CPU. Args: label
# content road link. Writes $work/<label>.{out,cpu}; the .cpu file holds
# "app_ticks viewer_ticks viewer_rcvbuf_drops" counted from pairing (drops "-" on loopback, where
# the namespace's counters are the whole machine's).
run_row() {
  local label=$1 content=$2 road=$3 link=$4
  local app_cmd app_name extra=()
  app_cmd=$(app_command "$content")
  app_name=$(basename "${app_cmd%% *}")
  [ "$link" = loopback ] || extra=(--link "$(link_args "$link")")
  # shellcheck disable=SC2046  # road_env is NAME=VALUE words
  env $(road_env "$road") scripts/demo --no-build --build-dir "$build_dir" --viewer hbq_viewer \
    --seconds "$seconds" --app "$app_cmd" --out "$work/last_frame.ppm" "${extra[@]}" >"$work/$label.out" 2>&1 &
  local demo=$! app="" viewer="" vlog="" paired=0 a0=0 v0=0 a1=0 v1=0 d0=0 d1=0 a v d
  while kill -0 "$demo" 2>/dev/null; do
    [ -n "$app" ] || app=$(find_descendant "$demo" "$app_name")
    if [ -z "$viewer" ]; then
      viewer=$(find_descendant "$demo" hbq_viewer)
      # The viewer's log sits beside the single-sign-on file it was given.
      [ -n "$viewer" ] && vlog=$(tr '\0' '\n' <"/proc/$viewer/cmdline" 2>/dev/null |
        sed -n '/^--sso-file$/{n;s|/[^/]*$|/viewer.log|p}')
    fi
    if [ -n "$viewer" ] && [ -n "$app" ]; then
      a=$(ticks_of "$app"); v=$(ticks_of "$viewer"); d=$(rcvbuf_errors_of "$viewer")
      if [ -n "$v" ] && [ -n "$a" ]; then
        if [ "$paired" = 0 ] && grep -qs 'paired, receiving' "$vlog"; then
          paired=1; a0=$a; v0=$v; d0=${d:-0}
        fi
        [ "$paired" = 1 ] && { a1=$a; v1=$v; d1=${d:-$d1}; }
      fi
    fi
    sleep 0.1
  done
  wait "$demo" || true
  local drops=$((d1 - d0))
  [ "$link" = loopback ] && drops=-
  echo "$((a1 - a0)) $((v1 - v0)) $drops" >"$work/$label.cpu"
}

num() { sed -n "s/.*$2 \([0-9.]*\).*/\1/p" <<<"$1" | head -1; }

# Prints one table line for a row and records its fps and median in $work/<label>.fig.
print_row() {
  local label=$1 content=$2 road=$3 link=$4
  local out line2 captured painted fps p50 p99 partial btcp budp bytes app_t view_t drops
  out=$(grep -h '^frames captured\|^frames partial' "$work/$label.out" || true)
  captured=$(num "$out" 'frames captured'); painted=$(num "$out" 'frames painted')
  fps=$(num "$out" ', fps'); p50=$(num "$out" 'median latency')
  line2=$(grep '^frames partial' <<<"$out" || true)
  partial=$(num "$line2" 'frames partial'); p99=$(num "$line2" 'latency p99')
  btcp=$(num "$line2" 'bytes tcp'); budp=$(num "$line2" 'bytes udp')
  read -r app_t view_t drops <"$work/$label.cpu"
  bytes=""
  [ -n "$btcp$budp" ] && bytes=$((${btcp:-0} + ${budp:-0}))
  if [ -z "$painted" ]; then  # the viewer printed nothing: the row's chain did not run
    printf '  %-6s %-6s %-9s  no figures (log %s)\n' "$content" "$road" "$(link_name "$link")" \
      "$work/$label.out"
    echo "0 n/a" >"$work/$label.fig"
    return
  fi
  awk -v c="$content" -v rd="$road" -v l="$(link_name "$link")" -v fps="$fps" -v pt="${partial:-}" \
    -v pa="$painted" -v cap="${captured:-0}" -v by="$bytes" -v bu="${budp:-0}" -v s="$seconds" \
    -v p50="${p50:-n/a}" -v p99="${p99:-n/a}" -v at="$app_t" -v vt="$view_t" -v dr="$drops" \
    -v hz="$hz" 'BEGIN {
      # A row that painted nothing still shows what crossed the link.
      part = pt == "" || pa == 0 ? "n/a" : sprintf("%.1f%%", 100 * pt / pa)
      mbit = by == "" ? "n/a" : sprintf("%.1f", by * 8 / s / 1e6)
      per = by == "" || pa == 0 ? "n/a" : sprintf("%.0f", by / pa)
      share = by + 0 > 0 ? sprintf("%.0f%%", 100 * bu / by) : "n/a"
      printf "  %-6s %-6s %-9s %6.1f %7s %8s %5s %10s %7s %7s %7s %7s %6s\n", c, rd, l, fps, part,
        mbit, share, per, p50, p99,
        (cap > 0 ? sprintf("%.1f", 1000 * at / hz / cap) : "n/a"),
        (pa > 0 ? sprintf("%.2f", 1000 * vt / hz / pa) : "n/a"), dr
    }'
  echo "${fps:-0} ${p50:-n/a}" >"$work/$label.fig"
}
link_name() { if [ "$1" = loopback ]; then echo loopback; else echo "30ms/$1%"; fi; }

link_text="n/a (no scripts/demo --link)"
[ "$has_link" = 1 ] && link_text="linkemu $(link_args L)"
echo "UDP tile road vs TCP roads, 1920x1080, ${seconds} s per row, $(nproc) CPUs (load" \
  "$(cut -d' ' -f1-3 /proc/loadavg)); link rows: $link_text"
echo "logs in $work"
rows=()
for content in $contents; do
  for link in $links; do
    for road in udp patch rle; do
      label="$content-$road-$link"
      if [ "$link" != loopback ] && [ "$has_link" = 0 ]; then continue; fi
      run_row "$label" "$content" "$road" "$link"
      rows+=("$label")
    done
  done
done

echo
printf '  %-6s %-6s %-9s %6s %7s %8s %5s %10s %7s %7s %7s %7s %6s\n' content road link fps partial \
  "Mbit/s" "UDP" "B/frame" "p50 ms" "p99 ms" "app ms" "view ms" "rcvbuf"
painted_any=0
for label in "${rows[@]}"; do
  IFS=- read -r content road link <<<"$label"
  print_row "$label" "$content" "$road" "$link"
  read -r f _ <"$work/$label.fig"
  awk -v f="$f" 'BEGIN { exit !(f + 0 > 0) }' && painted_any=1
done
echo "  (Mbit/s, B/frame: payload the viewer received, UDP: its share by datagram; CPU: app ms per"
echo "   captured frame, view ms per painted frame; rcvbuf: datagrams the viewer's kernel dropped for"
echo "   a full receive buffer, counted in the link's namespace only)"

# Targets, beside the figures; a target whose rows did not run says so.
fig() { if [ -f "$work/$1.fig" ]; then cat "$work/$1.fig"; else echo "- -"; fi; }
verdict() {  # awk condition, then the figures it reads
  local cond=$1; shift
  case " $* " in *" - "*) echo "not run"; return ;; esac
  awk "BEGIN { print ($cond) ? \"met\" : \"NOT met\" }"
}
echo
echo "targets (printed, not asserted):"
for content in $contents; do
  read -r f _ <<<"$(fig "$content-udp-loopback")"
  echo "  $content, loopback: UDP >= 60 fps: $f, $(verdict "$f + 0 >= 60" "$f")"
  read -r f p <<<"$(fig "$content-udp-1")"
  read -r tf _ <<<"$(fig "$content-patch-1")"
  read -r rf _ <<<"$(fig "$content-rle-1")"
  echo "  $content, 30 ms, 1% loss, 100 Mbit/s: UDP >= 30 fps: $f, $(verdict "$f + 0 >= 30" "$f");" \
    "median < 50 ms: $p, $(verdict "\"$p\" != \"n/a\" && \"$p\" + 0 < 50" "$p");" \
    "ahead of TCP (patch $tf, run-length $rf fps): $(verdict "$f + 0 > $tf + 0 && $f + 0 > $rf + 0" "$f" "$tf" "$rf")"
done
[ "$painted_any" = 1 ] || { echo "run_udp_bench: no row painted a frame; the chain does not run (logs in $work)" >&2; exit 1; }
