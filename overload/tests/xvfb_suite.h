// A test suite whose tests share one Xvfb, started for the suite and stopped after it. Base is the
// GoogleTest fixture (::testing::Test, ::testing::TestWithParam<...>). The test's main thread only.
#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/gl/gl_e2e_support.h"

namespace gl_e2e {

template <class Base>
class xvfb_suite : public Base {
 protected:
  static void SetUpTestSuite() { s_x = new xvfb; }
  static void TearDownTestSuite() {
    delete s_x;
    s_x = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_x && s_x->ok()) << "Xvfb did not start"; }
  static inline xvfb* s_x = nullptr;
};

}  // namespace gl_e2e
