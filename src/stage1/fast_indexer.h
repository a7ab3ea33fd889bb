// Stage 1 for the parse fast path: the same tape as the reference indexer
// (stage1/indexer.h), built 64 bytes at a time, which also proves three
// facts about the input that stage 2 then need not check again: it is
// well-formed UTF-8, no string holds a byte below 0x20, and every backslash
// lies inside a string. An input where one of them fails, that holds a
// byte below 0x20 other than whitespace outside a string (never valid
// JSON), or that ends inside a string or holds no token, is declined: the
// reference indexer then decides it, so every invalid input keeps the
// reference's verdict.
#ifndef TOVREL_STAGE1_FAST_INDEXER_H
#define TOVREL_STAGE1_FAST_INDEXER_H

#include <immintrin.h>

#include <array>

#include "tovrel.h"
#include "core/whitespace.h"
#include "stage1/indexer.h"
#include "stage2/strings.h"
#include "stage1/utf8_blocks.h"

enum tovrel_fast_stage1_result {
  TOVREL_FAST_TAPE,         // the tape is complete and the three facts hold
  TOVREL_FAST_DECLINED,     // the reference indexer must decide this input
  TOVREL_FAST_PUSH_FAILED,  // the tape could not take an entry, where the reference fails too
};

inline constexpr uint64_t tovrel_even_bits = 0x5555555555555555ULL;  // bits 0, 2, 4, ...
inline constexpr uint64_t tovrel_odd_bits = 0xAAAAAAAAAAAAAAAAULL;   // bits 1, 3, 5, ...

// Joins two 32-byte masks into one 64-bit mask, `lo` in the low half.
static inline uint64_t tovrel_join(uint32_t lo, uint32_t hi) { return uint64_t{lo} | (uint64_t{hi} << 32); }

// Bytes escaped by a backslash in a 64-byte block, given its backslashes;
// `*carry` (0 or 1) says whether byte 0 is escaped from the block before,
// and becomes whether the next block's byte 0 is. From an unescaped run of
// backslashes starting at s, bytes s+1, s+3, ... are escaped, the byte
// after the run included when the run's length is odd. Adding a run's
// start bit to the run carries past its end and marks the byte after it;
// that byte is escaped when it lies at the other parity from the start.
static inline uint64_t tovrel_escaped_after_runs(uint64_t backslashes, uint64_t *carry) {
  const uint64_t runs = backslashes & ~*carry;  // an escaped backslash starts nothing
  const uint64_t starts = runs & ~(runs << 1);
  uint64_t after_even_starts, after_odd_starts;
  // An even-started run reaching bit 63 has even length: its carry-out escapes nothing.
  __builtin_add_overflow(runs, starts & tovrel_even_bits, &after_even_starts);
  const bool escapes_next = __builtin_add_overflow(runs, starts & tovrel_odd_bits, &after_odd_starts);
  const uint64_t escaped = (after_even_starts & ~runs & tovrel_odd_bits) |
                           (after_odd_starts & ~runs & tovrel_even_bits) | *carry;
  *carry = escapes_next ? 1 : 0;
  return escaped;
}

// Bit k is the XOR of bits 0..k: carry-less multiplication by all ones.
static inline uint64_t tovrel_prefix_xor64(uint64_t bits) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// The count of trailing zeros, whatever it is for zero: tzcnt gives 64,
// and bsf, as which a processor without BMI runs the instruction, leaves
// the register as it was; either lands only in slots that are never used.
static inline uint32_t tovrel_tzcnt(uint64_t bits) {
  uint64_t n;
  asm("tzcnt %1, %0" : "=r"(n) : "r"(bits) : "cc");
  return static_cast<uint32_t>(n);
}

