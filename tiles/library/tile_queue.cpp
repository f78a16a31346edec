/*
 * Keeps a singly linked list of tile nodes under the queue's mutex. Append allocates a node that
 * points into the caller's buffer and links it at the tail. Release unlinks the head and frees it
 * through the node's own free function.
 */
#include "tiles/library/tile_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace zyk::tiles {

void ReleaseTileBlock(void* block) {
  errno = 0;
  std::free(block);
  if (errno != 0) std::fputs("Problem in free(buf)\n", stderr);
}

int32_t TileQueueAppend(TileQueue* queue, unsigned char* base, int32_t start, int32_t end) {
  void* mem = std::malloc(sizeof(TileNode));  // released through ReleaseTileBlock
  if (mem == nullptr) return JPEG_STATUS_NO_MEMORY;
  // Placement new applies the member defaults, so next starts null and free is ReleaseTileBlock.
  auto* node = new (mem) TileNode;
  node->data = base + start;
  node->length = end - start;
  queue->lock.lock();
  TileNode** tail = &queue->head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  ++queue->pending;
  ++queue->appended;
  queue->lock.unlock();
  return JPEG_STATUS_OK;
}

int32_t TileQueueRelease(TileQueue* queue) {
  queue->lock.lock();
  TileNode* node = queue->appended != 0 ? queue->head : nullptr;
  if (node != nullptr) {
    queue->head = node->next;
    if (queue->pending != 0) {
      node->free(node);
      --queue->pending;
    }
  }
  queue->lock.unlock();
  return JPEG_STATUS_OK;
}

}  // namespace zyk::tiles
