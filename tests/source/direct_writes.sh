#!/bin/bash
# Library code writes diagnostics through zyk::log (common/log.h) only: this lists every direct
# write to the standard error stream outside the sink itself, the tests, the benchmarks, the fuzz
# harnesses and the developer tools, and fails when there is one. The codec libraries (tiles/,
# patch/) load nothing of ours, so they have no sink to write to and are not searched; nor is the
# interceptor's front (overload/front/), which speaks when the libraries with the sink cannot load.
set -u
root=${1:?usage: direct_writes.sh SOURCE_ROOT}
cd "$root" || exit 2
# Any mention of the stream outside a comment: a call split over lines, or with a ';' in its text,
# is still found by its `stderr`.
pattern='\bstderr\b|\bSTDERR_FILENO\b|std::c(err|log)\b|\bperror\s*\(|\b(write|dprintf)\s*\(\s*2\s*,'
found=$(grep -rnPH --include='*.cpp' --include='*.cc' --include='*.c' --include='*.h' "$pattern" \
          common platform protocol coordinator jrt receiver overload remoteseat |
        grep -vE '^[^:]*/(tests|bench)/|^common/diagnostics\.cpp:|^overload/front/' |
        perl -ne 'my ($file, $line, $text) = split /:/, $_, 3; $text =~ s{//.*}{};
                  print if $text =~ /'"$pattern"'/')
if [ -n "$found" ]; then
  echo "direct writes to the standard error stream; write through zyk::log instead:"
  echo "$found"
  exit 1
fi
