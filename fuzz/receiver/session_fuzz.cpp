// libFuzzer entry: the bytes are everything a sender writes on a receiver session's connection.
#include "fuzz/receiver/session_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  receiver_keep_painter();
  run_receiver_session_on(data, size, /*drain*/ true);
  return 0;
}