// Writes base + k for the first eight set bits k of `bits`, lowest first,
// whether or not the mask has that many: the extra slots land in the 64 free
// entries the caller guarantees and are overwritten or left unused. The
// stores go through a volatile pointer so that the compiler keeps them
// scalar instead of gathering the eight offsets into a vector, which costs
// more shuffles than it saves.
static inline void tovrel_write_eight_offsets(uint32_t *out, uint32_t base, uint64_t bits) {
  volatile uint32_t *slots = out;
  for (int i = 0; i < 8; i++) {
    slots[i] = base + tovrel_tzcnt(bits);
    bits &= bits - 1;
  }
}

// Entry m is the number of set bits of the byte m. Looked up rather than
// counted: popcnt needs the byte in a second register, one more
// instruction in each of the eight steps below.
constexpr std::array<uint8_t, 256> tovrel_make_bit_counts() {
  std::array<uint8_t, 256> table{};
  for (unsigned m = 0; m < 256; m++) table[m] = static_cast<uint8_t>(__builtin_popcount(m));
  return table;
}
inline constexpr std::array<uint8_t, 256> tovrel_bit_counts = tovrel_make_bit_counts();

// Writes base + k for every set bit k of `bits`, one mask byte at a time:
// the byte's bit positions come from tovrel_bit_positions, are widened and
// offset in one vector and stored as eight slots, and the next byte's go
// right after its set ones. Byte j's slots end at entry 8 * (j + 1) at most,
// so every store stays inside the 64 free entries. The cost is the same for
// any number of entries, where the trailing-zero round pays for each.
static inline uint32_t *tovrel_write_offsets_by_bytes(uint32_t *out, uint32_t base, uint64_t bits) {
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i byte_base = _mm256_set1_epi32(static_cast<int>(base));
  for (int j = 0; j < 8; j++) {
    const unsigned byte = static_cast<uint8_t>(bits >> (8 * j));
    const __m128i positions = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(tovrel_bit_positions[byte].data()));
    const __m256i offsets = _mm256_add_epi32(_mm256_cvtepu8_epi32(positions), byte_base);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), offsets);
    out += tovrel_bit_counts[byte];
    byte_base = _mm256_add_epi32(byte_base, eight);
  }
  return out;
}

// Writes base + k for every set bit k of `bits`, lowest first, into the 64
// free entries at `out`. Masks of up to eight bits take one round of
// trailing-zero counts; denser ones go a byte at a time, which costs about
// what a second round would and spares the rounds after it.
static inline uint32_t *tovrel_write_offsets(uint32_t *out, uint32_t base, uint64_t bits) {
  const int n = __builtin_popcountll(bits);
  if (n > 8) return tovrel_write_offsets_by_bytes(out, base, bits);
  tovrel_write_eight_offsets(out, base, bits);
  return out + n;
}

// The structural bytes' vpshufb table, beside the whitespace one
// (core/whitespace.h): ORed with 0x20, a byte is structural when the table
// holds the result: { [ and } ] differ only in bit 5, so each pair shares
// an entry. The OR also lets 0x0C and 0x1A through as , and :, but both
// are control bytes, which decline the input anyway. Free entries are
// zero, which no byte ORed with 0x20 equals.
inline constexpr const char tovrel_structural_chars[] = "{}:,";  // [ and ] once ORed with 0x20
static_assert(tovrel_low_nibbles_distinct(tovrel_structural_chars));
inline constexpr std::array<uint8_t, 16> tovrel_structural_table = tovrel_low_nibble_table(tovrel_structural_chars);

// The byte classes of 32 bytes, one bit per byte, but for quotes and
// backslashes (tovrel_string_bytes_mask).
struct tovrel_half_classes {
  uint32_t structural;   // { } [ ] : , and the control bytes 0x0C and 0x1A
  uint32_t whitespace;   // space, tab, line feed, carriage return
  uint32_t controls;     // bytes below 0x20
};

// The quotes and backslashes of a 64-byte block, one bit per byte: found
// first, since a block with neither inside a string needs nothing else.
struct tovrel_string_bytes_mask {
  uint64_t quotes;
  uint64_t backslashes;
};

