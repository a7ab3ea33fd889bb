// Keys of the objects a deep copy is filling, as 32-bit prints. Most objects
// have a few dozen members at most; for them a row of prints compared eight at
// a time finds an earlier member with the same key faster than a walk of the
// chain, and without the allocation and hashing of a key table. A print match
// is confirmed on the key's bytes, so prints may collide; an object has at
// most tovrel_key_prints_max_members of them, so collisions cost a bounded
// number of compares per member.
//
// Rows sit on one stack, each open object's row above its parent's, as the
// copy's frames do; a row is named by its offset, since growing the stack
// moves it. A row of more members than one compare covers, among the first
// few such rows open at once, also gets a filter of 512 bits, one for each
// value of a print's top nine bits: a key whose bit is clear is new without
// a compare, which is most keys, so a member of a wide object costs about
// what one of a narrow object does. The filters are part of this object, so
// the stack of rows is no larger than without them at any depth, and a row's
// name carries its filter's.
#ifndef TOVREL_EDIT_KEY_PRINTS_H
#define TOVREL_EDIT_KEY_PRINTS_H

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "edit/key_index.h"

// Objects of up to this many members get a row of prints; wider ones a key
// table, whose probe does not grow with the width.
static constexpr uint32_t tovrel_key_prints_max_members = 64;

// Names no row: the object's chain is walked instead.
static constexpr uint32_t tovrel_no_prints = 0xFFFFFFFFu;

// The print of a key: its length, and its first and last eight bytes (fewer
// for a short key) folded by CRC-32C, so keys that differ near either end or
// in length get different prints. No byte outside the key is read.
static inline uint32_t tovrel_key_print(const char *key, size_t len) {
  uint64_t a = 0, b = 0;
  tovrel_key_ends(key, len, &a, &b);
  const uint64_t print = _mm_crc32_u64(_mm_crc32_u64(len, a), b);
  return static_cast<uint32_t>(print);
}

class tovrel_key_prints {
 public:
  explicit tovrel_key_prints(const tovrel_allocator_t *alloc) : alloc_(alloc) {}
  ~tovrel_key_prints() {
    if (prints_ != inline_prints_) tovrel_free_bytes(alloc_, prints_);
  }
  tovrel_key_prints(const tovrel_key_prints &) = delete;
  tovrel_key_prints &operator=(const tovrel_key_prints &) = delete;

  // A row for an object of `members` members above every open row: its
  // name, or tovrel_no_prints when the hooks refuse the room.
  uint32_t open(uint32_t members) {
    const size_t needed = top_ + members + lane_count;
    if (needed > capacity_ && !grow(needed)) return tovrel_no_prints;
    const uint32_t offset = top_;
    top_ += members;
    uint32_t filter = no_filter;
    if (members > lane_count && filtered_ < filter_count) {
      filter = filtered_++;
      memset(filters_[filter], 0, sizeof filters_[0]);
      filtered_offsets_[filter] = offset;
    }
    return offset << filter_name_bits | filter;
  }

  // Gives back the row `row`, the top one, and any row above it, with their
  // filters.
  void close(uint32_t row) {
    top_ = offset_of(row);
    while (filtered_ > 0 && filtered_offsets_[filtered_ - 1] >= top_) filtered_--;
  }

  // The key node of the row's first `count` entries whose key has `print`
  // and these bytes, TOVREL_NO_NODE when none has.
  uint32_t find(uint32_t row, uint32_t count, uint32_t print, const tovrel_node_t *nodes, const char *key,
                size_t len) const {
    const uint32_t filter = filter_of(row);
    if (filter != no_filter && (filters_[filter][filter_word(print)] & filter_bit(print)) == 0) return TOVREL_NO_NODE;
    return scan(row, count, print, nodes, key, len);
  }

  // Records the key node `key_node`, of print `print` and these bytes, as
  // entry `count` of the row, unless one of its first `count` entries has
  // the key: false then, with nothing recorded. find and set in one, with
  // the filter read once.
  bool add_if_new(uint32_t row, uint32_t count, uint32_t print, const tovrel_node_t *nodes, const char *key,
                  size_t len, uint32_t key_node) {
    const uint32_t filter = filter_of(row);
    if (filter != no_filter) {
      uint32_t &word = filters_[filter][filter_word(print)];
      const uint32_t bit = filter_bit(print);
      const bool maybe_held = word & bit;
      word |= bit;
      if (maybe_held && scan(row, count, print, nodes, key, len) != TOVREL_NO_NODE) return false;
    } else if (scan(row, count, print, nodes, key, len) != TOVREL_NO_NODE) {
      return false;
    }
    prints_[offset_of(row) + count] = print;
    key_nodes_[offset_of(row) + count] = key_node;
    return true;
  }

