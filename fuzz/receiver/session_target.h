// Runs one receiver session on bytes a sender would have written: the fuzz target's body, shared
// by the libFuzzer entry point and the seed replay test.
#pragma once

#include <cstddef>
#include <cstdint>

void run_receiver_session_on(const uint8_t* data, size_t size);