// The vectors classification compares with, as rows.
struct tovrel_class_rows {
  alignas(32) tovrel_row whitespace_table, structural_table, quote, backslash, bit5, last_control;
  tovrel_utf8_rows utf8;
};

constexpr tovrel_class_rows tovrel_make_class_rows() {
  return {tovrel_row_twice(tovrel_whitespace_table),
          tovrel_row_twice(tovrel_structural_table),
          tovrel_row_of('"'),
          tovrel_row_of('\\'),
          tovrel_row_of(0x20),
          tovrel_row_of(0x1F),
          tovrel_make_utf8_rows()};
}
inline constexpr tovrel_class_rows tovrel_class_row_values = tovrel_make_class_rows();

// The same rows, defined in one translation unit (stage1.cpp), so that the
// compiler does not know their bytes. A short text's loop takes its
// vectors from there, one load each: building them from immediates, as the
// long loop does (tovrel_opaque), cost a text of three blocks 32 of its
// 848 instructions.
extern const tovrel_class_rows tovrel_stage1_class_rows;

// The vectors classification compares with.
struct tovrel_class_vectors {
  __m256i whitespace_table, structural_table, quote, backslash, bit5, last_control;
  tovrel_utf8_vectors utf8;
};

// The vectors loaded from `rows`, each through `Hide` (tovrel_opaque, or
// tovrel_shown).
template <__m256i (*Hide)(__m256i)>
static inline tovrel_class_vectors tovrel_class_vectors_of(const tovrel_class_rows &rows) {
  return {Hide(tovrel_row_vector(rows.whitespace_table)),
          Hide(tovrel_row_vector(rows.structural_table)),
          Hide(tovrel_row_vector(rows.quote)),
          Hide(tovrel_row_vector(rows.backslash)),
          Hide(tovrel_row_vector(rows.bit5)),
          Hide(tovrel_row_vector(rows.last_control)),
          tovrel_utf8_vectors_of<Hide>(rows.utf8)};
}

static inline uint32_t tovrel_mask_of(__m256i bytes) { return static_cast<uint32_t>(_mm256_movemask_epi8(bytes)); }

static inline tovrel_half_classes tovrel_classify_half(__m256i v, const tovrel_class_vectors &k) {
  const __m256i whitespace = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(k.whitespace_table, v), v);
  const __m256i structural =
      _mm256_cmpeq_epi8(_mm256_shuffle_epi8(k.structural_table, v), _mm256_or_si256(v, k.bit5));
  // Bytes below 0x20: the unsigned minimum with 0x1F leaves them unchanged.
  const __m256i controls = _mm256_cmpeq_epi8(_mm256_min_epu8(v, k.last_control), v);
  return {tovrel_mask_of(structural), tovrel_mask_of(whitespace), tovrel_mask_of(controls)};
}

static inline tovrel_string_bytes_mask tovrel_string_bytes_of(__m256i lo, __m256i hi, const tovrel_class_vectors &k) {
  return {tovrel_join(tovrel_mask_of(_mm256_cmpeq_epi8(lo, k.quote)), tovrel_mask_of(_mm256_cmpeq_epi8(hi, k.quote))),
          tovrel_join(tovrel_mask_of(_mm256_cmpeq_epi8(lo, k.backslash)),
                      tovrel_mask_of(_mm256_cmpeq_epi8(hi, k.backslash)))};
}

// Whether the tape marks the closing quote of every string that holds a
// backslash (see tovrel_escaped_string_bit): the parse's own tape does, the
// public tape of tovrel_stage1_build_tape does not.
enum class tovrel_tape_marks { none, escaped_strings };

// State carried from one block to the next.
struct tovrel_fast_state {
  uint64_t in_string;       // all ones when the last block ended inside a string
  uint64_t escaped;         // 1 when the next block's first byte is escaped
  uint64_t after_sep;       // 1 when the byte before the block is a separator (or there is none)
  uint64_t escape_pending;  // 1 when the string open at the block's end holds a backslash
  bool saw_backslash;       // a backslash was met
  tovrel_utf8_state utf8;
};

