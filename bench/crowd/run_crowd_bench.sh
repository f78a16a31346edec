#!/usr/bin/env bash
# Crowds of keyless callers (bench/crowd/crowd_bench.cpp) with what they need: network namespaces
# for the application of the mini-coordinator points and for two remote origins (veth pairs with
# addresses of their own), and two throwaway local users: one for the local crowds, one for the
# honest sender of the local-senders point. Needs root; everything it makes is removed on the way out. Not run by CI.
#   bench/crowd/run_crowd_bench.sh [--build-dir DIR] [--seconds N] [--points 0,1,2,3,4,5,6,7,8]
# Each point takes about --seconds (default 30) plus a few seconds of setting up; point 8 (the
# plug-in: bench/crowd/plugin_app.sh is its application) four times that, and it needs the targets
# hbq_host, vncext, gltest and opengl32_core built, and Xvfb.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir="$PWD/build/default"
seconds=30
points=0,1,2,3,4,5,6,7,8
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --points) points=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--seconds N] [--points LIST]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "run_crowd_bench: needs root (namespaces, a throwaway user)" >&2; exit 2; }
bench="$build_dir/bin/crowd_bench"
[ -x "$bench" ] || { echo "run_crowd_bench: no $bench (build the crowd_bench target)" >&2; exit 2; }
if [[ ",$points," == *,8,* ]]; then
  for f in "$build_dir/bin/hbq_host" "$build_dir/lib/libhbq_receiver.so" "$build_dir/bin/vncext" \
    "$build_dir/bin/gltest" "$build_dir/lib/libopengl32.so" "$build_dir/lib/libopengl32_core.so"; do
    [ -e "$f" ] || { echo "run_crowd_bench: no $f (point 8 needs hbq_host, vncext, gltest and" \
      "opengl32_core built)" >&2; exit 2; }
  done
  command -v Xvfb >/dev/null || { echo "run_crowd_bench: point 8 needs Xvfb" >&2; exit 2; }
fi

tag="zcr$$"
app="${tag}app" a="${tag}a" b="${tag}b" user="${tag}u" crowd_user="${tag}c"
cleanup() {
  for ns in "$app" "$a" "$b"; do ip netns del "$ns" 2>/dev/null || true; done
  userdel "$user" 2>/dev/null || true
  userdel "$crowd_user" 2>/dev/null || true
}
trap cleanup EXIT
for ns in "$app" "$a" "$b"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
# 10.213.1.0/24 between the application and origin a, 10.213.2.0/24 between it and origin b.
n=1
for ns in "$a" "$b"; do
  ip link add "${tag}x$n" type veth peer name "${tag}y$n"
  ip link set "${tag}x$n" netns "$app"
  ip link set "${tag}y$n" netns "$ns"
  ip -n "$app" addr add "10.213.$n.1/24" dev "${tag}x$n"
  ip -n "$ns" addr add "10.213.$n.2/24" dev "${tag}y$n"
  ip -n "$app" link set "${tag}x$n" up
  ip -n "$ns" link set "${tag}y$n" up
  n=$((n + 1))
done
# The honest sender of the local-senders point is one user, the local crowds another.
for u in "$user" "$crowd_user"; do useradd --system --no-create-home --shell /usr/sbin/nologin "$u"; done
"$bench" --seconds "$seconds" --points "$points" --app-netns "$app" --remote-netns "$a,$b" \
  --app-addresses 10.213.1.1,10.213.2.1 --other-uid "$(id -u "$user")" \
  --crowd-uid "$(id -u "$crowd_user")" \
  --plugin-app "$PWD/bench/crowd/plugin_app.sh" --build-dir "$build_dir"
