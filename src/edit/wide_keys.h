// Repeated keys of a very wide object under run copy, found after the copy
// instead of key by key. A key table probed per key makes every probe a
// cache miss once the table outgrows the second-level cache beside the
// megabytes the copy streams through it. Here the copy only files each key's
// hash into one of a few hundred buckets by its top bits (the buckets' open
// ends are a few hundred lines that stay in cache), and once the object is
// complete each bucket is read in order and checked through a small table
// that stays in the first-level cache.
//
// The check compares 32 bits of each hash besides the bucket bits, and never
// the key bytes, so two distinct keys whose hashes agree on those bits read
// as a repeat. That only sends the object to the tree walk, which gives the
// same members as the run copy would have; for an object of 100,000 members
// it happens in about one copy of 200, for one of 10,000 in one of 2,500.
#ifndef TOVREL_EDIT_WIDE_KEYS_H
#define TOVREL_EDIT_WIDE_KEYS_H

#include <stdint.h>
#include <string.h>

#include "edit/key_index.h"

// Objects of more members than this are checked here, narrower ones key by
// key through a key table. From here on buckets hold at least this many
// hashes on average, so the room kept for uneven buckets stays within the
// bytes of the key table.
static constexpr uint32_t tovrel_wide_keys_min_members = 256;

// Hashes per bucket on average at most (and more than half as many).
static constexpr uint32_t tovrel_wide_keys_per_bucket = 512;

// Most slots of the table that checks one bucket: a power of two, at least
// twice the room of the fullest bucket.
static constexpr uint32_t tovrel_wide_keys_table_slots = 2048;

typedef struct tovrel_wide_keys {
  uint32_t *prints;      // bucket b's hash bits from b * capacity on
  uint32_t *filled;      // hashes in each bucket
  uint32_t capacity;     // room per bucket
  uint32_t table_slots;  // slots of the table that checks a bucket
  uint32_t bucket_bits;  // the top bits of a hash that name its bucket
  bool overflowed;       // some bucket had no room left: the check declines
  uint64_t seed;
} tovrel_wide_keys_t;

// Bucket bits for `members` hashes: enough that buckets average at most
// tovrel_wide_keys_per_bucket (15 for the widest object).
static inline uint32_t tovrel_wide_keys_bucket_bits(size_t members) {
  uint32_t bits = 0;
  while ((size_t{tovrel_wide_keys_per_bucket} << bits) < members) bits++;
  return bits;
}

// Room per bucket: the average and seven standard deviations of a bucket's
// count above it, so that random hashes overflow one in under one copy of
// 10^7.
static inline uint32_t tovrel_wide_keys_capacity(size_t members, uint32_t bucket_bits) {
  const size_t mean = (members + (size_t{1} << bucket_bits) - 1) >> bucket_bits;
  size_t root = 1;
  while (root * root < mean) root++;
  return static_cast<uint32_t>(mean + 7 * root + 16);
}

// Bytes of the block for `members` hashes: the header, each bucket's room
// and its count. At most the bytes of the key table it stands in for.
static inline size_t tovrel_wide_keys_bytes(size_t members) {
  const uint32_t bits = tovrel_wide_keys_bucket_bits(members);
  const size_t buckets = size_t{1} << bits;
  return sizeof(tovrel_wide_keys_t) + buckets * (size_t{tovrel_wide_keys_capacity(members, bits)} + 1) * sizeof(uint32_t);
}

// A record for the keys of an object of `members` members; null when the
// hooks refuse it. The seed comes from the block's address, so it differs
// between processes.
static inline tovrel_wide_keys_t *tovrel_wide_keys_new(tovrel_doc_t *doc, size_t members) {
  void *block = tovrel_alloc_bytes(&doc->alloc, tovrel_wide_keys_bytes(members));
  if (!block) return nullptr;
  tovrel_wide_keys_t *keys = static_cast<tovrel_wide_keys_t *>(block);
  keys->bucket_bits = tovrel_wide_keys_bucket_bits(members);
  keys->capacity = tovrel_wide_keys_capacity(members, keys->bucket_bits);
  keys->table_slots = 64;
  while (keys->table_slots < 2 * keys->capacity) keys->table_slots *= 2;
  const size_t buckets = size_t{1} << keys->bucket_bits;
  keys->filled = reinterpret_cast<uint32_t *>(keys + 1);
  keys->prints = keys->filled + buckets;
  memset(keys->filled, 0, buckets * sizeof(uint32_t));
  keys->overflowed = false;
  keys->seed = tovrel_hash_mix(reinterpret_cast<uintptr_t>(block) | 1);
  return keys;
}

static inline void tovrel_wide_keys_free(tovrel_doc_t *doc, tovrel_wide_keys_t *keys) {
  tovrel_free_bytes(&doc->alloc, keys);
}

// Empties the record and gives it a seed made from its last, for a second
// check of the same keys when two of them agreed by chance.
static inline void tovrel_wide_keys_reseed(tovrel_wide_keys_t *keys) {
  memset(keys->filled, 0, (size_t{1} << keys->bucket_bits) * sizeof(uint32_t));
  keys->overflowed = false;
  keys->seed = tovrel_hash_mix(keys->seed);
}

// Files the hash of one more key (tovrel_key_hash64 under the record's seed):
// its top bucket_bits name the bucket, the 32 below them are kept.
static inline void tovrel_wide_keys_add(tovrel_wide_keys_t *keys, uint64_t hash) {
  const uint32_t bits = keys->bucket_bits;
  const uint32_t bucket = static_cast<uint32_t>((hash >> 32 << bits) >> 32);
  const uint32_t filled = keys->filled[bucket];
  if (filled == keys->capacity) {
    keys->overflowed = true;
    return;
  }
  keys->prints[static_cast<size_t>(bucket) * keys->capacity + filled] = static_cast<uint32_t>(hash << bits >> 32);
  keys->filled[bucket] = filled + 1;
}

// Whether bucket `b` holds no hash twice. A slot of `slots` holds a hash's 32
// bits below 1 + the number of the bucket that put it there, so the entries
// of earlier buckets read as free.
static inline bool tovrel_wide_keys_bucket_distinct(const tovrel_wide_keys_t *keys, uint32_t b, uint64_t *slots) {
  const uint32_t mask = keys->table_slots - 1;
  const uint32_t *prints = keys->prints + static_cast<size_t>(b) * keys->capacity;
  const uint64_t mark = uint64_t{b + 1} << 32;
  for (uint32_t i = 0, n = keys->filled[b]; i < n; i++) {
    const uint64_t entry = mark | prints[i];
    for (uint32_t s = prints[i] & mask;; s = (s + 1) & mask) {
      const uint64_t there = slots[s];
      if (there == entry) return false;
      if ((there >> 32) != b + 1) {
        slots[s] = entry;
        break;
      }
    }
  }
  return true;
}

// Whether the hashes filed are all distinct (then so are the keys).
static inline bool tovrel_wide_keys_distinct(const tovrel_wide_keys_t *keys) {
  if (keys->overflowed) return false;
  uint64_t slots[tovrel_wide_keys_table_slots];
  memset(slots, 0, keys->table_slots * sizeof(uint64_t));
  const uint32_t buckets = 1u << keys->bucket_bits;
  for (uint32_t b = 0; b < buckets; b++) {
    if (!tovrel_wide_keys_bucket_distinct(keys, b, slots)) return false;
  }
  return true;
}

#endif
