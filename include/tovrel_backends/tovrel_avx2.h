// Stage-1 structural indexer, AVX2 + PCLMULQDQ backend.
//
// The input is read in 32-byte windows. A window without a backslash (and
// with no escape pending from the previous one) is classified with vector
// compares; a window holding a backslash, the window after a pending escape
// and the final partial window are walked byte by byte, since escapes need
// sequential state. Nothing is read outside [json, json + length).
#ifndef TOVREL_BACKENDS_AVX2_H
#define TOVREL_BACKENDS_AVX2_H

#include <immintrin.h>

#include "../tovrel_tape.h"

// State carried from one window to the next.
struct tovrel_stage1_state {
  uint32_t prev_in_string;  // all ones when the last window ended inside a string
  bool escaped;             // a backslash inside a string awaits its byte
  bool prev_was_sep;        // the byte before the window was a separator (or none)
};

static inline bool tovrel_is_json_ws(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static inline bool tovrel_is_json_structural(unsigned char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// Walks bytes [begin, end). False when a push fails or a byte below 0x20
// appears inside a string (this path alone checks that).
static inline bool tovrel_stage1_bytewise(const unsigned char *json, size_t begin, size_t end,
                                          tovrel_stage1_state *st, tovrel_tape_t *tape) {
  for (size_t p = begin; p < end; p++) {
    unsigned char c = json[p];
    if (st->prev_in_string) {
      if (c < 0x20) return false;
      if (st->escaped) {
        st->escaped = false;
      } else if (c == '\\') {
        st->escaped = true;
      } else if (c == '"') {
        st->prev_in_string = 0;
        if (!tovrel_tape_push(tape, (uint32_t)p)) return false;
        st->prev_was_sep = true;
      }
    } else if (c == '"') {
      st->prev_in_string = 0xFFFFFFFFu;
      if (!tovrel_tape_push(tape, (uint32_t)p)) return false;
      st->prev_was_sep = true;
    } else if (tovrel_is_json_structural(c)) {
      if (!tovrel_tape_push(tape, (uint32_t)p)) return false;
      st->prev_was_sep = true;
    } else if (tovrel_is_json_ws(c)) {
      st->prev_was_sep = true;
    } else {
      if (st->prev_was_sep && !tovrel_tape_push(tape, (uint32_t)p)) return false;
      st->prev_was_sep = false;
    }
  }
  return true;
}

static inline uint32_t tovrel_eq_mask(__m256i v, char c) {
  return (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)));
}

// Bit k is the XOR of bits 0..k: carry-less multiplication by all ones.
static inline uint32_t tovrel_prefix_xor(uint32_t bits) {
  __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, (long long)bits), _mm_set1_epi8(-1), 0);
  return (uint32_t)_mm_cvtsi128_si32(product);
}

// Pushes base + k for every set bit k of `bits`, lowest first.
static inline bool tovrel_stage1_flush(tovrel_tape_t *tape, uint32_t base, uint32_t bits) {
  size_t n = (size_t)__builtin_popcount(bits);
  if (tape->count + n <= tape->capacity) {
    uint32_t *out = tape->indices + tape->count;
    tape->count += n;
    while (bits) {
      *out++ = base + (uint32_t)__builtin_ctz(bits);
      bits &= bits - 1;
    }
    return true;
  }
  // Near capacity: push one by one so growth and failure happen exactly at
  // the entry that does not fit.
  while (bits) {
    if (!tovrel_tape_push(tape, base + (uint32_t)__builtin_ctz(bits))) return false;
    bits &= bits - 1;
  }
  return true;
}

// Classifies one 32-byte window with no backslash and no pending escape.
static inline bool tovrel_stage1_window(const unsigned char *json, size_t i, tovrel_stage1_state *st,
                                        tovrel_tape_t *tape) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(json + i));
  // Every quote here is a real delimiter: the window holds no backslash.
  uint32_t quote_bits = tovrel_eq_mask(v, '"');
  // Bytes inside a string; an opening quote counts as inside, a closing one as outside.
  uint32_t string_mask = tovrel_prefix_xor(quote_bits) ^ st->prev_in_string;
  st->prev_in_string = (uint32_t)((int32_t)string_mask >> 31);
  // The six structural characters, wherever they stand.
  uint32_t struct_mask = tovrel_eq_mask(v, '{') | tovrel_eq_mask(v, '}') | tovrel_eq_mask(v, '[') |
                         tovrel_eq_mask(v, ']') | tovrel_eq_mask(v, ':') | tovrel_eq_mask(v, ',');
  // The four JSON whitespace bytes, wherever they stand.
  uint32_t ws_mask = tovrel_eq_mask(v, ' ') | tovrel_eq_mask(v, '\t') | tovrel_eq_mask(v, '\n') |
                     tovrel_eq_mask(v, '\r');
  // Structural characters outside strings.
  uint32_t valid_structurals = struct_mask & ~string_mask;
  // Bytes that end a bare run: structurals and whitespace outside strings, and quotes.
  uint32_t sep_mask = ((struct_mask | ws_mask) & ~string_mask) | quote_bits;
  // Bare bytes outside strings.
  uint32_t non_sep_mask = ~(string_mask | sep_mask);
  // Bytes whose predecessor is a separator.
  uint32_t shifted_sep = (sep_mask << 1) | (st->prev_was_sep ? 1u : 0u);
  // First bytes of bare runs.
  uint32_t prim_starts = non_sep_mask & shifted_sep;
  st->prev_was_sep = (sep_mask >> 31) != 0;
  return tovrel_stage1_flush(tape, (uint32_t)i, valid_structurals | quote_bits | prim_starts);
}

// Appends the tape of json[0, length) to `tape`. True when the input ends
// outside a string and the tape is not empty.
static inline bool tovrel_stage1_avx2(const char *json, size_t length, tovrel_tape_t *tape) {
  // Offsets are 32-bit; longer inputs cannot be indexed.
  if (length > 0xFFFFFFFFu) return false;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(json);
  tovrel_stage1_state st = {0, false, true};
  for (size_t i = 0; i < length; i += 32) {
    if (length - i > 512) _mm_prefetch(json + i + 512, _MM_HINT_NTA);
    bool ok;
    if (length - i < 32) {
      ok = tovrel_stage1_bytewise(bytes, i, length, &st, tape);
    } else {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
      if (st.escaped || tovrel_eq_mask(v, '\\') != 0) {
        ok = tovrel_stage1_bytewise(bytes, i, i + 32, &st, tape);
      } else {
        ok = tovrel_stage1_window(bytes, i, &st, tape);
      }
    }
    if (!ok) return false;
  }
  if (st.prev_in_string) return false;
  return tape->count > 0;
}

#endif
