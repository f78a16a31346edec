# shellcheck shell=bash disable=SC2034 # the variables set here are the caller's
# Shell pieces shared by the demo, the end-to-end scripts and the benchmarks; sourced (bash).
# Processes a script starts go into its array `pids`, in the order started; stop_all ends them.

# Stops every pid in `pids`, newest first (the viewer before the application before the X
# server), each given 5 s to leave before it is killed outright, and reaps those that are this
# shell's children (so their CPU time counts to the test's); empties `pids`.
stop_all() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    timeout 5 tail --pid="$p" -f /dev/null 2>/dev/null || kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}

# Starts an X server on a free display (the command gets -noreset -displayfd), bounded at 60 s a try:
#   start_x LOG COMMAND [ARG...]
# Sets x_number (the display number) and x_pid, and adds the pid to `pids`; returns 1 when no
# server came up. Another X server starting at the same moment can take the display this one
# picked, which then exits: it is tried again, three times in all.
start_x() {
  local log=$1 fd pid number try
  shift
  x_number="" x_pid=""
  for try in 1 2 3; do
    exec {fd}<> <(:)
    # -noreset: a server that resets when its last client leaves can miss one that connects
    # meanwhile (a program started right after another one ended).
    "$@" -noreset -displayfd "$fd" >>"$log" 2>&1 &
    pid=$!
    number=""
    for _ in $(seq 300); do
      if read -r -t 0.2 -u "$fd" number; then break; fi
      kill -0 "$pid" 2>/dev/null || break
    done
    exec {fd}>&-
    if [ -n "$number" ]; then
      pids+=("$pid")
      x_number=$number x_pid=$pid
      return 0
    fi
    kill -9 "$pid" 2>/dev/null || true
    echo "start_x: try $try: $1 did not start" >>"$log"
  done
  return 1
}

# Reads "--NAME VALUE" pairs into variables: parse_value_options USAGE "NAME=VAR ..." ARGS...
# Anything else prints USAGE and exits 2.
parse_value_options() {
  local usage=$1 spec=$2 pair found
  shift 2
  while [ $# -gt 0 ]; do
    found=""
    for pair in $spec; do
      if [ "$1" = "--${pair%%=*}" ] && [ $# -ge 2 ]; then
        printf -v "${pair#*=}" '%s' "$2"
        found=1
        break
      fi
    done
    [ -n "$found" ] || { echo "$usage" >&2; exit 2; }
    shift 2
  done
}

# Waiting for events in the end-to-end checks. A check sets one overall deadline for itself,
#   set_deadline SECONDS
# (an absolute time, so that a command it starts beside the chain can keep it: export deadline),
# and then waits for each event it needs with
#   wait_until COMMAND [ARG...]
# which runs COMMAND every tenth of a second until it succeeds, and returns 1 once the deadline
# has passed.
set_deadline() { deadline=$((EPOCHSECONDS + $1)); }
wait_until() {
  until "$@"; do
    [ "$EPOCHSECONDS" -lt "${deadline:?set_deadline first}" ] || return 1
    sleep 0.1
  done
}
# True when FILE has a line matching PATTERN (grep's basic expression): has_line FILE PATTERN
has_line() { grep -q -- "$2" "$1" 2>/dev/null; }
# The number after NAME in FILE's last line matching PATTERN (empty when none): last_figure FILE
# PATTERN NAME, e.g. last_figure viewer.log '^hbq_viewer: frames painted' 'frames painted'
last_figure() { grep -- "$2" "$1" 2>/dev/null | tail -n 1 | sed -n "s/.*$3 \([0-9]*\).*/\1/p"; }
# True when that number is at least MIN: figure_at_least FILE PATTERN NAME MIN
figure_at_least() {
  local value
  value=$(last_figure "$1" "$2" "$3")
  [ "${value:-0}" -ge "$4" ]
}
# Ends a child of this shell the way its watching time ending does (SIGTERM), waits for it to
# leave and returns its exit status: stop_and_wait PID
stop_and_wait() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1"
}
# The end-to-end checks' run of the demo chain (built already) with a command beside it:
#   run_demo_beside OUT_DIR BESIDE [DEMO_ARG...]
# The viewer tells its frames painted once a second (HBQ_VERBOSE) and paints until BESIDE ends
# the chain (its --seconds is only a backstop past the check's deadline). Its last frame goes to
# OUT_DIR/last_frame, the demo's output to OUT_DIR/demo.out and then to standard output. Sets
# work to the demo's log folder; when the chain failed (beside.log shown) or named no folder, it
# ends the check through the caller's fail. Reads repo and build_dir.
# shellcheck disable=SC2154 # repo and build_dir are the caller's
run_demo_beside() {
  local out=$1 beside=$2 status log
  shift 2
  set +e
  HBQ_VERBOSE=1 bash "$repo/scripts/demo" --no-build --build-dir "$build_dir" --viewer hbq_viewer \
    --seconds 900 "$@" --out "$out/last_frame" --beside "$beside" >"$out/demo.out" 2>&1
  status=$?
  set -e
  cat "$out/demo.out"
  work=$(sed -n 's/^demo: last frame in .*; logs in //p' "$out/demo.out")
  if [ "$status" -ne 0 ]; then
    log=$(sed -n 's/.*see \(.*beside.log\)).*/\1/p' "$out/demo.out")
    [ -n "$log" ] && cat "$log" >&2
    fail "the demo chain ended with status $status"
  fi
  [ -d "$work" ] || fail "the demo named no log folder"
}
