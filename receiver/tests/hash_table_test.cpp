/*
 * Tests the hash table's insert, get, find and replace. Entries of one bucket chain in insertion
 * order with prev links, and a second insert of a key keeps the first value. replace changes only
 * keys already present, and a null table finds nothing. A table whose marker is cleared refuses
 * inserts with a logged error while lookups still search it. table_holder frees every chained
 * entry and then the table after each test.
 */
#include "receiver/engine/hash_table.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/tests/log_capture.h"

namespace {

// Values are small ints carried inside the pointer, converted through intptr_t both ways.
int value_of(void* p) { return int(reinterpret_cast<intptr_t>(p)); }
void* as_value(int v) { return reinterpret_cast<void*>(intptr_t(v)); }

// Tables live for the process in the system; tests give theirs back.
struct table_holder {
  hash_table* t = hash_create();
  ~table_holder() {
    for (hash_entry* head : t->buckets) {
      while (head) {
        hash_entry* next = head->next;
        free(head);
        head = next;
      }
    }
    free(t);
  }
};

TEST(HashTable, KeysOfOneBucketKeepInsertionOrder) {
  table_holder holder;
  hash_table* t = holder.t;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(hash_insert(0x100, as_value(1), t), 1);
  EXPECT_EQ(hash_insert(0x200, as_value(2), t), 1);
  EXPECT_EQ(hash_insert(0x7, as_value(3), t), 1);
  EXPECT_EQ(value_of(hash_get(0x100, t)), 1);
  EXPECT_EQ(value_of(hash_get(0x200, t)), 2);
  // 0x100 and 0x200 both land in bucket 0 and 0x7 in bucket 7; the second key is linked after the
  // first.
  hash_entry* head = t->buckets[0];
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->key, 0x100u);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->key, 0x200u);
  EXPECT_EQ(head->next->prev, head);
  EXPECT_EQ(head->next->next, nullptr);
  EXPECT_EQ(t->buckets[7]->key, 0x7u);
}

TEST(HashTable, SecondInsertKeepsFirstValueAndReplaceNeedsTheKey) {
  table_holder holder;
  hash_table* t = holder.t;
  EXPECT_EQ(hash_insert(42, as_value(1), t), 1);
  EXPECT_EQ(hash_insert(42, as_value(2), t), 0);
  EXPECT_EQ(value_of(hash_get(42, t)), 1);
  EXPECT_EQ(value_of(hash_replace(42, as_value(3), t)), 1);
  EXPECT_EQ(value_of(hash_get(42, t)), 3);
  EXPECT_EQ(hash_replace(43, as_value(4), t), nullptr);
  EXPECT_EQ(hash_find(43, t), nullptr);
}

TEST(HashTable, MissingTableFindsNothing) {
  EXPECT_EQ(hash_find(1, nullptr), nullptr);
  EXPECT_EQ(hash_get(1, nullptr), nullptr);
  EXPECT_EQ(hash_replace(1, as_value(1), nullptr), nullptr);
}

TEST(HashTable, InsertIntoUninitialisedTableIsRefusedButLookupsStillSearch) {
  table_holder holder;
  hash_table* t = holder.t;
  ASSERT_EQ(hash_insert(5, as_value(9), t), 1);
  // Clearing marker makes the table look uncreated to hash_insert, which then returns -1 exactly
  // as for a null table.
  t->marker = 0;
  {
    zyk::test::log_capture capture;
    EXPECT_EQ(hash_insert(6, as_value(1), t), -1);
    EXPECT_EQ(hash_insert(6, as_value(1), nullptr), -1);
    EXPECT_EQ(capture.text(),
              "ZYK: error: hash table used before creation/initialization\n"
              "ZYK: error: hash table used before creation/initialization\n");
  }
  EXPECT_EQ(value_of(hash_get(5, t)), 9);
  EXPECT_EQ(hash_get(6, t), nullptr);
}

}  // namespace
