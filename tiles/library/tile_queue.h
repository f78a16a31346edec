// The sender's queue of finished tiles of one stripe, shared with the codec so both agree on what
// is still held. The sender creates, owns and destroys the queue (one per stripe) and fills its
// template before each stripe; the codec appends one node per finished tile, hands the tile to
// the sender's TileEmit callback and releases the node before it codes on, so the queue is empty
// whenever no stripe is being encoded. The lock is held only inside append and release, never
// around the callback.
#pragma once

#include <cstdint>

#include "platform/sync.h"
#include "tiles/library/tile_stream.h"

namespace zyk::tiles {

// Called with a finished tile (packet head, jpeglet, EOI) and its length. The bytes live in
// the codec's per-thread tile buffer: the callback sends or copies them before it returns.
using TileEmit = void (*)(unsigned char* tile, int32_t length);

// Releases a block this library allocated (every TileNode's free function). Writes
// "Problem in free(buf)\n" to the standard error stream when the release sets errno.
void ReleaseTileBlock(void* block);

struct TileNode {
  TileNode* next = nullptr;
  unsigned char* data = nullptr;  // first byte of the tile inside the codec's buffer
  int32_t length = 0;             // header, jpeglet and EOI
  int32_t reserved[3] = {0, 0, 0};
  void (*free)(void*) = ReleaseTileBlock;  // releases the node itself
};

struct TileQueue {
  TileNode* head = nullptr;
  int32_t word = 0;        // set to 0 by the sender; not used by the codec
  Mutex lock;              // guards head, pending and appended
  Event event;             // the sender's; not used by the codec
  int32_t pending = 0;     // appended and not yet released
  int32_t appended = 0;    // ever appended
  TileHeader tmpl;         // the stripe's rectangle and frame on entry, the last tile's words after
};

// Appends the node of the tile bytes [base + start, base + end). Returns 0, or
// JPEG_STATUS_NO_MEMORY when the node cannot be allocated (nothing is appended).
int32_t TileQueueAppend(TileQueue* queue, unsigned char* base, int32_t start, int32_t end);

// Unlinks and frees the head node (nothing when none was ever appended). Returns 0.
int32_t TileQueueRelease(TileQueue* queue);

}  // namespace zyk::tiles
