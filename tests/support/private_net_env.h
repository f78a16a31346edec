// A GoogleTest program whose tests run in a network namespace of their own: including this header
// registers the environment that enters it before the first test, while the program has no other
// thread yet.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/private_net.h"

namespace private_net {

class Environment : public testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(enter(&why))
        << "these tests need a network namespace of their own (root, or user namespaces): " << why;
  }
};

inline const testing::Environment* const registered =
    testing::AddGlobalTestEnvironment(new Environment);

}  // namespace private_net
