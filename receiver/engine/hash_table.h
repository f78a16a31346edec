// A small chained table keyed by 32-bit values: 256 buckets chosen by the key's low 8 bits, entries
// kept in insertion order within a chain. Entries are never removed and tables never destroyed.
// None of the operations locks: callers hold their own lock around every call.
#pragma once

#include <cstdint>

struct hash_entry {
  void* value;
  uint32_t key;
  hash_entry* prev;
  hash_entry* next;
};

struct hash_table {
  static constexpr int kBuckets = 256;
  hash_entry* buckets[kBuckets];
  // -1 once created; a table whose marker is 0 counts as not created.
  int32_t marker;
};

// A new, empty table; nullptr when no memory is available.
hash_table* hash_create();
// The key's entry, or nullptr (also for a missing table).
hash_entry* hash_find(uint32_t key, const hash_table* table);
// 1 when inserted, 0 when the key was already present (the stored value stays). A missing or
// uninitialised table prints "ZYK: error: hash table used before creation/initialization\n" and
// refuses with -1: the table lives inside other programs, so a caller's mistake never ends them.
int hash_insert(uint32_t key, void* value, hash_table* table);
// The value the key had (now replaced), or nullptr when the key is absent (nothing is inserted).
void* hash_replace(uint32_t key, void* value, hash_table* table);
// The key's value, or nullptr.
void* hash_get(uint32_t key, const hash_table* table);
