// Temporary key indexes for building objects in linear expected time: deep
// copy and merge patch look each key up in the object they build, and a walk
// of the chain per key makes wide objects quadratic. An index lives only
// while one object is being built, is taken through the document's hooks, and
// is optional: when it cannot be allocated the caller walks the chain, which
// gives the same members, only slower.
#ifndef TOVREL_EDIT_KEY_INDEX_H
#define TOVREL_EDIT_KEY_INDEX_H

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "core/unaligned.h"
#include "edit/node_builder.h"

// Folds the high half into the low half after a multiply so that every input
// bit moves the bits the table uses.
static inline uint64_t tovrel_hash_mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0x9E3779B97F4A7C15ull;
  return x ^ (x >> 29);
}

// The full 128-bit product of two words, its halves folded together: one
// multiply that spreads every bit of both inputs.
static inline uint64_t tovrel_hash_fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A key's first and last eight bytes as two words (its first and last four
// for a key of 4 to 7 bytes, overlapping when it is short; its first, middle
// and last byte in `a` for a shorter one). No byte outside the key is read.
static inline void tovrel_key_ends(const char *key, size_t len, uint64_t *a, uint64_t *b) {
  if (len >= 8) {
    *a = tovrel_load_u64(key);
    *b = tovrel_load_u64(key + len - 8);
  } else if (len >= 4) {
    *a = tovrel_load_u32(key);
    *b = tovrel_load_u32(key + len - 4);
  } else if (len > 0) {
    const uint64_t first = static_cast<unsigned char>(key[0]);
    const uint64_t middle = static_cast<unsigned char>(key[len / 2]);
    const uint64_t last = static_cast<unsigned char>(key[len - 1]);
    *a = first | middle << 8 | last << 16;
  }
}

// Hash of a key's bytes under `seed`, all 64 bits. A key of up to 16 bytes
// is read as two possibly overlapping words and takes one multiply; a longer
// one takes one per 16 bytes, then its last 16. No byte outside the key is
// read.
static inline uint64_t tovrel_key_hash64(const char *key, size_t len, uint64_t seed) {
  constexpr uint64_t k1 = 0xA0761D6478BD642Full, k2 = 0xE7037ED1A0B428DBull;
  uint64_t a = 0, b = 0;
  if (len > 16) {
    const char *p = key;
    for (size_t left = len; left > 16; left -= 16, p += 16) {
      seed = tovrel_hash_fold(tovrel_load_u64(p) ^ k1, tovrel_load_u64(p + 8) ^ seed);
    }
    a = tovrel_load_u64(key + len - 16);
    b = tovrel_load_u64(key + len - 8);
  } else {
    tovrel_key_ends(key, len, &a, &b);
  }
  // The length joins after the bytes' multiply: mixed into a word it could
  // cancel a byte (the one-byte key "2" would hash as the two-byte "12").
  const uint64_t h = tovrel_hash_fold(a ^ k2, b ^ seed);
  return tovrel_hash_fold(h ^ len, k1);
}

// The top 32 bits of tovrel_key_hash64, what key tables use.
static inline uint32_t tovrel_key_hash(const char *key, size_t len, uint64_t seed) {
  return static_cast<uint32_t>(tovrel_key_hash64(key, len, seed) >> 32);
}

// Open addressing with linear probing, in two arrays: one byte per slot
// holding a few bits of the key's hash, and the caller's payload (an index
// naming the key node). Most probes are settled by the byte array alone,
// which is small enough to stay in cache for objects of 100,000 members,
// and which is read sixteen slots at a time: one compare finds the slots
// whose tag matches and the first empty one, instead of a branch per slot.
typedef struct tovrel_key_table {
  uint8_t *tags;       // 0: empty slot; else tovrel_key_tag of the key's hash;
                       // the first tovrel_key_group - 1 repeated after the last
  uint32_t *payloads;  // meaningful where the tag is not 0
  uint32_t mask;       // slot count - 1; the count is a power of two
  uint64_t seed;
} tovrel_key_table_t;

// The hash's top seven bits with the high bit set, so never 0; the slot
// number comes from the low bits, so the two are independent in any table
// of up to 2^25 slots, which covers the widest object.
static inline uint8_t tovrel_key_tag(uint32_t hash) { return static_cast<uint8_t>(0x80u | hash >> 25); }

// Slots for `entries` keys: a quarter more at least, so the table is at
// most 80 % full; runs of taken slots are then a few tag bytes long.
static inline size_t tovrel_key_table_slots(size_t entries) {
  size_t slots = 16;
  while (slots < entries + entries / 4) slots *= 2;
  return slots;
}

// Tags read by one probe step.
static constexpr uint32_t tovrel_key_group = 16;