// The closing quotes among `closers` whose string holds one of
// `backslashes` (all inside strings), for a block; `*pending` (0 or 1) says
// whether the string open at the block's start holds one, and becomes
// whether the string open at its end does. Every byte but a closing quote
// is a one in ~closers, so adding a backslash's bit carries up to the first
// closing quote above it, its string's own, and sets that bit; a carry out
// of bit 63 is a string still open.
static inline uint64_t tovrel_escaped_closers(uint64_t closers, uint64_t backslashes, uint64_t *pending) {
  unsigned long long sum;
  *pending = _addcarry_u64(static_cast<unsigned char>(*pending), ~closers, backslashes, &sum);
  return sum & closers;
}

// True for a block with no quote and no backslash (`bytes`) that lies
// wholly inside the string open before it and holds only bytes from 0x20
// to 0x7F (long string contents are mostly such blocks): it adds no entry
// and leaves every fact as it was but the UTF-8 check's last bytes, set
// here. False, with nothing changed, for any other block.
static inline bool tovrel_skip_quiet_block(__m256i lo, __m256i hi, tovrel_string_bytes_mask bytes,
                                           const tovrel_class_vectors &k, tovrel_fast_state *st) {
  if (!st->in_string || (bytes.quotes | bytes.backslashes | st->escaped | st->utf8.open)) return false;
  // Signed, the bytes below 0x20 are the control bytes and those from 0x80.
  const __m256i loud = _mm256_or_si256(_mm256_cmpgt_epi8(k.bit5, lo), _mm256_cmpgt_epi8(k.bit5, hi));
  if (!_mm256_testz_si256(loud, loud)) return false;
  st->utf8.previous = hi;
  st->after_sep = 0;
  return true;
}

// Indexes one 64-byte block, whose quotes and backslashes are `bytes`, into
// `*tokens`, the bits of its tape entries, and, when the tape marks them,
// `*marked` the closing quotes among those whose string holds a backslash.
// False when the block shows the input must be declined.
template <tovrel_tape_marks Marks>
static inline bool tovrel_fast_block(__m256i lo, __m256i hi, tovrel_string_bytes_mask bytes,
                                     const tovrel_class_vectors &k, tovrel_fast_state *st, uint64_t *tokens,
                                     uint64_t *marked) {
  const tovrel_half_classes cls_lo = tovrel_classify_half(lo, k);
  const tovrel_half_classes cls_hi = tovrel_classify_half(hi, k);
  const uint64_t backslashes = bytes.backslashes;
  uint64_t quote_bits = bytes.quotes;
  if (__builtin_expect((backslashes | st->escaped) != 0, 0)) {
    quote_bits &= ~tovrel_escaped_after_runs(backslashes, &st->escaped);
    st->saw_backslash = true;
  }
  // Bytes inside a string; an opening quote counts as inside, a closing one as outside.
  const uint64_t string_mask = tovrel_prefix_xor64(quote_bits) ^ st->in_string;
  const uint64_t structural = tovrel_join(cls_lo.structural, cls_hi.structural);
  const uint64_t whitespace = tovrel_join(cls_lo.whitespace, cls_hi.whitespace);
  const uint64_t controls = tovrel_join(cls_lo.controls, cls_hi.controls);
  constexpr bool marks = Marks == tovrel_tape_marks::escaped_strings;
  if constexpr (marks) *marked = 0;
  if (backslashes | (marks ? st->escape_pending : 0)) {
    if (backslashes & ~string_mask) return false;  // declined: a backslash outside a string
    if constexpr (marks) *marked = tovrel_escaped_closers(quote_bits & ~string_mask, backslashes, &st->escape_pending);
  }
  // Declined: a control byte inside a string, or one outside that is no whitespace.
  if (controls & (string_mask | ~whitespace)) return false;
  if (!tovrel_utf8_block(lo, hi, k.utf8, &st->utf8)) return false;
  // Bytes that end a bare run: structurals and whitespace outside strings, and quotes.
  const uint64_t separators = ((structural | whitespace) & ~string_mask) | quote_bits;
  // First bytes of bare runs: bytes outside strings that are no separator
  // and follow one.
  const uint64_t run_starts = ~(string_mask | separators) & ((separators << 1) | st->after_sep);
  st->in_string = static_cast<uint64_t>(static_cast<int64_t>(string_mask) >> 63);
  st->after_sep = separators >> 63;
  *tokens = (structural & ~string_mask) | quote_bits | run_starts;
  return true;
}

