// Waiting, in tests and their tools, for a condition that nothing signals: another thread's
// counter, a child process, a file, a peer's socket. Where the code under test offers a
// condition variable or a future, wait on that instead.
#pragma once

#include <chrono>
#include <thread>

namespace zyk::test {

// Often enough that a wait ends soon after its condition holds, rarely enough that the polling
// costs the code under test nothing worth measuring.
inline constexpr std::chrono::milliseconds kPollInterval{2};

// Checks cond, and again every `interval`, until it holds or timeout_ms has passed; returns
// whether it held. cond is checked at least once (a timeout of 0 checks what is there now) and
// once more after the last pause. The timeout is for a hang, never a timing figure: give one
// that a loaded two-core machine meets with room to spare.
template <class Cond>
bool eventually(Cond&& cond, int timeout_ms, std::chrono::microseconds interval = kPollInterval) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace zyk::test