// Bytes of a table of `slots` slots laid over a block: the payloads, then
// the tags and the copy of the first ones that lets a step starting near the
// end read sixteen tags without wrapping.
static inline size_t tovrel_key_table_bytes(size_t slots) {
  return slots * (sizeof(uint32_t) + 1) + tovrel_key_group - 1;
}

// Lays an empty table of `slots` slots over `block` (tovrel_key_table_bytes
// of it, 4-byte aligned). The seed comes from the block's address, so it
// differs between processes.
static inline void tovrel_key_table_init(tovrel_key_table_t *table, void *block, size_t slots) {
  table->payloads = static_cast<uint32_t *>(block);
  table->tags = reinterpret_cast<uint8_t *>(table->payloads + slots);
  memset(table->tags, 0, slots + tovrel_key_group - 1);
  table->mask = static_cast<uint32_t>(slots - 1);
  table->seed = tovrel_hash_mix(reinterpret_cast<uintptr_t>(block) | 1);
}

// The slot that holds the key of `len` bytes at `key`, or the empty slot
// where it would go. `key_node_of(payload)` names the key node of an entry.
template <typename KeyNodeOf>
static inline uint32_t tovrel_key_table_probe(const tovrel_key_table_t *table, uint32_t hash, const char *key,
                                              size_t len, const tovrel_node_t *nodes, KeyNodeOf key_node_of) {
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(tovrel_key_tag(hash)));
  for (uint32_t i = hash & table->mask;; i = (i + tovrel_key_group) & table->mask) {
    const __m128i tags = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table->tags + i));
    // Bit j: slot i + j is empty. Bit j of `hits`: its tag is the key's, and
    // no empty slot comes before it in this step (the key would sit there).
    const uint32_t empty = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_setzero_si128())));
    uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags, wanted)));
    if (empty) hits &= (empty & (0u - empty)) - 1;
    for (; hits; hits &= hits - 1) {
      const uint32_t slot = (i + static_cast<uint32_t>(__builtin_ctz(hits))) & table->mask;
      if (tovrel_builder_key_equals(&nodes[key_node_of(table->payloads[slot])], key, len)) return slot;
    }
    if (empty) return (i + static_cast<uint32_t>(__builtin_ctz(empty))) & table->mask;
  }
}

// The payload in `slot`, TOVREL_NO_NODE when the slot is empty.
static inline uint32_t tovrel_key_table_payload(const tovrel_key_table_t *table, uint32_t slot) {
  return table->tags[slot] ? table->payloads[slot] : TOVREL_NO_NODE;
}

// Tables of more slots than this outgrow the first-level cache.
static constexpr uint32_t tovrel_key_table_cached_mask = 4095;

// The hash of a key, with the cache lines of its first slot requested when
// the table is large: it misses the cache, and the caller has other work to
// do first.
static inline uint32_t tovrel_key_table_prefetch(const tovrel_key_table_t *table, const char *key, size_t len) {
  const uint32_t hash = tovrel_key_hash(key, len, table->seed);
  if (table->mask > tovrel_key_table_cached_mask) {
    __builtin_prefetch(&table->tags[hash & table->mask]);
    __builtin_prefetch(&table->payloads[hash & table->mask]);
  }
  return hash;
}

static inline void tovrel_key_table_set(tovrel_key_table_t *table, uint32_t slot, uint32_t hash, uint32_t payload) {
  const uint8_t tag = tovrel_key_tag(hash);
  table->tags[slot] = tag;
  if (slot < tovrel_key_group - 1) table->tags[table->mask + 1 + slot] = tag;
  table->payloads[slot] = payload;
}

// The key node of the member appended after `last_value` to the object at
// `obj` (TOVREL_NO_NODE: the object was empty).
static inline uint32_t tovrel_appended_key(const tovrel_doc_t *doc, uint32_t obj, uint32_t last_value) {
  const tovrel_node_t *nodes = doc->nodes;
  return last_value == TOVREL_NO_NODE ? nodes[obj].val.first_child : nodes[last_value].next_sibling;
}

// ---- Keys of an object copy -----------------------------------------------
// A copy only ever sets members, so the table maps each key straight to its
// key node in the copy.

static inline size_t tovrel_copy_keys_bytes(size_t members) {
  return sizeof(tovrel_key_table_t) + tovrel_key_table_bytes(tovrel_key_table_slots(members));
}

// A table for the copy of an object of `members` members; null when the hooks
// refuse it.
static inline tovrel_key_table_t *tovrel_copy_keys_new(tovrel_doc_t *doc, size_t members) {
  void *block = tovrel_alloc_bytes(&doc->alloc, tovrel_copy_keys_bytes(members));
  if (!block) return nullptr;
  tovrel_key_table_t *table = static_cast<tovrel_key_table_t *>(block);
  tovrel_key_table_init(table, table + 1, tovrel_key_table_slots(members));
  return table;
}