// Appends the offsets of `bits` (a block at `base`) one push at a time, so
// that growth and failure happen exactly at the entry that does not fit.
// Kept out of line: the block loop then holds no call and keeps its
// constants and state in registers.
[[gnu::noinline]] static bool tovrel_fast_push_each(tovrel_tape_t *tape, uint32_t base, uint64_t bits) {
  while (bits) {
    if (!tovrel_tape_push(tape, base + static_cast<uint32_t>(__builtin_ctzll(bits)))) return false;
    bits &= bits - 1;
  }
  return true;
}

// Sets the mark on the closing quotes `marked` of a block among its
// entries, which start at `first` (one per bit of `tokens`).
static inline void tovrel_mark_escaped(uint32_t *first, uint64_t tokens, uint64_t marked) {
  while (marked) {
    const uint64_t below = (marked & (0 - marked)) - 1;
    first[__builtin_popcountll(tokens & below)] |= tovrel_escaped_string_bit;
    marked &= marked - 1;
  }
}

// A block indexed but not yet written. The main loop writes each block's
// entries while it indexes the next one, so the writer's branches test a
// mask that was ready long before: a misprediction then costs a refill,
// not the refill plus the whole latency of indexing the block. The pending
// block is always the one just before the block being indexed (a quiet
// block pends with no entries), so its offset is known from the loop's.
struct tovrel_indexed_block {
  uint64_t tokens;  // its tape entries
  uint64_t marked;  // the closing quotes among them that the tape marks
};

// Writes the entries of `block` (a block at `base`) at `out`, in front of
// the 64 free entries the caller guarantees, and returns the end of them. A block without
// entries (the one pending before the first, a block of string content or
// blank space) writes nothing: the test is on a mask ready long before.
template <tovrel_tape_marks Marks>
static inline uint32_t *tovrel_write_block(uint32_t *out, uint32_t base, const tovrel_indexed_block &block) {
  if (!block.tokens) return out;
  uint32_t *const first = out;
  out = tovrel_write_offsets(out, base, block.tokens);
  if (Marks == tovrel_tape_marks::escaped_strings && block.marked) {
    tovrel_mark_escaped(first, block.tokens, block.marked);
  }
  return out;
}

// Appends the entries of `block` (a block at `base`) to `tape`, one push at
// a time when fewer than 64 entries are free; false when a push fails.
template <tovrel_tape_marks Marks>
static inline bool tovrel_append_block(tovrel_tape_t *tape, uint32_t base, const tovrel_indexed_block &block) {
  if (tape->capacity - tape->count >= 64) {
    tape->count = static_cast<size_t>(tovrel_write_block<Marks>(tape->indices + tape->count, base, block) - tape->indices);
    return true;
  }
  const size_t first = tape->count;
  if (!tovrel_fast_push_each(tape, base, block.tokens)) return false;
  if (Marks == tovrel_tape_marks::escaped_strings && block.marked) {
    tovrel_mark_escaped(tape->indices + first, block.tokens, block.marked);
  }
  return true;
}

// Indexes the 64 bytes at `p` into `*block`, no entries for a quiet block;
// false when the block shows the input must be declined.
template <tovrel_tape_marks Marks>
static inline bool tovrel_index_block(const char *p, const tovrel_class_vectors &k, tovrel_fast_state *st,
                                      tovrel_indexed_block *block) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
  const tovrel_string_bytes_mask bytes = tovrel_string_bytes_of(lo, hi, k);
  uint64_t tokens = 0, marked = 0;
  if (!tovrel_skip_quiet_block(lo, hi, bytes, k, st) &&
      !tovrel_fast_block<Marks>(lo, hi, bytes, k, st, &tokens, &marked)) {
    return false;
  }
  *block = {tokens, marked};
  return true;
}

