// UTF-8 validation of 64-byte blocks for the fast indexer, accepting
// exactly the well-formed sequences of RFC 3629 (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF).
//
// Every fault but one shows in a pair of adjacent bytes: looked up by the
// first byte's two nibbles and the second byte's high nibble, three 16-entry
// tables give a bit per kind of faulty pair, and their AND is nonzero
// exactly on a faulty pair. The one fault a pair cannot show is a
// continuation byte too many or too few: a pair of continuation bytes is
// right exactly when a three- or four-byte lead stands two or three bytes
// before the second one, so that pair class is XORed with "such a lead
// stands there". A block of ASCII that follows a complete sequence needs
// none of it.
#ifndef TOVREL_STAGE1_UTF8_BLOCKS_H
#define TOVREL_STAGE1_UTF8_BLOCKS_H

#include <immintrin.h>

#include <array>
#include <cstdint>

// A set of nibble values: bit n stands for the nibble n.
constexpr uint16_t tovrel_nibbles(unsigned first, unsigned last) {
  return static_cast<uint16_t>(((2u << last) - 1) & ~((1u << first) - 1));
}
inline constexpr uint16_t tovrel_any_nibble = 0xFFFF;
inline constexpr uint16_t tovrel_continuation_high = tovrel_nibbles(0x8, 0xB);  // 80..BF
inline constexpr uint16_t tovrel_other_high = static_cast<uint16_t>(~tovrel_continuation_high);

// A kind of faulty byte pair: a byte whose high nibble is in `first_high`
// and low nibble in `first_low`, followed by one whose high nibble is in
// `second_high`.
struct tovrel_utf8_pair_rule {
  uint8_t bit;
  uint16_t first_high, first_low, second_high;
};

// Kinds that share a bit must together still be a product of three nibble
// sets (checked below), so that the three lookups AND to exactly their union.
inline constexpr uint8_t tovrel_utf8_two_continuations = 0x80;
inline constexpr tovrel_utf8_pair_rule tovrel_utf8_pair_rules[] = {
    // A lead byte (C0..FF) without a continuation byte after it.
    {0x01, tovrel_nibbles(0xC, 0xF), tovrel_any_nibble, tovrel_other_high},
    // A continuation byte after an ASCII byte.
    {0x02, tovrel_nibbles(0x0, 0x7), tovrel_any_nibble, tovrel_continuation_high},
    // C0 and C1: overlong two-byte forms.
    {0x04, tovrel_nibbles(0xC, 0xC), tovrel_nibbles(0x0, 0x1), tovrel_continuation_high},
    // E0 80..9F: overlong three-byte forms.
    {0x08, tovrel_nibbles(0xE, 0xE), tovrel_nibbles(0x0, 0x0), tovrel_nibbles(0x8, 0x9)},
    // ED A0..BF: UTF-16 surrogates.
    {0x10, tovrel_nibbles(0xE, 0xE), tovrel_nibbles(0xD, 0xD), tovrel_nibbles(0xA, 0xB)},
    // F4..FF 90..BF: past U+10FFFF.
    {0x20, tovrel_nibbles(0xF, 0xF), tovrel_nibbles(0x4, 0xF), tovrel_nibbles(0x9, 0xB)},
    // F5..FF 80..8F: past U+10FFFF.
    {0x40, tovrel_nibbles(0xF, 0xF), tovrel_nibbles(0x5, 0xF), tovrel_nibbles(0x8, 0x8)},
    // F0 80..8F: overlong four-byte forms.
    {0x40, tovrel_nibbles(0xF, 0xF), tovrel_nibbles(0x0, 0x0), tovrel_nibbles(0x8, 0x8)},
    // Two continuation bytes: a fault unless a lead owes the second one.
    {tovrel_utf8_two_continuations, tovrel_continuation_high, tovrel_any_nibble, tovrel_continuation_high},
};

enum tovrel_utf8_nibble_role { TOVREL_FIRST_HIGH, TOVREL_FIRST_LOW, TOVREL_SECOND_HIGH };