  // Records the key node `key_node`, of print `print`, as entry `at` of the row.
  void set(uint32_t row, uint32_t at, uint32_t print, uint32_t key_node) {
    const uint32_t filter = filter_of(row);
    if (filter != no_filter) filters_[filter][filter_word(print)] |= filter_bit(print);
    prints_[offset_of(row) + at] = print;
    key_nodes_[offset_of(row) + at] = key_node;
  }

 private:
  static constexpr uint32_t lane_count = 8;            // prints per 256-bit compare
  static constexpr uint32_t filter_count = 8;          // rows open at once that have a filter
  static constexpr uint32_t filter_words = 16;         // a filter's 512 bits
  static constexpr uint32_t filter_name_bits = 4;      // low bits of a row's name: its filter
  static constexpr uint32_t no_filter = filter_count;  // the filter of a row without one
  // Entries the stack may hold: a row's offset fits above its filter's bits,
  // and no row's name is tovrel_no_prints.
  static constexpr size_t max_entries = size_t{1} << (32 - filter_name_bits);

  static uint32_t offset_of(uint32_t row) { return row >> filter_name_bits; }
  static uint32_t filter_of(uint32_t row) { return row & ((1u << filter_name_bits) - 1); }

  // The key node of the row's first `count` entries whose key has `print`
  // and these bytes, compared eight prints at a time; TOVREL_NO_NODE when
  // none has.
  uint32_t scan(uint32_t row, uint32_t count, uint32_t print, const tovrel_node_t *nodes, const char *key,
                size_t len) const {
    const uint32_t *prints = prints_ + offset_of(row);
    const uint32_t *key_nodes = key_nodes_ + offset_of(row);
    const __m256i wanted = _mm256_set1_epi32(static_cast<int>(print));
    for (uint32_t i = 0; i < count; i += lane_count) {
      const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prints + i));
      // Bit j: entry i + j has the print. Lanes past `count` are cleared.
      uint32_t hits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(lanes, wanted))));
      if (count - i < lane_count) hits &= (1u << (count - i)) - 1;
      for (; hits; hits &= hits - 1) {
        const uint32_t k = key_nodes[i + __builtin_ctz(hits)];
        if (tovrel_builder_key_equals(&nodes[k], key, len)) return k;
      }
    }
    return TOVREL_NO_NODE;
  }

  // The filter word and bit of a print, by its top nine bits.
  static uint32_t filter_word(uint32_t print) { return print >> 28; }
  static uint32_t filter_bit(uint32_t print) { return 1u << (print >> 23 & 31); }

  // Room for the rows of a copy nested a few levels deep in objects of the
  // widest size, without an allocation.
  static constexpr size_t inline_capacity = 256;

  // Makes room for `needed` entries of each array; the block holds the prints
  // and then the key nodes. A row may be read up to lane_count entries past
  // its end (masked out), so rows are opened with that much room above.
  bool grow(size_t needed) {
    size_t capacity = capacity_ * 2;
    while (capacity < needed) capacity *= 2;
    if (capacity > max_entries) return false;
    uint32_t *block = static_cast<uint32_t *>(tovrel_alloc_bytes(alloc_, capacity * 2 * sizeof(uint32_t)));
    if (!block) return false;
    memcpy(block, prints_, top_ * sizeof(uint32_t));
    memcpy(block + capacity, key_nodes_, top_ * sizeof(uint32_t));
    if (prints_ != inline_prints_) tovrel_free_bytes(alloc_, prints_);
    prints_ = block;
    key_nodes_ = block + capacity;
    capacity_ = capacity;
    return true;
  }

  const tovrel_allocator_t *alloc_;
  uint32_t inline_prints_[inline_capacity];
  uint32_t inline_key_nodes_[inline_capacity];
  uint32_t *prints_ = inline_prints_;
  uint32_t *key_nodes_ = inline_key_nodes_;
  size_t capacity_ = inline_capacity;
  uint32_t top_ = 0;
  uint32_t filters_[filter_count][filter_words];
  uint32_t filtered_offsets_[filter_count];  // the offset of each filter's row, lowest first
  uint32_t filtered_ = 0;                    // filters in use
};

#endif
