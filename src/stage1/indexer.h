// Stage-1 structural indexer, AVX2 + PCLMULQDQ backend.
//
// The input is read in 32-byte windows and classified with vector
// operations (the final partial window through a padded copy). The tape is
// defined by a byte-wise walk, whose one extra rule (a control byte inside a
// string fails, in windows that hold a backslash or follow a pending
// escape) and whose treatment of backslashes outside strings (bare bytes)
// the vector code hands back to that walk window by window, so the result
// is always the walk's. Nothing is read outside [json, json + length).
#ifndef TOVREL_STAGE1_INDEXER_H
#define TOVREL_STAGE1_INDEXER_H

#include <immintrin.h>

#include <array>

#include "tovrel.h"
#include "core/whitespace.h"

// State carried from one window to the next.
struct tovrel_stage1_state {
  uint32_t prev_in_string;  // all ones when the last window ended inside a string
  bool escaped;             // a backslash inside a string awaits its byte
  bool prev_was_sep;        // the byte before the window was a separator (or none)
};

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

// For each byte value, the positions of its set bits in increasing order,
// padded with zeros to eight.
constexpr std::array<std::array<uint8_t, 8>, 256> tovrel_make_bit_positions() {
  std::array<std::array<uint8_t, 8>, 256> table{};
  for (unsigned value = 0; value < 256; value++) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; bit++) {
      if (value & (1u << bit)) table[value][n++] = static_cast<uint8_t>(bit);
    }
  }
  return table;
}
inline constexpr std::array<std::array<uint8_t, 8>, 256> tovrel_bit_positions = tovrel_make_bit_positions();

// Pushes base + k for every set bit k of `bits`, lowest first.
static inline bool tovrel_stage1_flush(tovrel_tape_t *tape, uint32_t base, uint32_t bits) {
  if (bits == 0) return true;
  const size_t n = (size_t)__builtin_popcount(bits);
  if (tape->count + n + 8 <= tape->capacity) {
    // Each byte of the mask expands to eight offsets in one vector store;
    // the slots past its set bits land in free capacity and are overwritten
    // by the next store (or left unused past the last entry).
    uint32_t *out = tape->indices + tape->count;
    if (n <= 4) {
      // Sparse windows (indentation, long values): four offsets straight
      // from the mask. Bit 63 keeps the count of trailing zeros defined.
      uint64_t rest = bits;
      for (int j = 0; j < 4; j++) {
        out[j] = base + (uint32_t)__builtin_ctzll(rest | (uint64_t{1} << 63));
        rest &= rest - 1;
      }
      tape->count += n;
      return true;
    }
    for (unsigned byte = 0; byte < 4; byte++) {
      const unsigned value = (bits >> (8 * byte)) & 0xFFu;
      const __m128i positions = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(tovrel_bit_positions[value].data()));
      const __m256i offsets = _mm256_add_epi32(_mm256_cvtepu8_epi32(positions),
                                               _mm256_set1_epi32(static_cast<int>(base + 8 * byte)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), offsets);
      out += __builtin_popcount(value);
    }
    tape->count += n;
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

// Byte classes by nibble lookup: a byte's class is lo[low nibble] AND
// hi[high nibble]. Bits 0-2 mark the six structural characters ({ } [ ]
// share bit 0, : is bit 1, , is bit 2); bits 3-4 mark whitespace (space is
// bit 3; tab, line feed and carriage return share bit 4); bit 7 marks the
// bytes below 0x20 (every low nibble, high nibbles 0 and 1). Bytes from
// 0x80 have a zero high-nibble entry.
struct tovrel_classes {
  uint32_t structural;  // { } [ ] : ,
  uint32_t whitespace;  // space, tab, line feed, carriage return
  uint32_t controls;    // bytes below 0x20
};

constexpr char tovrel_control_class = static_cast<char>(0x80);

static inline tovrel_classes tovrel_classify(__m256i v) {
  constexpr char c = tovrel_control_class;
  const __m256i lo_table = _mm256_setr_epi8(8 | c, c, c, c, c, c, c, c, c, 16 | c, 18 | c, 1 | c, 4 | c, 17 | c, c, c,  //
                                            8 | c, c, c, c, c, c, c, c, c, 16 | c, 18 | c, 1 | c, 4 | c, 17 | c, c, c);
  const __m256i hi_table = _mm256_setr_epi8(16 | c, c, 12, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            16 | c, c, 12, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_nibbles = _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
  const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
  const __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(lo_table, low_nibbles),
                                       _mm256_shuffle_epi8(hi_table, high_nibbles));
  const __m256i zero = _mm256_setzero_si256();
  tovrel_classes out;
  // A class without bit 7 is at most 31: greater than zero exactly when one
  // of the selected bits is set.
  out.structural = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(7)), zero)));
  out.whitespace = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(24)), zero)));
  out.controls = static_cast<uint32_t>(_mm256_movemask_epi8(cls));
  return out;
}

