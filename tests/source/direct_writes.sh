#!/bin/bash
# Library code writes diagnostics through zyk::log (common/log.h) only: this lists every direct
# write to the standard error stream outside the sink itself, the tests, the benchmarks, the fuzz
# harnesses and the developer tools, and fails when there is one. The codec libraries (tiles/,
# patch/) load nothing of ours, so they have no sink to write to and are not searched.
set -u
root=${1:?usage: direct_writes.sh SOURCE_ROOT}
cd "$root" || exit 2
pattern='std::cerr|std::clog|\b(v?fprintf|fputs|fputc|fwrite|putc)\s*\([^;]*\bstderr\b|\bperror\s*\(|\bv?dprintf\s*\(\s*(2|STDERR_FILENO)\b|\bwrite\s*\(\s*(2|STDERR_FILENO)\s*,'
found=$(grep -rnPH --include='*.cpp' --include='*.cc' --include='*.h' "$pattern" \
          common platform protocol coordinator jrt receiver overload remoteseat |
        grep -vE '^[^:]*/(tests|bench)/|^common/diagnostics\.cpp:')
if [ -n "$found" ]; then
  echo "direct writes to the standard error stream; write through zyk::log instead:"
  echo "$found"
  exit 1
fi
