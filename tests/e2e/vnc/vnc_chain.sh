#!/usr/bin/env bash
# The real VNC chain: a VNC desktop served by Xtigervnc where a GL program runs with the
# interceptor (HBQ_USE_VNC, joining the coordinator program), a second X server (Xvfb) as the
# viewer's screen with TigerVNC's viewer showing that desktop, the coordinator, and remoteseat on
# the viewer's screen painting the program's frames into the viewer's window.
#
#   vnc_chain.sh --build-dir DIR [--app glxgears|gltest] [--udp] [--seconds N]
#                [--check exact|close|live] [--work DIR] [--size WxH] [--shot FILE]
#
# Without --check the chain runs for --seconds (default 10; 0 = until interrupted) once
# remoteseat has painted a frame (status 1 when none comes), after it printed where everything
# is ("vnc_chain: ..." lines), saves the viewer's window as an image with --shot, ends the
# session and prints remoteseat's figures.
# --size sets the desktop (default 800x600; the viewer's screen is a little larger) and makes
# glxgears fill it. With --check it runs until the pixels read
# back from the viewer's window at the program's window show its frames (exact: a whole gltest
# frame, lossless; close: a gltest frame within a small error, for UDP tiles; live: glxgears
# frames arriving), then checks that the conference key appears in no output and not in
# remoteseat's argument list. Runs in a network namespace of its own when it can (the sender's
# mini coordinator and UDP ports are then its own); all other ports are picked at run time.
# Everything started here is stopped by pid; every wait is bounded. Exit 0 on success.
set -euo pipefail

build_dir=""
app=glxgears
udp=0
seconds=10
check=""
work=""
size=""
shot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --app) app=$2; shift 2 ;;
    --udp) udp=1; shift ;;
    --seconds) seconds=$2; shift 2 ;;
    --check) check=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --shot) shot=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: vnc_chain.sh --build-dir DIR [--app glxgears|gltest] [--udp] [--seconds N] [--check exact|close|live] [--work DIR] [--size WxH] [--shot FILE]" >&2
       exit 2 ;;
  esac
done
[ -n "$build_dir" ] || { echo "vnc_chain: --build-dir is required" >&2; exit 2; }

