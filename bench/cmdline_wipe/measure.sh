#!/bin/sh
# How long remoteseat's key argument stays readable in /proc/<pid>/cmdline after its exec, next to
# the floor: a program that links the same libraries and clears the argument from .preinit_array.
# Rounds alternate between the two, so both see the same machine. Prints figures; asserts nothing.
#
#   bench/cmdline_wipe/measure.sh [build dir (build/default)] [rounds (40)]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/default}" && pwd)
rounds=${2:-40}
remoteseat=$build/bin/remoteseat
[ -x "$remoteseat" ] || { echo "no $remoteseat: build the remoteseat target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The floor links what remoteseat links, found where remoteseat finds it.
libs=$(readelf -d "$remoteseat" | sed -n 's/.*Shared library: \[lib\(.*\)\.so.*\]/\1/p' |
       grep -v -e '^c$' -e '^ld-linux' | sed 's/^/-l/' | tr '\n' ' ')
cc -O2 -o "$work/probe" "$here/probe.c"
# shellcheck disable=SC2086
cc -O2 -o "$work/floor" "$here/floor.c" -L"$build/lib" -Wl,--no-as-needed $libs \
   -Wl,-rpath,"$build/lib"
echo "libraries: floor $(ldd "$work/floor" | wc -l), remoteseat $(ldd "$remoteseat" | wc -l)" \
     "(ldd lines, the loader and vdso included)"

i=0
while [ "$i" -lt "$rounds" ]; do
  "$work/probe" "$work/floor" >>"$work/floor.ms"
  "$work/probe" "$remoteseat" >>"$work/remoteseat.ms"
  i=$((i + 1))
done
for name in floor remoteseat; do
  sort -n "$work/$name.ms" | awk -v name="$name" '
    { v[NR] = $1 }
    END { printf "%-10s ms the key stood: min %.1f  median %.1f  p90 %.1f  max %.1f  (%d runs)\n",
                 name, v[1], v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)], v[NR], NR }'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