// Shuffle controls that move the 32 bytes ending a text down by n bytes
// (n < 32), 16 of them from entry n on, the same in both lanes: entry m
// takes byte m of the lane for m < 16 (tovrel_low_lane_picks), or byte
// m - 16 of the lane above it for m from 16 to 31 (tovrel_high_lane_picks);
// 0x80 takes nothing.
constexpr std::array<uint8_t, 48> tovrel_make_lane_picks(unsigned first) {
  std::array<uint8_t, 48> picks{};
  for (unsigned m = 0; m < picks.size(); m++) {
    picks[m] = m >= first && m < first + 16 ? static_cast<uint8_t>(m - first) : 0x80;
  }
  return picks;
}
inline constexpr std::array<uint8_t, 48> tovrel_low_lane_picks = tovrel_make_lane_picks(0);
inline constexpr std::array<uint8_t, 48> tovrel_high_lane_picks = tovrel_make_lane_picks(16);

static inline __m256i tovrel_broadcast_picks(const std::array<uint8_t, 48> &picks, size_t n) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(picks.data() + n)));
}

// The 32 bytes from end - 32 + n (n < 32) of a text that ends at `end` and
// holds at least 32 bytes, those past the end made spaces. One load that
// ends at the text's end, moved down in registers: no byte outside the text
// is read, and no load waits on stores of a padded copy. The bytes are
// XORed with spaces around the shuffles, so the zeros they leave become
// spaces.
static inline __m256i tovrel_last_bytes_moved_down(const char *end, size_t n, __m256i spaces) {
  const __m256i bytes =
      _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(end - 32)), spaces);
  const __m256i high_lane_down = _mm256_permute2x128_si256(bytes, bytes, 0x81);  // zeros above it
  const __m256i from_lane = _mm256_shuffle_epi8(bytes, tovrel_broadcast_picks(tovrel_low_lane_picks, n));
  const __m256i from_above =
      _mm256_shuffle_epi8(high_lane_down, tovrel_broadcast_picks(tovrel_high_lane_picks, n));
  return _mm256_xor_si256(_mm256_or_si256(from_lane, from_above), spaces);
}

// The last, partial block of a text (json[i, length), fewer than 64
// bytes), padded with spaces: they end any bare run, stay inside an open
// string and are never recorded. A text under 32 bytes has no 32 bytes to
// load and goes through a padded copy.
static inline void tovrel_load_last_block(const char *json, size_t i, size_t length, __m256i spaces, __m256i *lo,
                                          __m256i *hi) {
  const size_t rest = length - i;
  if (rest > 32) {
    *lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(json + i));
    *hi = tovrel_last_bytes_moved_down(json + length, 64 - rest, spaces);
  } else if (length >= 32) {
    *lo = tovrel_last_bytes_moved_down(json + length, 32 - rest, spaces);
    *hi = spaces;
  } else {
    alignas(32) char last[32];
    memset(last, ' ', sizeof last);
    memcpy(last, json + i, rest);
    *lo = _mm256_load_si256(reinterpret_cast<const __m256i *>(last));
    *hi = spaces;
  }
}

// The block loop of a long text goes two blocks a turn: each one's entries
// are written while the other is indexed, and the first, written within the
// turn, never moves into the pending block's place. That saves the moves and,
// through the registers it frees, spills (4-5 % fewer instructions per
// block). A short text has short runs only (its tape starts with 256
// entries), and parses of texts of a few blocks ran up to 14 % slower
// through that loop; its own instance goes one block a turn, two only in a
// run of four blocks. The turns are written out in each loop rather than
// shared through a helper: passing the writer's position by pointer gave
// the long loop 4 % more instructions.
enum class tovrel_text_size { short_text, long_text };
inline constexpr size_t tovrel_long_text_from = 2048;  // bytes

