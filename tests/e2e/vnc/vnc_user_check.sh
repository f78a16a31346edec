#!/usr/bin/env bash
# remoteseat as a user meets it, in the real VNC chain: Xtigervnc's desktop, TigerVNC's viewer on
# an Xvfb screen, the coordinator, GL programs with the interceptor, and remoteseat painting into
# the viewer's window. The cases share that fixture and run one after another, each with its own
# conference, application and remoteseat:
#
#   help        -h and --help print the usage line, status 0, and join nothing
#   wrong_key   a key that does not match: status 1, no figures
#   bad_setup   a sender whose session set-up fails: status 1, no figures
#   no_decode   stripes that cannot be decoded (the codec settings differ): status 1, no figures
#   moved       the application's window moves: where it was, the viewer shows the desktop again
#   unmapped    the application's window is unmapped: the viewer shows the desktop there; mapped
#               again, its frames come back
#   resized     a program that draws only when exposed, resized while nobody watched: its first
#               frame for a viewer is shown; when remoteseat is stopped (SIGTERM) the viewer
#               shows the desktop again
#
#   vnc_user_check.sh --build-dir DIR [--work DIR] [--case NAME]
#
# Every wait is for an event (a line printed, pixels shown, a process ended), all under one
# deadline. Runs in a network namespace of the caller's (ctest's in_private_net.sh). Exit 0 when
# every case passed.
set -euo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tests/support/procs.sh
source "$here/../../support/procs.sh"  # stop_all, start_x, parse_value_options
build_dir="" work="" only=""
parse_value_options "usage: vnc_user_check.sh --build-dir DIR [--work DIR] [--case NAME]" \
  "build-dir=build_dir work=work case=only" "$@"
[ -n "$build_dir" ] || { echo "vnc_user_check: --build-dir is required" >&2; exit 2; }
build_dir=$(realpath -m "$build_dir")
bin="$build_dir/bin" lib="$build_dir/lib" probe="$build_dir/tests/vnc_probe"
bad_sender="$build_dir/tests/vnc_bad_sender"
for f in "$bin/remoteseat" "$bin/coordinator" "$bin/gltest" "$probe" "$bad_sender" \
         "$lib/libopengl32.so"; do
  [ -e "$f" ] || { echo "vnc_user_check: $f is missing; build first" >&2; exit 1; }
done
for p in Xtigervnc vncviewer Xvfb; do
  command -v "$p" >/dev/null || { echo "vnc_user_check: $p is missing" >&2; exit 1; }
done
keep_work=$work
[ -n "$work" ] || work=$(mktemp -d "${TMPDIR:-/tmp}/vnc_user.XXXXXX")
mkdir -p "$work"
chmod 700 "$work"

# The fixture's processes are stopped last; each case stops its own with stop_all.
pids=() fixture_pids=()
trap 'stop_all; pids=("${fixture_pids[@]}"); stop_all' EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL ($case): $*" >&2
  for log in "$work/$case".*; do
    [ -e "$log" ] && { echo "--- $log" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}

# Wakes when a line matching the pattern is in the file (tail follows it with inotify); the
# follower is ended as soon as the line is there.
wait_line() {  # file pattern seconds
  local status=0 follow
  exec {follow}< <(exec timeout "$3" tail -n +1 -F "$1" 2>/dev/null)
  local follower=$!
  grep -q -m1 -e "$2" <&"$follow" || status=1
  exec {follow}<&-
  kill "$follower" 2>/dev/null || true
  return "$status"
}

# Sets exit_status to a child's status once it has ended (124 when it did not end in time).
wait_exit() {  # pid seconds
  exit_status=0
  timeout "$2" tail --pid="$1" -f /dev/null || { exit_status=124; return; }
  wait "$1" || exit_status=$?
}

# One deadline for the whole check, under the test's time-out: each wait below ends at its
# event and is given what is left of it.
set_deadline 480
left() { echo $((deadline > EPOCHSECONDS ? deadline - EPOCHSECONDS : 1)); }