# Into a network namespace of our own, once (root or a user namespace; loopback brought up).
if [ -z "${VNC_CHAIN_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare -rn true 2>/dev/null; then
  export VNC_CHAIN_NETNS=1
  exec unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" \
    --build-dir "$build_dir" --app "$app" $([ "$udp" = 1 ] && echo --udp) --seconds "$seconds" \
    ${check:+--check "$check"} ${work:+--work "$work"} ${size:+--size "$size"} \
    ${shot:+--shot "$shot"}
fi

bin="$build_dir/bin"
lib="$build_dir/lib"
probe="$build_dir/tests/vnc_probe"
for f in "$bin/remoteseat" "$bin/coordinator" "$bin/gltest" "$probe" "$lib/libopengl32.so"; do
  [ -e "$f" ] || { echo "vnc_chain: $f is missing; build first" >&2; exit 1; }
done
[ -z "$shot" ] || [ -e "$bin/window_shot" ] || { echo "vnc_chain: $bin/window_shot is missing; build first" >&2; exit 1; }
desktop_size=800x600 viewer_size=1024x768
if [ -n "$size" ]; then
  [[ "$size" =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "vnc_chain: --size takes WxH" >&2; exit 2; }
  desktop_size=$size viewer_size="$((BASH_REMATCH[1] + 64))x$((BASH_REMATCH[2] + 64))"
fi
for p in Xtigervnc vncviewer Xvfb glxgears; do
  command -v "$p" >/dev/null || { echo "vnc_chain: $p is missing (bash scripts/setup installs it)" >&2; exit 1; }
done
keep_work=$work  # a folder given is kept; one made here goes after a passing check
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/vnc_chain.XXXXXX")
mkdir -p "$work"
chmod 700 "$work"

# shellcheck source=tests/support/procs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/procs.sh"  # stop_all, start_x
pids=()
trap stop_all EXIT
trap 'exit 130' INT TERM
# One deadline for the whole chain (past the watching time without --check), under the test's
# time-out: each wait below ends at its event and is given what is left of it.
set_deadline $((240 + ${seconds%.*}))
left() { echo $((deadline > EPOCHSECONDS ? deadline - EPOCHSECONDS : 1)); }

# An X server on a free display; its number goes to x_display.
start_display() {  # name, command...
  local name=$1
  shift
  start_x "$work/$name.log" "$@" ||
    { echo "vnc_chain: $name did not start (see $work/$name.log)" >&2; exit 1; }
  x_display=":$x_number"
}

# The coordinator, its 20 data ports above it, and the VNC server's port after them.
coord_port=$("$probe" free-port 22)
rfb_port=$((coord_port + 21))
export HBQ_COORDINATOR_PORT=$coord_port HBQ_TOP_PORT=$((coord_port + 20))
start_display desktop Xtigervnc -geometry "$desktop_size" -depth 24 -SecurityTypes None \
  -rfbport "$rfb_port" -localhost -nolisten tcp -AlwaysShared
desktop=$x_display
desktop_pid=$x_pid
start_display viewer_screen Xvfb -screen 0 "${viewer_size}x24" -nolisten tcp
viewer_screen=$x_display
"$probe" wait-port "$rfb_port" "$(left)"

vncviewer -display "$viewer_screen" "localhost::$rfb_port" >"$work/vncviewer.log" 2>&1 &
vncviewer_pid=$!
pids+=("$vncviewer_pid")
viewer_window=$("$probe" wait-window "$viewer_screen" "TigerVNC Viewer" "$(left)")

"$bin/coordinator" >"$work/coordinator.log" 2>&1 &
pids+=($!)
"$probe" wait-port "$coord_port" "$(left)"

conference="vnc-chain-$$"
key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
preload="$lib/libopengl32.so"
app_env=(DISPLAY="$desktop" LIBGL_ALWAYS_SOFTWARE=1 HBQ_USE_VNC=1 HBQ_DUAL_COORDINATORS=1
         HBQ_USE_SUPPLIED_CONFERENCE_ID=1 HBQ_CONFERENCE_ID="$conference" HBQ_CONFERENCE_KEY="$key")
[ "$udp" = 1 ] && app_env+=(HBQ_UDP=1)
if grep -q '^ZYK_SANITIZE:STRING=asan' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  preload="$(g++ -print-file-name=libasan.so):$preload"
  app_env+=(ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
fi
# Where the program's window lies on the desktop, and so in the viewer's window (no window
# manager on either server: windows stay where they are put; the viewer shows the desktop at 0,0).
case "$app" in
  glxgears) app_cmd=(glxgears -geometry 300x300+20+30); rect=(20 30 300 300)
    [ -z "$size" ] || { app_cmd=(glxgears -geometry "$size+0+0"); rect=(0 0 ${size/x/ }); } ;;
  gltest) app_cmd=("$bin/gltest" --windows 1 --forever --delay-ms 30); rect=(20 20 320 242) ;;
  *) echo "vnc_chain: unknown --app $app" >&2; exit 2 ;;
esac
env "${app_env[@]}" LD_PRELOAD="$preload" "${app_cmd[@]}" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

# remoteseat joins by the coordinator on this host; the key goes as an argument here so that its
# wiping from the argument list is checked (HBQ_CONFERENCE_KEY keeps it off altogether).
env -u HBQ_CONFERENCE_KEY DISPLAY="$viewer_screen" HBQ_VERBOSE=1 \
  "$bin/remoteseat" localhost "$conference" "$key" >"$work/remoteseat.out" 2>"$work/remoteseat.log" &
remoteseat_pid=$!
pids+=("$remoteseat_pid")

echo "vnc_chain: desktop $desktop (rfb port $rfb_port), viewer screen $viewer_screen, viewer window $viewer_window"
echo "vnc_chain: coordinator port $coord_port, conference $conference, application $app at ${rect[*]}"
echo "vnc_chain: remoteseat pid $remoteseat_pid; logs in $work"
echo "vnc_chain: pids desktop $desktop_pid application $app_pid remoteseat $remoteseat_pid vncviewer $vncviewer_pid"

fail() { echo "FAIL: $*" >&2; tail -n 20 "$work/remoteseat.log" >&2 || true; exit 1; }