// The fast indexer of tovrel_stage1_fast for one size of text. Kept out of
// line, so that each has registers of its own.
template <tovrel_tape_marks Marks, tovrel_text_size Size>
[[gnu::noinline]] static tovrel_fast_stage1_result tovrel_stage1_fast_blocks(const char *json, size_t length,
                                                                             tovrel_tape_t *tape, bool *has_backslash) {
  constexpr bool marks = Marks == tovrel_tape_marks::escaped_strings;
  if (length > (marks ? tovrel_escaped_string_bit - 1 : 0xFFFFFFFFu)) return TOVREL_FAST_DECLINED;
  const size_t first_count = tape->count;
  tovrel_fast_state st{0, 0, 1, 0, false, tovrel_utf8_start()};
  const tovrel_class_vectors k = Size == tovrel_text_size::long_text
                                    ? tovrel_class_vectors_of<tovrel_opaque>(tovrel_class_row_values)
                                    : tovrel_class_vectors_of<tovrel_shown>(tovrel_stage1_class_rows);
  const size_t blocks_end = length & ~size_t{63};
  size_t i = 0;
  tovrel_indexed_block pending{0, 0};
  while (i != blocks_end) {
    // Runs of as many blocks as the free entries surely hold at 64 entries
    // each, so the block loop tests no room; the tape's fields live in
    // locals meanwhile.
    uint32_t *const indices = tape->indices;
    uint32_t *out = indices + tape->count;
    for (;;) {
      const size_t room_bytes = (tape->capacity - static_cast<size_t>(out - indices)) / 64 * 64;
      if (i == blocks_end || room_bytes == 0) break;
      const size_t run_end = blocks_end - i > room_bytes ? i + room_bytes : blocks_end;
      if constexpr (Size == tovrel_text_size::long_text) {
        for (; run_end - i >= 128; i += 128) {
          tovrel_indexed_block first{0, 0};
          if (!tovrel_index_block<Marks>(json + i, k, &st, &first)) return TOVREL_FAST_DECLINED;
          out = tovrel_write_block<Marks>(out, static_cast<uint32_t>(i) - 64, pending);
          if (!tovrel_index_block<Marks>(json + i + 64, k, &st, &pending)) return TOVREL_FAST_DECLINED;
          out = tovrel_write_block<Marks>(out, static_cast<uint32_t>(i), first);
        }
        if (i != run_end) {
          tovrel_indexed_block block{0, 0};
          if (!tovrel_index_block<Marks>(json + i, k, &st, &block)) return TOVREL_FAST_DECLINED;
          out = tovrel_write_block<Marks>(out, static_cast<uint32_t>(i) - 64, pending);
          pending = block;
          i += 64;
        }
      } else {
        if (run_end - i >= 256) {
          for (; run_end - i >= 128; i += 128) {
            tovrel_indexed_block first{0, 0};
            if (!tovrel_index_block<Marks>(json + i, k, &st, &first)) return TOVREL_FAST_DECLINED;
            out = tovrel_write_block<Marks>(out, static_cast<uint32_t>(i) - 64, pending);
            if (!tovrel_index_block<Marks>(json + i + 64, k, &st, &pending)) return TOVREL_FAST_DECLINED;
            out = tovrel_write_block<Marks>(out, static_cast<uint32_t>(i), first);
          }
        }
        for (; i != run_end; i += 64) {
          tovrel_indexed_block block{0, 0};
          if (!tovrel_index_block<Marks>(json + i, k, &st, &block)) return TOVREL_FAST_DECLINED;
          out = tovrel_write_block<Marks>(out, static_cast<uint32_t>(i) - 64, pending);
          pending = block;
        }
      }
    }
    tape->count = static_cast<size_t>(out - indices);
    if (!tovrel_append_block<Marks>(tape, static_cast<uint32_t>(i) - 64, pending)) return TOVREL_FAST_PUSH_FAILED;
    pending = {0, 0};
    if (i == blocks_end) break;
    // Near capacity: one block pushed entry by entry.
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(json + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(json + i + 32));
    tovrel_indexed_block block{0, 0};
    if (!tovrel_fast_block<Marks>(lo, hi, tovrel_string_bytes_of(lo, hi, k), k, &st, &block.tokens, &block.marked)) {
      return TOVREL_FAST_DECLINED;
    }
    if (!tovrel_append_block<Marks>(tape, static_cast<uint32_t>(i), block)) return TOVREL_FAST_PUSH_FAILED;
    i += 64;
  }
  if (i < length) {
    __m256i lo, hi;
    tovrel_load_last_block(json, i, length, k.bit5, &lo, &hi);  // bit5 holds spaces, 0x20
    tovrel_indexed_block block{0, 0};
    if (!tovrel_fast_block<Marks>(lo, hi, tovrel_string_bytes_of(lo, hi, k), k, &st, &block.tokens, &block.marked)) {
      return TOVREL_FAST_DECLINED;
    }
    if (!tovrel_append_block<Marks>(tape, static_cast<uint32_t>(i), block)) return TOVREL_FAST_PUSH_FAILED;
  }
  if (st.in_string || st.utf8.open || tape->count == first_count) return TOVREL_FAST_DECLINED;
  *has_backslash = st.saw_backslash;
  return TOVREL_FAST_TAPE;
}