// Bytes an unescaped backslash escapes, given the window's backslashes and
// whether byte 0 is escaped by the window before. Bit 32 is the escape the
// next window inherits. Within a run of backslashes that starts unescaped,
// every second byte after the run's start is escaped, up to and including
// the byte after the run when the run is odd.
static inline uint64_t tovrel_escaped_bytes(uint32_t backslashes, bool escaped_in) {
  uint64_t escaped = escaped_in ? 1 : 0;
  uint64_t runs = escaped_in ? (backslashes & ~1u) : backslashes;  // an escaped backslash escapes nothing
  while (runs) {
    const unsigned start = (unsigned)__builtin_ctzll(runs);
    const unsigned len = (unsigned)__builtin_ctzll(~(runs >> start));
    const uint64_t run = ((uint64_t{1} << len) - 1) << start;
    // Positions start+1, start+3, ...: those of the parity of start + 1.
    const uint64_t parity = (start & 1) ? 0x5555555555555555ULL : 0xAAAAAAAAAAAAAAAAULL;
    escaped |= (run << 1) & parity;
    runs &= ~run;
  }
  return escaped;
}

// Classifies one 32-byte window with vector operations. Backslashes are
// handled as escapes inside strings; a backslash outside a string (where it
// is a bare byte) or a control byte inside a string in a window holding a
// backslash sends the window to the byte-wise path, which decides those
// cases one byte at a time. Returns false only when a push fails.
static inline bool tovrel_stage1_window(const unsigned char *json, size_t i, size_t end, __m256i v,
                                        uint32_t backslashes, tovrel_stage1_state *st, tovrel_tape_t *tape) {
  // Windows the byte-wise walk would own: those holding a backslash, the one
  // after a pending escape, and the last, partial one.
  const bool strict = (backslashes | st->escaped) || end - i < 32;
  const uint32_t quotes = tovrel_eq_mask(v, '"');
  if (quotes == 0 && st->prev_in_string && !strict) {
    // Wholly inside one string: nothing to record, and the byte before the
    // next window is not a separator.
    st->prev_was_sep = false;
    return true;
  }
  uint32_t quote_bits = quotes;  // quotes that open or close a string
  bool escaped_out = false;
  if (backslashes | st->escaped) {
    const uint64_t escaped = tovrel_escaped_bytes(backslashes, st->escaped);
    quote_bits = quotes & ~(uint32_t)escaped;
    escaped_out = (escaped >> 32) != 0;
  }
  // Bytes inside a string; an opening quote counts as inside, a closing one as outside.
  const uint32_t string_mask = tovrel_prefix_xor(quote_bits) ^ st->prev_in_string;
  if (strict) {
    // Bytes below 0x20: saturating subtraction of 0x1F leaves zero.
    const uint32_t controls = (uint32_t)_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_subs_epu8(v, _mm256_set1_epi8(0x1F)), _mm256_setzero_si256()));
    if ((backslashes & ~string_mask) | (controls & string_mask)) {
      return tovrel_stage1_bytewise(json, i, end, st, tape);
    }
  }
  const tovrel_classes cls = tovrel_classify(v);
  // Structural characters outside strings.
  const uint32_t valid_structurals = cls.structural & ~string_mask;
  // Bytes that end a bare run: structurals and whitespace outside strings, and quotes.
  const uint32_t sep_mask = ((cls.structural | cls.whitespace) & ~string_mask) | quote_bits;
  // Bare bytes outside strings.
  const uint32_t non_sep_mask = ~(string_mask | sep_mask);
  // Bytes whose predecessor is a separator.
  const uint32_t shifted_sep = (sep_mask << 1) | (st->prev_was_sep ? 1u : 0u);
  // First bytes of bare runs.
  const uint32_t prim_starts = non_sep_mask & shifted_sep;
  st->prev_in_string = (uint32_t)((int32_t)string_mask >> 31);
  st->prev_was_sep = (sep_mask >> 31) != 0;
  st->escaped = escaped_out;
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
    __m256i v;
    size_t end = i + 32;
    if (length - i < 32) {
      // The last bytes, padded with spaces: they end any bare run, stay
      // inside an open string and are never recorded.
      alignas(32) unsigned char last[32];
      memset(last, ' ', sizeof last);
      memcpy(last, bytes + i, length - i);
      v = _mm256_load_si256(reinterpret_cast<const __m256i *>(last));
      end = length;
    } else {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
    }
    if (!tovrel_stage1_window(bytes, i, end, v, tovrel_eq_mask(v, '\\'), &st, tape)) return false;
  }
  if (st.prev_in_string) return false;
  return tape->count > 0;
}

#endif