# ---- The fixture ----------------------------------------------------------------------------
coord_port=$("$probe" free-port 22)
rfb_port=$((coord_port + 21))
export HBQ_COORDINATOR_PORT=$coord_port HBQ_TOP_PORT=$((coord_port + 20))
start_x "$work/desktop.log" Xtigervnc -geometry 800x600 -depth 24 -SecurityTypes None \
  -rfbport "$rfb_port" -localhost -nolisten tcp -AlwaysShared ||
  { echo "vnc_user_check: Xtigervnc did not start" >&2; exit 1; }
desktop=":$x_number"
start_x "$work/viewer_screen.log" Xvfb -screen 0 1024x768x24 -nolisten tcp ||
  { echo "vnc_user_check: Xvfb did not start" >&2; exit 1; }
viewer_screen=":$x_number"
"$probe" wait-port "$rfb_port" "$(left)"
# Lossless, so that what the viewer shows of the desktop can be compared exactly.
vncviewer -display "$viewer_screen" -NoJPEG "localhost::$rfb_port" >"$work/vncviewer.log" 2>&1 &
vncviewer_pid=$!
pids+=("$vncviewer_pid")
viewer_window=$("$probe" wait-window "$viewer_screen" "TigerVNC Viewer" "$(left)")
# The viewer's "Press F8" notice fades out over the top of its window, and while it does the
# viewer redraws its whole window again and again, which would hide what the cases look for: they
# start once the viewer shows the desktop there exactly.
"$probe" check-same "$viewer_screen" "$viewer_window" "$desktop" 0 0 800 120 "$(left)" 0 >/dev/null ||
  { echo "vnc_user_check: the viewer's notice did not go" >&2; exit 1; }
"$bin/coordinator" >"$work/coordinator.log" 2>&1 &
pids+=($!)
"$probe" wait-port "$coord_port" "$(left)"
fixture_pids=("${pids[@]}")
pids=()