// Appends the tape of json[0, length) to `tape`, as the reference indexer
// would, or declines. `*has_backslash` tells whether the input holds one.
// With `Marks`, the closing quote of every string that holds a backslash is
// marked, and inputs from 2^31 bytes, whose offsets need that bit, are
// declined.
template <tovrel_tape_marks Marks = tovrel_tape_marks::none>
static inline tovrel_fast_stage1_result tovrel_stage1_fast(const char *json, size_t length, tovrel_tape_t *tape,
                                                           bool *has_backslash) {
  if (length < tovrel_long_text_from) {
    return tovrel_stage1_fast_blocks<Marks, tovrel_text_size::short_text>(json, length, tape, has_backslash);
  }
  return tovrel_stage1_fast_blocks<Marks, tovrel_text_size::long_text>(json, length, tape, has_backslash);
}

// Appends the tape of json[0, length) to `tape`, as the reference indexer
// does (same entries, same verdict), with the closing quote of each string
// that holds a backslash marked when the fast indexer built it. `*facts` is
// what the fast indexer proved about the input (nothing when it declined).
static inline bool tovrel_index(const char *json, size_t length, tovrel_tape_t *tape, tovrel_string_facts *facts) {
  *facts = tovrel_string_facts::none;
  const size_t first_count = tape->count;
  bool has_backslash = true;
  switch (tovrel_stage1_fast<tovrel_tape_marks::escaped_strings>(json, length, tape, &has_backslash)) {
    case TOVREL_FAST_TAPE:
      *facts = has_backslash ? tovrel_string_facts::marked : tovrel_string_facts::no_backslash;
      return true;
    case TOVREL_FAST_PUSH_FAILED:
      return false;
    case TOVREL_FAST_DECLINED:
      tape->count = first_count;
      break;
  }
  return tovrel_stage1_avx2(json, length, tape);
}

// Appends the public tape of json[0, length) (no marks): the reference
// indexer's, built by the fast one where it can.
static inline bool tovrel_index_unmarked(const char *json, size_t length, tovrel_tape_t *tape) {
  const size_t first_count = tape->count;
  bool has_backslash;
  switch (tovrel_stage1_fast(json, length, tape, &has_backslash)) {
    case TOVREL_FAST_TAPE:
      return true;
    case TOVREL_FAST_PUSH_FAILED:
      return false;
    case TOVREL_FAST_DECLINED:
      tape->count = first_count;
      break;
  }
  return tovrel_stage1_avx2(json, length, tape);
}

#endif
