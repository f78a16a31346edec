// Transport settings: one block per deliverable (the sender inside the interceptor, the receiver
// engine inside a viewer), filled from the environment by jrt_read_config.
//
// Field names are the setting names. Booleans are 32-bit words holding 0 or 1; text fields hold
// at most 79 characters and their NUL.
//
// Threads: the block is published whole and never changed once published. A reading (viewer
// processes read again for every session, while other sessions' threads read) or single sign-on's
// settled ID and key publish a new block; a reader takes the block of the moment with
// jrt_config_now() and keeps it as long as it uses it, so it never sees a field cleared or half
// written, and one reader's fields all come from one reading.
#pragma once

#include <cstdint>
#include <memory>

inline constexpr int JRT_MAX_RECEIVERS = 8;     // HBQ_RECEIVER_0 .. HBQ_RECEIVER_7
inline constexpr int JRT_CONFIG_TEXT_SIZE = 80;  // the settings getters' string buffer

struct jrt_config_block {
  int32_t DBG_FUNCTION;
  int32_t DBG_FUNCTION_DATA;
  int32_t DBG_CONTROL;
  int32_t DBG_ENV;
  int32_t DBG_ERR;
  int32_t DBG_SETUP;
  int32_t DBG_INFO;
  int32_t DBG_NET;
  int32_t DBG_XFER;
  int32_t HBQ_USE_VNC;
  const char* receivers[JRT_MAX_RECEIVERS];  // the HBQ_RECEIVER_n values found, in order found
  char DISPLAY[JRT_CONFIG_TEXT_SIZE];
  char HBQ_CONFERENCE_ID[JRT_CONFIG_TEXT_SIZE];
  char HBQ_CONFERENCE_KEY[JRT_CONFIG_TEXT_SIZE];  // never printed
  // 1 when HBQ_CONFERENCE_KEY is set but cannot be used as given (too long): the key field is
  // then empty, and every road the key guards stays closed (no viewer is served, no single
  // sign-on); never the empty key in its place.
  int32_t key_unusable;
  int32_t IB_MAX_WRITE;
  int32_t USE_IB;
  int32_t num_receivers;
  int32_t HBQ_DISABLE_SKIP;
  int32_t HBQ_DISABLE_BLOCK;
  int32_t HBQ_VERBOSE;
  int32_t HBQ_BLOCK_VERBOSE;
  int32_t HBQ_SKIP_VERBOSE;
  int32_t HBQ_LISTEN_ANY;
  char HBQ_LISTEN[JRT_CONFIG_TEXT_SIZE];
  char HBQ_VIEWER_TITLE[JRT_CONFIG_TEXT_SIZE];
  int32_t HBQ_VIEWER_WINDOWID;
  int32_t HBQ_DECOMPRESS_IN_RECEIVE_THREAD;
  int32_t HBQ_USE_RLE;
  double HBQ_SKIP_FRACTION;
  double HBQ_SKIP_INTERCEPT;
  int32_t HBQ_SKIP_THRESHOLD;   // read as a double, truncated toward zero
  int32_t HBQ_BLOCK_THRESHOLD;  // read as a double, truncated toward zero
  int32_t HBQ_DUAL_COORDINATORS;
};

// The process-wide block of this deliverable now (each deliverable links its own; hidden): the
// one last published, all zero before the first reading.
std::shared_ptr<const jrt_config_block> jrt_config_now();
// Publishes block as the process's block (single sign-on's settled conference ID and key).
void jrt_config_publish(const jrt_config_block& block);

// The transport's per-thread slot, allocated by the first jrt_init with no cleanup. In the sender
// each thread's value is its sender_thread_state; the receiver does not use it.
uint32_t jrt_slot_index();        // 0 before jrt_init (0 means no slot)
void* jrt_slot_get();             // this thread's value; nullptr until set, or before jrt_init
void jrt_slot_set(void* value);   // requires jrt_init first

// First call in a process: allocates the transport slot's index and reads the settings; every
// later call returns at once. Safe to call from several threads at once.
void jrt_init();

// Stores each setting's default (an existing value wins), reads a block from the environment
// and publishes it. A malformed, out-of-range (IB_MAX_WRITE must be positive) or too long value
// is refused as the settings getters refuse it (zyk_env_refuse): its default is used; but never
// for HBQ_CONFERENCE_KEY, which then sets key_unusable.
void jrt_read_config();
