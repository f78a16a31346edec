// The one form of the benchmarks' printed figures, so that a figure reads (and greps) alike in
// every benchmark and every run:
//   [ FIGURES  ] <name>: <value> <unit>
//   [ FIGURES  ] <name>: <value> <unit>; <anchor>: <value> <unit>; <ratio>x <anchor>
// An anchor is measured in the same run as the figure it stands beside. Tables a benchmark prints
// (one row per case) keep their columns; their heading goes through heading().
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace bench_report {

// Marks every line of figures (the GoogleTest-based benchmarks print among the tests' lines).
inline constexpr const char* kPrefix = "[ FIGURES  ] ";

// A line of figures of the benchmark's own wording (what runs, on what, a target met or not).
inline void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void line(const char* format, ...) {
  std::fputs(kPrefix, stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
}

// What the figures after it measure; printed before them, a blank line ahead.
inline void heading(const std::string& text) { std::printf("\n%s%s\n", kPrefix, text.c_str()); }

// name: value unit, with `decimals` places.
inline void figure(const std::string& name, double value, const std::string& unit,
                   int decimals = 1) {
  line("%s: %.*f %s", name.c_str(), decimals, value, unit.c_str());
}

// The figure beside its anchor (same unit) and their ratio, figure over anchor.
inline void versus(const std::string& name, double value, const std::string& anchor,
                   double anchor_value, const std::string& unit, int decimals = 1) {
  line("%s: %.*f %s; %s: %.*f %s; %.2fx %s", name.c_str(), decimals, value, unit.c_str(),
       anchor.c_str(), decimals, anchor_value, unit.c_str(),
       anchor_value > 0 ? value / anchor_value : 0.0, anchor.c_str());
}

}  // namespace bench_report
