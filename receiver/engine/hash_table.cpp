/*
 * Runs a 256-bucket chained hash table allocated with calloc. Creation sets a marker, and insert
 * refuses any table without it. Insert appends new keys at the tail of their chain and leaves the
 * value of an existing key alone. Replace and get only touch keys that are already present.
 */
#include "receiver/engine/hash_table.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"

static const zyk::log vlog("receiver.hash_table");

namespace {

// calloc leaves the marker at 0, so only hash_create's nonzero value marks a created table.
constexpr int32_t kCreatedMarker = -1;

hash_entry*& bucket_of(uint32_t key, hash_table* table) {
  // kBuckets is a power of two, so the mask picks the low 8 bits: key 0x1234 lands in bucket 0x34.
  return table->buckets[key & (hash_table::kBuckets - 1)];
}

}  // namespace

hash_table* hash_create() {
  auto* table = static_cast<hash_table*>(std::calloc(1, sizeof(hash_table)));
  if (table) table->marker = kCreatedMarker;
  return table;
}

hash_entry* hash_find(uint32_t key, const hash_table* table) {
  if (!table) return nullptr;
  for (hash_entry* e = table->buckets[key & (hash_table::kBuckets - 1)]; e; e = e->next) {
    if (e->key == key) return e;
  }
  return nullptr;
}

int hash_insert(uint32_t key, void* value, hash_table* table) {
  if (!table || table->marker == 0) {
    vlog.always("ZYK: error: hash table used before creation/initialization\n");
    return -1;
  }
  // A duplicate key keeps its old value, and no entry is allocated for it.
  if (hash_find(key, table)) return 0;
  auto* entry = static_cast<hash_entry*>(std::calloc(1, sizeof(hash_entry)));
  if (!entry) return -1;
  entry->value = value;
  entry->key = key;
  hash_entry*& head = bucket_of(key, table);
  if (!head) {
    head = entry;
    return 1;
  }
  // Walks to the tail so the chain stays in insertion order.
  hash_entry* tail = head;
  while (tail->next) tail = tail->next;
  tail->next = entry;
  entry->prev = tail;
  return 1;
}

void* hash_replace(uint32_t key, void* value, hash_table* table) {
  hash_entry* e = hash_find(key, table);
  if (!e) return nullptr;
  void* old = e->value;
  e->value = value;
  return old;
}

void* hash_get(uint32_t key, const hash_table* table) {
  hash_entry* e = hash_find(key, table);
  return e ? e->value : nullptr;
}
