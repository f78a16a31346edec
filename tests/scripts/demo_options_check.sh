#!/usr/bin/env bash
# The demo's options are checked before it installs, builds or starts anything: a value it
# cannot use is named in one line with what the option takes, and the demo ends with status 2.
#
#   demo_options_check.sh DEMO
set -euo pipefail
demo=${1:?usage: demo_options_check.sh DEMO}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A build folder of nothing: a demo that went past its options would stop there, not build.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# arguments | the one line it must print (status 2)
while IFS='|' read -r args message; do
  status=0
  # shellcheck disable=SC2086 # the arguments are split on purpose
  timeout 20 bash "$demo" --no-build --build-dir "$work/build" $args >"$work/out" 2>&1 ||
    status=$?
  [ "$status" = 2 ] || fail "demo $args: status $status, not 2: $(cat "$work/out")"
  [ "$(cat "$work/out")" = "$message" ] || fail "demo $args: not \"$message\" but: $(cat "$work/out")"
done <<'CASES'
--seconds abc|demo: --seconds takes a number of seconds above 0, not "abc"
--seconds -3|demo: --seconds takes a number of seconds above 0, not "-3"
--seconds 0|demo: --seconds takes a number of seconds above 0, not "0"
--vnc --seconds abc|demo: --seconds takes a number of seconds above 0, not "abc"
--seconds -3 --vnc|demo: --seconds takes a number of seconds above 0, not "-3"
--viewer vlc|demo: --viewer takes host or hbq_viewer, not "vlc"
--seconds|demo: --seconds takes a value
CASES
[ -z "$(ls -A "$work/build" 2>/dev/null)" ] || fail "the demo made something in its build folder"
[ "$failures" = 0 ] || exit 1
echo PASS
