#!/usr/bin/env bash
# The application of the crowd bench's plug-in point (crowd_bench starts it in the application's
# network namespace): tools/gltest, unchanged, with the interceptor preloaded on a private Xvfb,
# and the test extension tools/vncext handing its window and single-sign-on text on in the windows
# file hbq_host reads. gltest draws at a steady pace (its default 20 ms between frames, about 45
# a second here), so that what reaches the plug-in tells the crowd's effect, not the machine's.
# The conference is conf123 with the key key1, as the bench's crowds and honest viewers know them.
# Once the text is handed on it prints one line on standard output,
#   ready <mini coordinator port> <application pid> <windows file>
# and runs until SIGTERM (or the application's end), then stops what it started and removes its
# folder. The application's error output is this script's; the rest goes to files in the folder.
#   plugin_app.sh <build dir>
set -euo pipefail
build_dir=$1
bin="$build_dir/bin"
lib="$build_dir/lib"
work=$(mktemp -d "${TMPDIR:-/tmp}/crowd_plugin.XXXXXX")  # mode 0700: the extension's socket folder
# shellcheck source=tests/support/procs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/procs.sh"  # stop_all, start_x
pids=()
finish() {
  trap '' TERM INT  # a signal now must not cut the stopping short
  stop_all
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 0' TERM INT
fail() {
  echo "plugin_app: $*" >&2
  exit 1
}
set_deadline 60

start_x "$work/xvfb.log" Xvfb -screen 0 640x480x24 -nolisten tcp || fail "Xvfb did not start"
export DISPLAY=":$x_number"
socket="$work/VNC_Quorvex_Ext_Session-$x_number"
"$bin/vncext" --socket "$socket" --windows-file "$work/windows.txt" >"$work/vncext.log" 2>&1 &
pids+=($!)
wait_until test -S "$socket" || fail "the extension did not listen"

XDG_RUNTIME_DIR="$work" LD_PRELOAD="$lib/libopengl32.so" HBQ_USE_SUPPLIED_CONFERENCE_ID=1 \
  HBQ_CONFERENCE_ID=conf123 HBQ_CONFERENCE_KEY=key1 "$bin/gltest" --forever >"$work/gltest.out" &
app_pid=$!
pids+=("$app_pid")

# The port is the text's "%<port>" tail.
mini_port() {
  sed -n 's/^0x[0-9a-f]* SingleSignOn[^%]*%\([0-9]*\)$/\1/p' "$work/windows.txt" 2>/dev/null | head -n 1
}
has_port() { [ -n "$(mini_port)" ]; }
wait_until has_port || fail "the application's window was not handed on"
echo "ready $(mini_port) $app_pid $work/windows.txt"
wait "$app_pid"