// Entry n of a table: the bits of the kinds whose nibble set for `role` holds n.
constexpr std::array<uint8_t, 16> tovrel_utf8_table(tovrel_utf8_nibble_role role) {
  std::array<uint8_t, 16> table{};
  for (const tovrel_utf8_pair_rule &rule : tovrel_utf8_pair_rules) {
    const uint16_t set = role == TOVREL_FIRST_HIGH  ? rule.first_high
                         : role == TOVREL_FIRST_LOW ? rule.first_low
                                                    : rule.second_high;
    for (unsigned n = 0; n < 16; n++) {
      if (set & (1u << n)) table[n] = static_cast<uint8_t>(table[n] | rule.bit);
    }
  }
  return table;
}
inline constexpr std::array<uint8_t, 16> tovrel_utf8_first_high = tovrel_utf8_table(TOVREL_FIRST_HIGH);
inline constexpr std::array<uint8_t, 16> tovrel_utf8_first_low = tovrel_utf8_table(TOVREL_FIRST_LOW);
inline constexpr std::array<uint8_t, 16> tovrel_utf8_second_high = tovrel_utf8_table(TOVREL_SECOND_HIGH);

// True when the three lookups AND to exactly the bits of the kinds each
// nibble triple belongs to, for all 4096 triples.
constexpr bool tovrel_utf8_tables_are_exact() {
  for (unsigned h = 0; h < 16; h++) {
    for (unsigned l = 0; l < 16; l++) {
      for (unsigned s = 0; s < 16; s++) {
        uint8_t expected = 0;
        for (const tovrel_utf8_pair_rule &rule : tovrel_utf8_pair_rules) {
          if ((rule.first_high >> h) & (rule.first_low >> l) & (rule.second_high >> s) & 1) {
            expected = static_cast<uint8_t>(expected | rule.bit);
          }
        }
        if ((tovrel_utf8_first_high[h] & tovrel_utf8_first_low[l] & tovrel_utf8_second_high[s]) != expected) {
          return false;
        }
      }
    }
  }
  return true;
}
static_assert(tovrel_utf8_tables_are_exact());

// A 32-byte row: one vector's bytes, kept in memory.
using tovrel_row = std::array<uint8_t, 32>;

constexpr tovrel_row tovrel_row_of(uint8_t byte) {
  tovrel_row row{};
  for (uint8_t &b : row) b = byte;
  return row;
}

// A 16-entry table in both 128-bit lanes, for vpshufb.
constexpr tovrel_row tovrel_row_twice(const std::array<uint8_t, 16> &lane) {
  tovrel_row row{};
  for (unsigned n = 0; n < row.size(); n++) row[n] = lane[n % 16];
  return row;
}

static inline __m256i tovrel_row_vector(const tovrel_row &row) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(row.data()));
}

// A constant vector hidden from the optimizer. The block loops of long
// texts make their constants once per input through this; otherwise the
// compiler, short of registers, rebuilds each one from an immediate in
// every block (two or three instructions) instead of reading it back from
// memory as an operand.
static inline __m256i tovrel_opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

// A vector the optimizer may see, for loops whose constants are loads it
// can repeat where a register runs short.
static inline __m256i tovrel_shown(__m256i v) { return v; }

// The vectors the check compares with, as rows.
struct tovrel_utf8_rows {
  alignas(32) tovrel_row first_high, first_low, second_high, low_nibble, third_bound, fourth_bound,
      two_continuations, open_limits;
};

constexpr tovrel_utf8_rows tovrel_make_utf8_rows() {
  tovrel_utf8_rows rows{};
  rows.first_high = tovrel_row_twice(tovrel_utf8_first_high);
  rows.first_low = tovrel_row_twice(tovrel_utf8_first_low);
  rows.second_high = tovrel_row_twice(tovrel_utf8_second_high);
  rows.low_nibble = tovrel_row_of(0x0F);
  // Saturating subtraction of these leaves at least 0x80 exactly from
  // E0..FF and from F0..FF.
  rows.third_bound = tovrel_row_of(0xE0 - 0x80);
  rows.fourth_bound = tovrel_row_of(0xF0 - 0x80);
  rows.two_continuations = tovrel_row_of(tovrel_utf8_two_continuations);
  // Exceeded by a lead among the last three bytes that needs more bytes
  // than are left: byte 29 F0..FF, byte 30 E0..FF, byte 31 C0..FF.
  rows.open_limits = tovrel_row_of(0xFF);
  rows.open_limits[29] = 0xEF;
  rows.open_limits[30] = 0xDF;
  rows.open_limits[31] = 0xBF;
  return rows;
}