static inline void tovrel_key_table_free(tovrel_doc_t *doc, tovrel_key_table_t *table) {
  tovrel_free_bytes(&doc->alloc, table);
}

// Sets the member `key` of the object copy at `obj` to `value` as
// tovrel_object_set_len does (first position, last value), finding an earlier
// member through `table`. False leaves the object as it was.
// `hash` is tovrel_key_hash of the key under the table's seed.
static inline bool tovrel_copy_keys_set(tovrel_doc_t *doc, tovrel_key_table_t *table, uint32_t obj, const char *key,
                                        size_t key_len, uint32_t hash, uint32_t value) {
  const uint32_t slot =
      tovrel_key_table_probe(table, hash, key, key_len, doc->nodes, [](uint32_t key_node) { return key_node; });
  const uint32_t found = tovrel_key_table_payload(table, slot);
  if (found != TOVREL_NO_NODE) {
    tovrel_object_replace_at(doc, obj, tovrel_member_slot_t{found, TOVREL_NO_NODE}, value);
    return true;
  }
  // The object was made here, so its last_child names the chain's last value.
  const tovrel_node_t *o = &doc->nodes[obj];
  const uint32_t last_value = tovrel_node_length(o) ? o->val.last_child : TOVREL_NO_NODE;
  if (!tovrel_object_append(doc, obj, last_value, key, key_len, value)) return false;
  tovrel_key_table_set(table, slot, hash, tovrel_appended_key(doc, obj, last_value));
  return true;
}

// ---- Members of an object under merge --------------------------------------
// Merge patch finds, replaces, appends and removes members of an object that
// may hold duplicate keys, always acting on the first member with a key. The
// index numbers the members by position in the chain and keeps, per position,
// its key node, its live neighbours (for unlinking) and the next position with
// the same key (which becomes the first when the one before is removed).

// Marks a removed position in `prev`.
static constexpr uint32_t tovrel_removed_position = 0xFFFFFFFEu;

typedef struct tovrel_member_index {
  // Payload: the first live position with the key, or a removed one when no
  // member with the key is left.
  tovrel_key_table_t table;
  uint32_t *key_at;     // key node of each position
  uint32_t *prev;       // previous live position; tovrel_removed_position once removed
  uint32_t *next;       // next live position
  uint32_t *next_same;  // next position with the same key
  uint32_t tail;        // last live position (TOVREL_NO_NODE: none)
  uint32_t count;       // positions used
} tovrel_member_index_t;

// Where a key sits: the slot tovrel_object_find would give, its position
// (TOVREL_NO_NODE when absent) and its table slot and hash.
typedef struct tovrel_member_lookup {
  tovrel_member_slot_t slot;
  uint32_t position;
  uint32_t table_slot;
  uint32_t hash;
} tovrel_member_lookup_t;

// Positions for an object of `members` members that may gain `added` more.
static inline size_t tovrel_member_index_bytes(size_t members, size_t added) {
  const size_t positions = members + added;
  return sizeof(tovrel_member_index_t) + 4 * positions * sizeof(uint32_t) +
         tovrel_key_table_bytes(tovrel_key_table_slots(positions));
}

// Whether building an index for `lookups` lookups beats walking the chain
// for each. Building walks the chain once and reads every key's bytes, while
// a lookup mostly stops early, so a few lookups walk less; and a bounded
// number of walks per object keeps the merge linear.
static inline bool tovrel_member_index_pays(uint32_t lookups) { return lookups > 8; }

static inline uint32_t tovrel_member_value(const tovrel_doc_t *doc, const tovrel_member_index_t *index,
                                           uint32_t position) {
  return doc->nodes[index->key_at[position]].next_sibling;
}

