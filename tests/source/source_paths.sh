#!/bin/bash
# The built libraries and programs name source files from the project root in their messages
# ("receiver/engine/window.cpp", not the build machine's "/home/.../receiver/engine/window.cpp"):
# this lists every read-only string of them that holds the source root, and fails when there is
# one. Debug information keeps the absolute paths, for debuggers; it is not searched.
set -u
root=${1:?usage: source_paths.sh SOURCE_ROOT BUILD_DIR}
build=${2:?usage: source_paths.sh SOURCE_ROOT BUILD_DIR}
build=$(cd "$build" && pwd) || exit 2
found=""
checked=0
for file in "$build"/lib/*.so "$build"/bin/*; do
  [ -f "$file" ] && head -c 4 "$file" | grep -q 'ELF' || continue
  checked=$((checked + 1))
  # Paths into the build tree are programs' own, e.g. a benchmark's path of the program it runs.
  hits=$(readelf -p .rodata "$file" 2>/dev/null | grep -F "$root/" | grep -vF "$build/")
  [ -z "$hits" ] || found+="$file:"$'\n'"$hits"$'\n'
done
if [ "$checked" -eq 0 ]; then
  echo "no libraries or programs in $build"
  exit 1
fi
if [ -n "$found" ]; then
  echo "messages naming the source root $root/:"
  echo "$found"
  exit 1
fi
