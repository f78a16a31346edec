// The preloaded front against a system GL library that lacks one of the names it binds: the
// interceptor stays out of the way, without a word, and the application's calls reach what the
// system has.
#include <dlfcn.h>
#include <gtest/gtest.h>

// The front's entry points, declared without the X headers (whose macros gtest cannot take).
extern "C" {
void glXSwapBuffers(void* dpy, unsigned long drawable);
void glFinish();
int glXMakeCurrent(void* dpy, unsigned long drawable, void* ctx);
unsigned long glXCreateWindow(void* dpy, void* config, unsigned long window, const int* attribs);
}

namespace {

TEST(MissingGlSymbol, ApplicationRunsUninterceptedAndNothingIsPrinted) {
  // The fake is this process's libGL.so.1 before any GL call starts the interceptor.
  void* fake = dlopen(ZYK_FAKE_GL_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(fake, nullptr) << dlerror();
  auto* calls = static_cast<int*>(dlsym(fake, "fake_gl_calls"));
  ASSERT_NE(calls, nullptr);

  testing::internal::CaptureStderr();
  glXSwapBuffers(nullptr, 0);  // the front's: start-up binds, finds no glXCreateWindow
  glFinish();
  EXPECT_EQ(glXMakeCurrent(nullptr, 0, nullptr), 1);
  EXPECT_EQ(glXCreateWindow(nullptr, nullptr, 0, nullptr), 0ul)
      << "what the system lacks answers as a failed call";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*calls, 3) << "swap, finish and make-current reached the system's functions";
}

}  // namespace