preload="$lib/libopengl32.so"
asan_env=()
if grep -q '^ZYK_SANITIZE:STRING=asan' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  preload="$(g++ -print-file-name=libasan.so):$preload"
  asan_env=(ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
fi

# A conference of the case's own: its ID and a fresh key; the case's files of an earlier run in
# the same folder go, so that no wait reads an old line.
new_conference() {
  rm -f "$work/$case".*
  conference="vnc-user-$case-$$"
  key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
}

# gltest with the interceptor on the desktop, in the case's conference: start_app ENV... -- ARGS...
start_app() {
  local env_extra=()
  while [ "$1" != "--" ]; do env_extra+=("$1"); shift; done
  shift
  env DISPLAY="$desktop" LIBGL_ALWAYS_SOFTWARE=1 HBQ_USE_VNC=1 HBQ_DUAL_COORDINATORS=1 \
    HBQ_USE_SUPPLIED_CONFERENCE_ID=1 HBQ_CONFERENCE_ID="$conference" HBQ_CONFERENCE_KEY="$key" \
    "${asan_env[@]}" "${env_extra[@]}" LD_PRELOAD="$preload" "$bin/gltest" "$@" \
    >"$work/$case.app.out" 2>"$work/$case.app.log" &
  app_pid=$!
  pids+=("$app_pid")
}

# remoteseat on the viewer's screen, joining the case's conference through the coordinator on
# this host; the key comes from HBQ_CONFERENCE_KEY: start_remoteseat KEY [ENV...]
start_remoteseat() {
  local with_key=$1
  shift
  env DISPLAY="$viewer_screen" HBQ_VERBOSE=1 HBQ_CONFERENCE_KEY="$with_key" "$@" \
    "$bin/remoteseat" localhost "$conference" >"$work/$case.remoteseat.out" \
    2>"$work/$case.remoteseat.log" &
  remoteseat_pid=$!
  pids+=("$remoteseat_pid")
}

# remoteseat has ended with status 1, said why, and printed no figures.
expect_failure() {  # status reason-pattern
  [ "$1" = 1 ] || fail "remoteseat ended with status $1, not 1"
  grep -q -e "$2" "$work/$case.remoteseat.log" || fail "remoteseat did not say: $2"
  if grep -q 'frames painted' "$work/$case.remoteseat.out"; then
    fail "remoteseat printed figures after a failure"
  fi
}

# ---- The cases ------------------------------------------------------------------------------
case_help() {
  local flag status
  for flag in -h --help; do
    status=0
    timeout "$(left)" "$bin/remoteseat" "$flag" >"$work/$case.remoteseat.out" 2>"$work/$case.remoteseat.log" ||
      status=$?
    [ "$status" = 0 ] || fail "remoteseat $flag ended with status $status"
    grep -qx 'remoteseat <host> <conferenceID> <conferenceKey> <nickname>' \
      "$work/$case.remoteseat.out" || fail "remoteseat $flag printed no usage line"
  done
}

case_wrong_key() {
  new_conference
  start_app -- --windows 1 --forever --delay-ms 30
  start_remoteseat "not-$key"
  wait_exit "$remoteseat_pid" "$(left)"
  grep -q '^HBQ: keys do not match$' "$work/$case.remoteseat.log" || fail "no key mismatch seen"
  expect_failure "$exit_status" '^remoteseat: no session: the keys did not match'
  # Left to the defaults, the nickname is told; the key never is.
  grep -q "^remoteseat: coordinator localhost, conference $conference, nickname localhost, key from HBQ_CONFERENCE_KEY$" \
    "$work/$case.remoteseat.log" || fail "remoteseat did not tell what it joins"
  if grep -qF "$key" "$work/$case.remoteseat.log"; then fail "the key is in remoteseat's output"; fi
  stop_all
}

case_bad_setup() {
  new_conference
  env HBQ_CONFERENCE_KEY="$key" "$bad_sender" "$conference" >"$work/$case.sender.out" \
    2>"$work/$case.sender.log" &
  pids+=($!)
  start_remoteseat "$key"
  wait_exit "$remoteseat_pid" "$(left)"
  grep -q '^bad_sender: bad header sent$' "$work/$case.sender.out" || fail "the sender was not paired"
  expect_failure "$exit_status" '^remoteseat: the receiver session could not be set up$'
  stop_all
}

case_no_decode() {
  new_conference
  start_app -- --windows 1 --forever --delay-ms 30
  start_remoteseat "$key" HBQ_USE_RLE=1
  wait_line "$work/$case.remoteseat.log" 'fail to decode' "$(left)" || fail "no decode failure seen"
  kill "$app_pid"  # the sender going away ends the session
  wait_exit "$remoteseat_pid" "$(left)"
  expect_failure "$exit_status" '^remoteseat: nothing could be decoded'
  stop_all
}

# gltest drawing for ever in the case's conference, watched: remoteseat paints its frames at the
# window's first place.
watch_app() {
  new_conference
  start_app -- --windows 1 --forever --delay-ms 30
  start_remoteseat "$key"
  wait_line "$work/$case.remoteseat.log" '^vncroot = ' "$(left)" || fail "remoteseat found no viewer window"
  "$probe" check-gltest "$viewer_screen" "$viewer_window" 20 20 320 242 "$(left)" 3 >/dev/null ||
    fail "no frames at the window's first place"
}

case_moved() {
  watch_app
  # The desktop shows the window black from now on (its real swaps are off while watched).
  "$probe" window "$desktop" "gltest 0" blacken
  "$probe" window "$desktop" "gltest 0" move 300 200
  "$probe" check-gltest "$viewer_screen" "$viewer_window" 300 200 320 242 "$(left)" 3 >/dev/null ||
    fail "the frames did not follow the window"
  # Where the window was, the viewer shows the desktop. (This VNC server sends the places a
  # window leaves, so here the viewer repaints them by itself too, unless a frame for the old
  # place comes later: x11_backend_test shows remoteseat's own repaint.)
  "$probe" check-same "$viewer_screen" "$viewer_window" "$desktop" 20 100 280 100 "$(left)" \
    >"$work/$case.probe.out" || fail "the viewer still shows a frame where the window was"
  kill "$app_pid"
  wait_exit "$remoteseat_pid" "$(left)"
  [ "$exit_status" = 0 ] || fail "remoteseat ended with status $exit_status after the session"
  grep -q 'frames painted' "$work/$case.remoteseat.out" || fail "no figures after the session"
  "$probe" check-same "$viewer_screen" "$viewer_window" "$desktop" 300 200 320 242 "$(left)" \
    >>"$work/$case.probe.out" || fail "the viewer still shows frames of the ended application"
  stop_all
}

case_unmapped() {
  watch_app
  "$probe" window "$desktop" "gltest 0" unmap
  # The program goes on drawing, unseen: remoteseat has the viewer repaint the window's place
  # once the sender says the window shows nothing. (This VNC server sends the place the window
  # left too, so the viewer may repaint it by itself as well, unless a frame comes after that:
  # x11_backend_test and GlCapture show remoteseat's repaint and the sender's word.)
  "$probe" check-same "$viewer_screen" "$viewer_window" "$desktop" 20 20 320 242 "$(left)" \
    >"$work/$case.probe.out" || fail "the viewer still shows a frame of the unmapped window"
  "$probe" window "$desktop" "gltest 0" map
  "$probe" check-gltest "$viewer_screen" "$viewer_window" 20 20 320 242 "$(left)" 3 >/dev/null ||
    fail "no frames once the window was mapped again"
  kill "$app_pid"
  wait_exit "$remoteseat_pid" "$(left)"
  [ "$exit_status" = 0 ] || fail "remoteseat ended with status $exit_status after the session"
  stop_all
}

case_resized() {
  new_conference
  start_app HBQ_VERBOSE=1 -- --windows 1 --on-expose
  wait_line "$work/$case.app.out" '^frame 1 drawn 320x242$' "$(left)" || fail "no first frame"
  # Nobody watches: the frame drawn at the new size goes to the desktop by the real swap.
  "$probe" window "$desktop" "gltest 0" resize 400 300
  wait_line "$work/$case.app.out" '^frame 2 drawn 400x300$' "$(left)" || fail "no frame at the new size"
  start_remoteseat "$key"
  # The sender has the viewer waiting for admission: the next swap is the viewer's first frame.
  wait_line "$work/$case.app.log" '^sender fd ' "$(left)" || fail "remoteseat was not paired"
  # One Expose. The VNC server sends the exposed place too, and the viewer may paint it after
  # remoteseat's frame: the program waits until the viewer has painted it (the window cleared to
  # black shows where that happened), and the viewer then pauses, so that what its window shows
  # is what remoteseat drew.
  kill -STOP "$app_pid"
  "$probe" window "$desktop" "gltest 0" blacken
  "$probe" check-same "$viewer_screen" "$viewer_window" "$desktop" 20 100 400 220 "$(left)" \
    >"$work/$case.probe.out" || { kill -CONT "$app_pid"; fail "the viewer did not show the expose"; }
  kill -STOP "$vncviewer_pid"
  kill -CONT "$app_pid"
  wait_line "$work/$case.app.out" '^frame 3 drawn 400x300$' "$(left)" ||
    { kill -CONT "$vncviewer_pid"; fail "the expose drew nothing"; }
  "$probe" check-gltest "$viewer_screen" "$viewer_window" 20 20 400 300 "$(left)" 0 3 \
    >>"$work/$case.probe.out" ||
    { kill -CONT "$vncviewer_pid"; fail "the viewer did not get the frame drawn for it"; }
  kill -CONT "$vncviewer_pid"
  # Stopped by the user, remoteseat has the viewer repaint what it drew: the viewer then shows
  # the desktop again. (The viewer repaints its window after its pause too, so this part would
  # pass without remoteseat's repaint: x11_backend_test shows that one.)
  kill -TERM "$remoteseat_pid"
  wait_exit "$remoteseat_pid" "$(left)"
  [ "$exit_status" = 0 ] || fail "remoteseat ended with status $exit_status when stopped"
  grep -q '^remoteseat: stopped by SIGTERM$' "$work/$case.remoteseat.log" || fail "no stop line"
  grep -q 'frames painted 1,' "$work/$case.remoteseat.out" || fail "no figures when stopped"
  "$probe" check-same "$viewer_screen" "$viewer_window" "$desktop" 20 100 400 220 "$(left)" \
    >>"$work/$case.probe.out" || fail "the viewer still shows remoteseat's frame"
  stop_all
}

for case in help wrong_key bad_setup no_decode moved unmapped resized; do
  [ -z "$only" ] || [ "$only" = "$case" ] || continue
  "case_$case"
  echo "PASS $case"
done
[ -n "$keep_work" ] || rm -rf "$work"
