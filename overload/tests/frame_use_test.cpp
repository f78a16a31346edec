// What a capture does with a frame at each stage of the sender's receivers: a frame is read back
// only for an admitted receiver (or host redraw), finished without being shown while one is set
// up, and left to the real swap when nobody watches.
#include <gtest/gtest.h>

#include "overload/core/capture.h"

namespace {

struct use_case {
  receiver_stage stage;
  bool host_show;
  frame_use use;
};

TEST(FrameUse, FollowsTheFurthestReceiverStage) {
  const use_case cases[] = {
      {receiver_stage::none, false, frame_use::real_swap},
      {receiver_stage::setting_up, false, frame_use::finish},
      {receiver_stage::admitted, false, frame_use::capture},
      {receiver_stage::none, true, frame_use::capture},
      {receiver_stage::setting_up, true, frame_use::capture},
      {receiver_stage::admitted, true, frame_use::capture},
  };
  for (const use_case& c : cases) {
    EXPECT_EQ(frame_use_for(c.stage, c.host_show), c.use)
        << "stage " << int(c.stage) << ", host redraw " << c.host_show;
  }
}

}  // namespace
