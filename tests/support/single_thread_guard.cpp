// Linked into the test programs that cmake/Zyk.cmake lists as single-threaded, which the race
// detector's pass does not build: a thread started in one of them fails it, so the list cannot
// come to hide a threaded program from that pass. Visible (the build hides symbols by default)
// and exported from the program, so that it also takes the starts in our libraries and the C++
// runtime.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t*,
                                                                    const pthread_attr_t*,
                                                                    void* (*)(void*), void*) {
  std::fputs("this program is listed in ZYK_SINGLE_THREADED_TESTS (cmake/Zyk.cmake), which keeps "
             "it out of the race detector's pass, but it started a thread: if the code it tests "
             "now starts threads by design, take the program off the list; if not, the change "
             "that made it start one is the fault\n",
             stderr);
  std::abort();
}