// An index of the members of the object at `obj`, with room for `added`
// appends; null when the hooks refuse it.
static inline tovrel_member_index_t *tovrel_member_index_new(tovrel_doc_t *doc, uint32_t obj, uint32_t added) {
  const tovrel_node_t *nodes = doc->nodes;
  const uint32_t members = tovrel_node_length(&nodes[obj]);
  void *block = tovrel_alloc_bytes(&doc->alloc, tovrel_member_index_bytes(members, added));
  if (!block) return nullptr;
  const size_t positions = static_cast<size_t>(members) + added;
  const size_t slots = tovrel_key_table_slots(positions);
  tovrel_member_index_t *index = static_cast<tovrel_member_index_t *>(block);
  index->key_at = reinterpret_cast<uint32_t *>(index + 1);
  index->prev = index->key_at + positions;
  index->next = index->prev + positions;
  index->next_same = index->next + positions;
  tovrel_key_table_init(&index->table, index->next_same + positions, slots);
  uint32_t k = nodes[obj].val.first_child;
  for (uint32_t i = 0; i < members; i++) {
    index->key_at[i] = k;
    index->prev[i] = i ? i - 1 : TOVREL_NO_NODE;
    index->next[i] = i + 1 < members ? i + 1 : TOVREL_NO_NODE;
    if (i + 1 < members) k = tovrel_next_member_key(doc, k, nodes[k].next_sibling);
  }
  // Backwards, so that each key's positions chain up in member order.
  for (uint32_t i = members; i-- > 0;) {
    const tovrel_node_t *key = &nodes[index->key_at[i]];
    const size_t len = tovrel_node_length(key);
    const uint32_t hash = tovrel_key_hash(key->val.str, len, index->table.seed);
    const uint32_t slot = tovrel_key_table_probe(&index->table, hash, key->val.str, len, nodes,
                                                 [index](uint32_t p) { return index->key_at[p]; });
    index->next_same[i] = tovrel_key_table_payload(&index->table, slot);
    tovrel_key_table_set(&index->table, slot, hash, i);
  }
  index->tail = members ? members - 1 : TOVREL_NO_NODE;
  index->count = members;
  return index;
}

static inline void tovrel_member_index_free(tovrel_doc_t *doc, tovrel_member_index_t *index) {
  tovrel_free_bytes(&doc->alloc, index);
}

static inline tovrel_member_lookup_t tovrel_member_index_find(const tovrel_doc_t *doc,
                                                              const tovrel_member_index_t *index, const char *key,
                                                              size_t key_len) {
  tovrel_member_lookup_t found;
  found.hash = tovrel_key_hash(key, key_len, index->table.seed);
  found.table_slot = tovrel_key_table_probe(&index->table, found.hash, key, key_len, doc->nodes,
                                            [index](uint32_t p) { return index->key_at[p]; });
  uint32_t position = tovrel_key_table_payload(&index->table, found.table_slot);
  if (position != TOVREL_NO_NODE && index->prev[position] == tovrel_removed_position) position = TOVREL_NO_NODE;
  found.position = position;
  if (position == TOVREL_NO_NODE) {
    found.slot.key = TOVREL_NO_NODE;
    found.slot.prev_value = index->tail == TOVREL_NO_NODE ? TOVREL_NO_NODE : tovrel_member_value(doc, index, index->tail);
  } else {
    found.slot.key = index->key_at[position];
    const uint32_t before = index->prev[position];
    found.slot.prev_value = before == TOVREL_NO_NODE ? TOVREL_NO_NODE : tovrel_member_value(doc, index, before);
  }
  return found;
}

// Unlinks the member `found` names; the next member with its key, if any,
// becomes the first.
static inline void tovrel_member_index_remove(tovrel_doc_t *doc, tovrel_member_index_t *index, uint32_t obj,
                                              const tovrel_member_lookup_t &found) {
  tovrel_object_unlink_at(doc, obj, found.slot);
  const uint32_t p = found.position;
  const uint32_t before = index->prev[p];
  const uint32_t after = index->next[p];
  if (before != TOVREL_NO_NODE) index->next[before] = after;
  if (after == TOVREL_NO_NODE) {
    index->tail = before;
  } else {
    index->prev[after] = before;
  }
  index->prev[p] = tovrel_removed_position;
  if (index->next_same[p] != TOVREL_NO_NODE) {
    tovrel_key_table_set(&index->table, found.table_slot, found.hash, index->next_same[p]);
  }
}

// Appends the member `key` (absent, as `found` says) with `value`. False
// leaves the object and the index as they were.
static inline bool tovrel_member_index_append(tovrel_doc_t *doc, tovrel_member_index_t *index, uint32_t obj,
                                              const tovrel_member_lookup_t &found, const char *key, size_t key_len,
                                              uint32_t value) {
  if (!tovrel_object_append(doc, obj, found.slot.prev_value, key, key_len, value)) return false;
  const uint32_t p = index->count++;
  index->key_at[p] = tovrel_appended_key(doc, obj, found.slot.prev_value);
  index->prev[p] = index->tail;
  index->next[p] = TOVREL_NO_NODE;
  index->next_same[p] = TOVREL_NO_NODE;
  if (index->tail != TOVREL_NO_NODE) index->next[index->tail] = p;
  index->tail = p;
  tovrel_key_table_set(&index->table, found.table_slot, found.hash, p);
  return true;
}

#endif