// The vectors the check compares with.
struct tovrel_utf8_vectors {
  __m256i first_high, first_low, second_high, low_nibble, third_bound, fourth_bound, two_continuations, open_limits;
};

// The vectors loaded from `rows`, each through `Hide` (tovrel_opaque or
// tovrel_shown).
template <__m256i (*Hide)(__m256i)>
static inline tovrel_utf8_vectors tovrel_utf8_vectors_of(const tovrel_utf8_rows &rows) {
  return {Hide(tovrel_row_vector(rows.first_high)),  Hide(tovrel_row_vector(rows.first_low)),
          Hide(tovrel_row_vector(rows.second_high)), Hide(tovrel_row_vector(rows.low_nibble)),
          Hide(tovrel_row_vector(rows.third_bound)), Hide(tovrel_row_vector(rows.fourth_bound)),
          Hide(tovrel_row_vector(rows.two_continuations)), Hide(tovrel_row_vector(rows.open_limits))};
}

// Carried from block to block.
struct tovrel_utf8_state {
  __m256i previous;  // the last 32 bytes seen (zeros, which are ASCII, at first)
  uint32_t open;     // nonzero when they end inside a sequence
};

static inline tovrel_utf8_state tovrel_utf8_start() { return {_mm256_setzero_si256(), 0}; }

// Faults of the 32 bytes `cur`, which follow the 32 bytes `prev`: nonzero
// bytes where a faulty pair ends or a lead's continuation count is wrong.
static inline __m256i tovrel_utf8_faults32(__m256i cur, __m256i prev, const tovrel_utf8_vectors &k) {
  // prevN holds at byte k the input byte N places before byte k of `cur`.
  const __m256i joined = _mm256_permute2x128_si256(prev, cur, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(cur, joined, 15);
  const __m256i prev2 = _mm256_alignr_epi8(cur, joined, 14);
  const __m256i prev3 = _mm256_alignr_epi8(cur, joined, 13);
  const __m256i first_high =
      _mm256_shuffle_epi8(k.first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), k.low_nibble));
  const __m256i first_low = _mm256_shuffle_epi8(k.first_low, _mm256_and_si256(prev1, k.low_nibble));
  const __m256i second_high =
      _mm256_shuffle_epi8(k.second_high, _mm256_and_si256(_mm256_srli_epi16(cur, 4), k.low_nibble));
  const __m256i pair_faults = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
  // Bit 7 set where byte k - 2 is E0..FF or byte k - 3 is F0..FF.
  const __m256i owed =
      _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(prev2, k.third_bound), _mm256_subs_epu8(prev3, k.fourth_bound)),
                       k.two_continuations);
  return _mm256_xor_si256(pair_faults, owed);
}

// True when the 32 bytes end inside a sequence.
static inline bool tovrel_utf8_ends_open(__m256i v, const tovrel_utf8_vectors &k) {
  const __m256i excess = _mm256_subs_epu8(v, k.open_limits);
  return _mm256_testz_si256(excess, excess) == 0;
}

// Checks the 64-byte block lo, hi; false on a fault. Blocks of ASCII after
// a complete sequence are settled by one test.
static inline bool tovrel_utf8_block(__m256i lo, __m256i hi, const tovrel_utf8_vectors &k, tovrel_utf8_state *st) {
  const __m256i previous = st->previous;
  st->previous = hi;
  if ((static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(lo, hi))) | st->open) == 0) return true;
  const __m256i faults = _mm256_or_si256(tovrel_utf8_faults32(lo, previous, k), tovrel_utf8_faults32(hi, lo, k));
  st->open = tovrel_utf8_ends_open(hi, k);
  return _mm256_testz_si256(faults, faults) != 0;
}

#endif