# Wakes when a line matching the pattern is written to the file (tail follows it with inotify;
# by name, since a process started in the background may not have opened its log yet).
wait_line() {  # file pattern seconds
  local status=0
  exec {follow}< <(exec timeout "$3" tail -n +1 -F "$1" 2>/dev/null)
  local follower=$!
  grep -q -m1 "$2" <&"$follow" || status=1
  exec {follow}<&-
  kill "$follower" 2>/dev/null || true
  return "$status"
}
if [ -z "$check" ]; then
  if [ "$seconds" = 0 ]; then wait "$remoteseat_pid" || true; exit 0; fi
  # The watching time starts once remoteseat has painted its first frame into the viewer's
  # window (HBQ_VERBOSE: it tells its frames painted once a second).
  if ! wait_line "$work/remoteseat.log" '^remoteseat: frames painted ' "$(left)"; then
    echo "vnc_chain: remoteseat painted no frame by the deadline" >&2
    kill "$app_pid" 2>/dev/null || true
    timeout "$(left)" tail --pid="$remoteseat_pid" -f /dev/null || true
    cat "$work/remoteseat.out"
    exit 1
  fi
  sleep "$seconds"
  shot_status=0
  if [ -n "$shot" ]; then
    "$bin/window_shot" "$viewer_screen" "$viewer_window" "$shot" || shot_status=1
  fi
  # The sender going away ends the session: remoteseat then prints its figures and leaves.
  kill "$app_pid" 2>/dev/null || true
  timeout "$(left)" tail --pid="$remoteseat_pid" -f /dev/null || true
  cat "$work/remoteseat.out"
  exit "$shot_status"
fi

if [ "$udp" = 1 ]; then
  # Frames read before the viewer's probe arrived may still have come over TCP.
  wait_line "$work/app.log" '^udp probe received$' "$(left)" ||
    fail "no probe from remoteseat enabled UDP"
fi
# Until remoteseat is in session the application's own swaps animate the desktop, and so the
# viewer's window: the checks below start once remoteseat has found that window.
wait_line "$work/remoteseat.log" '^vncroot = ' "$(left)" ||
  fail "remoteseat did not find the viewer's window"
case "$check" in
  exact) "$probe" check-gltest "$viewer_screen" "$viewer_window" "${rect[@]}" "$(left)" 0 ||
    fail "no exact frame" ;;
  close) "$probe" check-gltest "$viewer_screen" "$viewer_window" "${rect[@]}" "$(left)" 3 ||
    fail "no close frame" ;;
  live) "$probe" check-live "$viewer_screen" "$viewer_window" "${rect[@]}" "$(left)" ||
    fail "no live frames" ;;
  *) echo "vnc_chain: unknown --check $check" >&2; exit 2 ;;
esac
# Until a viewer joins, the application's own swaps reach the desktop; from then on the desktop
# keeps its last frame while frames go to the viewer, so it must not show frames that move on.
# Fixed window, for what must not happen: the desktop is watched for this many seconds.
desktop_still_window=1
if [ "$app" = gltest ] &&
   "$probe" check-gltest "$desktop" root "${rect[@]}" "$desktop_still_window" 3 >/dev/null 2>&1
then
  fail "the desktop itself shows frames that move on: the pixels need not have come through" \
    "remoteseat"
fi
tr '\0' ' ' <"/proc/$remoteseat_pid/cmdline" >"$work/remoteseat.cmdline"
grep -q "remoteseat localhost $conference" "$work/remoteseat.cmdline" || fail "cannot read remoteseat's arguments"
if grep -qF "$key" "$work/remoteseat.cmdline"; then fail "the key is in remoteseat's argument list"; fi
grep -q '^vncroot = ' "$work/remoteseat.log" || fail "remoteseat did not find the viewer's window"
if [ "$udp" = 1 ]; then
  grep -q '^sending msg e0$' "$work/remoteseat.log" || fail "remoteseat sent no UDP probe"
fi
# The sender going away ends the session; remoteseat then leaves by itself with status 0.
kill "$app_pid"
set +e
timeout "$(left)" tail --pid="$remoteseat_pid" -f /dev/null
wait "$remoteseat_pid"
status=$?
set -e
[ "$status" = 0 ] || fail "remoteseat ended with status $status after the session"
grep -q '^remoteseat exiting$' "$work/remoteseat.log" || fail "remoteseat did not leave after the session"
stop_all
for log in "$work"/*.log "$work"/*.out; do
  if grep -qF "$key" "$log"; then fail "the conference key appears in $(basename "$log")"; fi
done
echo "PASS ($app, $check$([ "$udp" = 1 ] && echo ", udp"))"
[ -n "$keep_work" ] || rm -rf "$work"
