// Interval timer and pacing wait on the monotonic clock.
#include "common/zyk_common.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// The last stretch of a pacing wait is spun, not slept: a sleep is only as accurate as the
// scheduler's tick.
constexpr int kSpinMillis = 17;

// Every reading comes from here, in ticks of zyk::platform::kTicksPerSecond, the frequency each
// Timer_hires is built with.
int64_t now() { return zyk::platform::monotonic_ticks(); }

}  // namespace

Timer_hires::Timer_hires()
    : m_frequency(zyk::platform::kTicksPerSecond),
      m_counts_per_milli(m_frequency / 1000),
      m_counts_per_micro(m_frequency / 1000000) {}

Timer_hires::~Timer_hires() {}

// Copies all five fields, so the copy keeps the source's start, stop and divisors.
Timer_hires& Timer_hires::operator=(const Timer_hires& other) {
  m_start = other.m_start;
  m_stop = other.m_stop;
  m_frequency = other.m_frequency;
  m_counts_per_milli = other.m_counts_per_milli;
  m_counts_per_micro = other.m_counts_per_micro;
  return *this;
}

void Timer_hires::start() { m_start = now(); }
void Timer_hires::stop() { m_stop = now(); }
void Timer_hires::get_time(int64_t* t) { *t = now(); }
int64_t Timer_hires::get_frequency() { return m_frequency; }
int64_t Timer_hires::get_delta_count() { return m_stop - m_start; }
int64_t Timer_hires::get_delta_milli() { return elapsed_millisecs(m_start, m_stop); }
int64_t Timer_hires::get_delta_micro() { return elapsed_microsecs(m_start, m_stop); }

// A non-positive interval counts one second more: callers rely on a zero interval never
// reading as zero.
int64_t Timer_hires::elapsed_millisecs(int64_t t0, int64_t t1) {
  int64_t d = t1 - t0;
  // Worked case: t0 = 10 and t1 = 9 give d = -1 + f; with f = 1e9 that is 999999999 / 1000000 =
  // 999 ms.
  if (d <= 0) d += m_frequency;
  return d / m_counts_per_milli;
}

int64_t Timer_hires::elapsed_microsecs(int64_t t0, int64_t t1) {
  int64_t d = t1 - t0;
  if (d <= 0) d += m_frequency;
  return d / m_counts_per_micro;
}

// Multiplies before dividing so a few milliseconds don't round to zero: 1e9 * 3 / 1000 = 3000000
// ticks.
int64_t Timer_hires::get_counts_per_milli(int64_t ms) { return m_frequency * ms / 1000; }

int Timer_hires::return_after_interval_micro(int us) {
  int64_t result = us;
  do {
    stop();
    int64_t d = get_delta_micro();
    // A stop on the very tick of start reads as one second, so the loop can end at once with a
    // large negative result.
    if (d < 0) break;
    result = us - d;
  } while (result > 0);
  // Restarting here makes the next call measure from this return.
  start();
  return static_cast<int>(result);
}

Sleep_spin::Sleep_spin() = default;
Sleep_spin::~Sleep_spin() {}

Sleep_spin& Sleep_spin::operator=(const Sleep_spin& other) {
  Timer_hires::operator=(other);
  return *this;
}

int Sleep_spin::wait(int ms) {
  int previous = zyk::platform::current_thread_priority();
  if (!zyk::platform::raise_current_thread_priority()) {
    zyk_log("problem with SetThreadPriority(THREAD_PRIORITY_ABOVE_NORMAL)\n");
  }
  stop();
  // Measured from the previous wait's start(): with ms = 100 and 30 ms already used, slack is 70,
  // of which 53 ms are slept and the rest spun.
  int slack = static_cast<int>(ms - get_delta_milli());
  int64_t remaining = slack;
  while (remaining > 0) {
    if (remaining - kSpinMillis > 0) zyk::platform::sleep_ms(static_cast<long>(remaining - kSpinMillis));
    stop();
    remaining = ms - get_delta_milli();
  }
  // Restarts before the priority is restored, so the next interval begins at this return.
  start();
  if (!zyk::platform::set_current_thread_priority(previous)) {
    zyk_log("problem with restore SetThreadPriority\n");
  }
  return slack;
}

int Sleep_spin::spin_micro(int us) {
  // Shares the start field with wait(), so a following wait measures from this spin's start.
  start();
  int64_t r;
  do {
    stop();
    r = us - get_delta_micro();
  } while (r > 0);
  return static_cast<int>(r);
}
