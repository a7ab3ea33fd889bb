// UTF-8 validation 32 bytes at a time. It accepts exactly the well-formed
// sequences of RFC 3629: no overlong forms, no encoded surrogates, nothing
// above U+10FFFF.
#ifndef TOVREL_STAGE2_UTF8_H
#define TOVREL_STAGE2_UTF8_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// True when bytes [p, p + len) are well-formed UTF-8 (the automaton's
// verdict), checked 32 bytes at a time with bit masks:
//  - every continuation byte is one that a lead byte expects, and every
//    expected byte is a continuation byte;
//  - no byte is C0, C1 or F5..FF;
//  - the byte after E0, ED, F0 and F4 lies in the narrower range those
//    leads allow (no overlong forms, surrogates or code points past U+10FFFF).
// Expectations and lead flags carry from one block to the next; the last
// partial block is copied into a zeroed block, so a cut sequence fails.
struct tovrel_utf8_carry {
  uint32_t expected;  // continuation bytes owed to the next block (bits 0-2)
  uint32_t after_e0, after_ed, after_f0, after_f4;  // the block ended on that lead
};

// Bit k set where byte k is at least `x` (unsigned).
static inline uint32_t tovrel_bytes_at_least(__m256i v, uint8_t x) {
  __m256i bound = _mm256_set1_epi8(static_cast<char>(x));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, bound), v)));
}

static inline uint32_t tovrel_bytes_equal(__m256i v, uint8_t x) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(x)))));
}

// Checks one block; false on a fault.
static inline bool tovrel_utf8_block(__m256i v, tovrel_utf8_carry *carry) {
  const uint32_t ge80 = static_cast<uint32_t>(_mm256_movemask_epi8(v));
  if (ge80 == 0 && carry->expected == 0) {
    carry->after_e0 = carry->after_ed = carry->after_f0 = carry->after_f4 = 0;
    return true;
  }
  const uint32_t ge90 = tovrel_bytes_at_least(v, 0x90), geA0 = tovrel_bytes_at_least(v, 0xA0);
  const uint32_t geC0 = tovrel_bytes_at_least(v, 0xC0), geC2 = tovrel_bytes_at_least(v, 0xC2);
  const uint32_t geE0 = tovrel_bytes_at_least(v, 0xE0), geF0 = tovrel_bytes_at_least(v, 0xF0);
  const uint32_t geF5 = tovrel_bytes_at_least(v, 0xF5);
  const uint32_t continuation = ge80 & ~geC0;      // 80..BF
  const uint64_t leads = geC2 & ~geF5;             // C2..F4: one or more to follow
  const uint64_t leads3or4 = geE0 & ~geF5;         // E0..F4: two or more
  const uint64_t leads4 = geF0 & ~geF5;            // F0..F4: three
  const uint32_t never = (geC0 & ~geC2) | geF5;    // C0, C1, F5..FF
  const uint64_t owed = (leads << 1) | (leads3or4 << 2) | (leads4 << 3) | carry->expected;
  // The byte right after each special lead, shifted into place.
  const uint32_t e0 = tovrel_bytes_equal(v, 0xE0), ed = tovrel_bytes_equal(v, 0xED);
  const uint32_t f0 = tovrel_bytes_equal(v, 0xF0), f4 = tovrel_bytes_equal(v, 0xF4);
  const uint32_t after_e0 = (e0 << 1) | carry->after_e0, after_ed = (ed << 1) | carry->after_ed;
  const uint32_t after_f0 = (f0 << 1) | carry->after_f0, after_f4 = (f4 << 1) | carry->after_f4;
  const uint32_t narrow = (after_e0 & ~geA0) | (after_ed & geA0) | (after_f0 & ~ge90) | (after_f4 & ge90);
  carry->expected = static_cast<uint32_t>(owed >> 32);
  carry->after_e0 = e0 >> 31;
  carry->after_ed = ed >> 31;
  carry->after_f0 = f0 >> 31;
  carry->after_f4 = f4 >> 31;
  return (static_cast<uint32_t>(owed) ^ continuation) == 0 && (never | narrow) == 0;
}

static inline bool tovrel_utf8_validate(const unsigned char *p, size_t len) {
  tovrel_utf8_carry carry = {0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    if (!tovrel_utf8_block(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i)), &carry)) return false;
  }
  alignas(32) unsigned char tail[32] = {0};
  memcpy(tail, p + i, len - i);
  // The zero bytes after the tail are ASCII: any sequence still open fails.
  return tovrel_utf8_block(_mm256_load_si256(reinterpret_cast<const __m256i *>(tail)), &carry) &&
         carry.expected == 0;
}

#endif
