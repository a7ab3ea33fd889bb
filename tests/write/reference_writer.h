// The writer as it stood before the single-pass rewrite: output buffer and
// escaping, Grisu2 number text, and the recursive tree writer, unchanged but
// for their namespace (two calls name it, so that argument-dependent lookup
// does not also find the production functions). The tests hold the
// production writer to it byte for byte, so any change in digits, escaping
// or layout shows as a difference.
#ifndef TOVREL_TEST_REFERENCE_WRITER_H
#define TOVREL_TEST_REFERENCE_WRITER_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tovrel.h"
#include "core/eisel_lemire_table.h"

namespace tovrel_reference {

typedef struct tovrel_strbuf {
  char *buf;                  // not NUL-terminated until the writer adds one
  size_t len;                 // bytes written
  size_t cap;                 // size of the block behind buf
  tovrel_allocator_t *alloc;  // every growth goes through these hooks
  bool oom;                   // set once a growth fails or a length would wrap; never cleared
} tovrel_strbuf_t;

// First capacity of a buffer that starts empty.
static constexpr size_t tovrel_strbuf_first_cap = 2048;
// Slack given to a run append that doubling alone cannot hold.
static constexpr size_t tovrel_strbuf_slack = 1024;

// True when `n` more bytes fit and still leave the spare byte for the
// terminator: any run of appends totalling at most `n` bytes would then not
// grow the buffer, so it may be written straight into `buf`. False in the
// failed state, where appends must change nothing. (While `oom` is false,
// len < cap, so the subtraction cannot wrap.)
static inline bool tovrel_strbuf_has_room(const tovrel_strbuf_t *sb, size_t n) {
  return !sb->oom && n < sb->cap - sb->len;
}

// Moves the text into a block of `new_cap` bytes; false (and `oom`) when the
// hooks refuse, leaving the old block in place.
static inline bool tovrel_strbuf_resize(tovrel_strbuf_t *sb, size_t new_cap) {
  void *block = tovrel_realloc(sb->alloc, sb->buf, sb->cap, new_cap);
  if (!block) {
    sb->oom = true;
    return false;
  }
  sb->buf = static_cast<char *>(block);
  sb->cap = new_cap;
  return true;
}

// Grows so that `needed` bytes fit with one to spare: doubling (2048 from
// empty), or `needed` plus 1024 of slack when doubling is not enough.
static inline __attribute__((noinline, cold)) bool tovrel_strbuf_grow(tovrel_strbuf_t *sb, size_t needed) {
  size_t new_cap = sb->cap ? sb->cap * 2 : tovrel_strbuf_first_cap;
  if (new_cap <= needed) {
    new_cap = needed <= SIZE_MAX - tovrel_strbuf_slack ? needed + tovrel_strbuf_slack : needed;
  }
  return tovrel_strbuf_resize(sb, new_cap);
}

// Appends `n` bytes from `str` (need not be NUL-terminated; not read when n is 0).
static inline void tovrel_strbuf_append(tovrel_strbuf_t *sb, const char *str, size_t n) {
  if (sb->oom) return;
  size_t needed = sb->len + n;
  if (needed < sb->len) {
    sb->oom = true;
    return;
  }
  if (needed >= sb->cap && !tovrel_strbuf_grow(sb, needed)) return;
  if (n) memcpy(sb->buf + sb->len, str, n);
  sb->len = needed;
}

// Doubles for one more byte; doubling a capacity above `len` always leaves room.
static inline __attribute__((noinline, cold)) bool tovrel_strbuf_grow_one(tovrel_strbuf_t *sb) {
  size_t new_cap = sb->cap ? sb->cap * 2 : tovrel_strbuf_first_cap;
  if (new_cap < sb->cap) new_cap = sb->len + 1;
  return tovrel_strbuf_resize(sb, new_cap);
}

// Appends the single byte `c`.
static inline void tovrel_strbuf_append_c(tovrel_strbuf_t *sb, char c) {
  if (sb->oom) return;
  if (sb->len == SIZE_MAX) {
    sb->oom = true;
    return;
  }
  if (sb->len + 1 >= sb->cap && !tovrel_strbuf_grow_one(sb)) return;
  sb->buf[sb->len++] = c;
}

// 1 for every byte a JSON string literal may not hold raw: the control
// characters below 0x20, the quote and the backslash. '/', DEL and bytes
// from 0x80 up pass through (UTF-8 is neither checked nor re-encoded).
static constexpr std::array<uint8_t, 256> tovrel_make_need_escape() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; c++) table[c] = (c < 0x20 || c == '"' || c == '\\') ? 1 : 0;
  return table;
}
static constexpr std::array<uint8_t, 256> tovrel_need_escape = tovrel_make_need_escape();

// Lane masks of the word test; each works on all eight bytes of a 64-bit word.
static constexpr uint64_t tovrel_lanes_01 = 0x0101010101010101ULL;    // 1 in every byte
static constexpr uint64_t tovrel_lanes_top = 0x8080808080808080ULL;   // each byte's top bit
static constexpr uint64_t tovrel_lanes_space = 0x2020202020202020ULL; // 0x20, the first byte allowed raw
static constexpr uint64_t tovrel_lanes_quote = 0x2222222222222222ULL; // '"' in every byte
static constexpr uint64_t tovrel_lanes_bslash = 0x5C5C5C5C5C5C5C5CULL; // '\\' in every byte

// Non-zero exactly when one of the word's eight bytes needs escaping. A lane's
// top bit is set for a byte below 0x20, a quote or a backslash; a borrow can
// set further top bits, but only in lanes above a real match, so the zero
// test is exact even though the bit positions are not.
static inline uint64_t tovrel_escape_bits(uint64_t w) {
  uint64_t low_chars = (w - tovrel_lanes_space) & ~w;
  uint64_t x1 = w ^ tovrel_lanes_quote;
  uint64_t quote_chars = (x1 - tovrel_lanes_01) & ~x1;
  uint64_t x2 = w ^ tovrel_lanes_bslash;
  uint64_t slash_chars = (x2 - tovrel_lanes_01) & ~x2;
  return (low_chars | quote_chars | slash_chars) & tovrel_lanes_top;
}

static inline uint64_t tovrel_load_word(const char *p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

static inline uint64_t tovrel_load_half(const char *p) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

static inline void tovrel_store_word(char *p, uint64_t w) { memcpy(p, &w, sizeof w); }

static inline void tovrel_store_half(char *p, uint64_t w) {
  uint32_t h = static_cast<uint32_t>(w);
  memcpy(p, &h, sizeof h);
}

// Longest string the short path takes whole.
static constexpr size_t tovrel_short_string = 32;

// For 1 to 32 bytes: copies str[0, len) to `out` and tells whether none of
// them needs escaping, in one pass with no loop and no library call. The
// bytes are read as up to four words that may overlap but never leave the
// string, tested with the word test, and stored back at the same offsets,
// so exactly len bytes are written. When a byte needs escaping the copy is
// simply not kept.
static inline bool tovrel_copy_short_clean(char *out, const char *str, size_t len) {
  if (len >= 8) {
    size_t mid = len > 16 ? len - 16 : 0;  // up to 16 bytes, the first three words coincide
    uint64_t w0 = tovrel_load_word(str), w1 = tovrel_load_word(str + 8 * (len > 16));
    uint64_t w2 = tovrel_load_word(str + mid), w3 = tovrel_load_word(str + len - 8);
    tovrel_store_word(out, w0);
    tovrel_store_word(out + 8 * (len > 16), w1);
    tovrel_store_word(out + mid, w2);
    tovrel_store_word(out + len - 8, w3);
    return !(tovrel_escape_bits(w0) | tovrel_escape_bits(w1) | tovrel_escape_bits(w2) | tovrel_escape_bits(w3));
  }
  if (len >= 4) {
    uint64_t head = tovrel_load_half(str), tail = tovrel_load_half(str + len - 4);
    tovrel_store_half(out, head);
    tovrel_store_half(out + len - 4, tail);
    return !tovrel_escape_bits(head | tail << 32);
  }
  const auto *u = reinterpret_cast<const unsigned char *>(str);
  out[0] = str[0];
  out[len / 2] = str[len / 2];
  out[len - 1] = str[len - 1];
  return !(tovrel_need_escape[u[0]] | tovrel_need_escape[u[len / 2]] | tovrel_need_escape[u[len - 1]]);
}

// Whether any of str[0, len) needs escaping. Whole words first, with no
// data-dependent branch so that the loop vectorises (four words per AVX2
// step); a last 1 to 7 bytes are tested as the string's final word, which
// overlaps the one before it, and strings shorter than a word as two
// overlapping halves or three single bytes. Nothing past the end is read.
static inline bool tovrel_string_needs_escape(const char *str, size_t len) {
  uint64_t escape_mask = 0;
  size_t words = len / 8;
  for (size_t i = 0; i < words; i++) escape_mask |= tovrel_escape_bits(tovrel_load_word(str + 8 * i));
  if (len % 8 == 0) return escape_mask != 0;
  if (len > 8) return (escape_mask | tovrel_escape_bits(tovrel_load_word(str + len - 8))) != 0;
  if (len >= 4) return tovrel_escape_bits(tovrel_load_half(str) | tovrel_load_half(str + len - 4) << 32) != 0;
  const auto *u = reinterpret_cast<const unsigned char *>(str);
  return (tovrel_need_escape[u[0]] | tovrel_need_escape[u[len / 2]] | tovrel_need_escape[u[len - 1]]) != 0;
}

// Writes the escape of byte `c` (one that needs escaping) at `out`; returns its length, 2 or 6.
static inline size_t tovrel_write_escape(char *out, unsigned char c) {
  static const char hex_chars[17] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = hex_chars[c >> 4];
      out[5] = hex_chars[c & 0xF];
      return 6;
  }
}

// Writes str[0, len) escaped at `out`, which has room for the worst case
// (six bytes per input byte); returns the bytes written. Clean words are
// copied whole.
static inline size_t tovrel_write_escaped(char *out, const char *str, size_t len) {
  const auto *u = reinterpret_cast<const unsigned char *>(str);
  char *start = out;
  size_t full = len - len % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t w = tovrel_load_word(str + i);
    if (!tovrel_escape_bits(w)) {
      tovrel_store_word(out, w);
      out += 8;
      continue;
    }
    for (size_t j = i; j < i + 8; j++) {
      if (tovrel_need_escape[u[j]]) {
        out += tovrel_write_escape(out, u[j]);
      } else {
        *out++ = str[j];
      }
    }
  }
  for (size_t j = full; j < len; j++) {
    if (tovrel_need_escape[u[j]]) {
      out += tovrel_write_escape(out, u[j]);
    } else {
      *out++ = str[j];
    }
  }
  return static_cast<size_t>(out - start);
}

// Appends the escapes and the clean runs between them, each run in one
// append. Words without a special byte cost one test. When even the worst
// case fits without growing, everything is written in place instead.
static inline __attribute__((noinline)) void tovrel_append_escaped(tovrel_strbuf_t *sb, const char *str, size_t len) {
  if (len < SIZE_MAX / 6 && tovrel_strbuf_has_room(sb, 6 * len)) {
    sb->len += tovrel_write_escaped(sb->buf + sb->len, str, len);
    return;
  }
  const auto *u = reinterpret_cast<const unsigned char *>(str);
  size_t start = 0;
  auto escape_at = [&](size_t j) {
    if (j > start) tovrel_strbuf_append(sb, str + start, j - start);
    char esc[6];
    tovrel_strbuf_append(sb, esc, tovrel_write_escape(esc, u[j]));
    start = j + 1;
  };
  size_t full = len - len % 8;
  for (size_t i = 0; i < full; i += 8) {
    if (!tovrel_escape_bits(tovrel_load_word(str + i))) continue;
    for (size_t j = i; j < i + 8; j++) {
      if (tovrel_need_escape[u[j]]) escape_at(j);
    }
  }
  for (size_t j = full; j < len; j++) {
    if (tovrel_need_escape[u[j]]) escape_at(j);
  }
  if (start < len) tovrel_strbuf_append(sb, str + start, len - start);
}

// Strings the short path did not take: the detection pass, then one copy or
// the escaping pass.
static inline __attribute__((noinline)) void tovrel_stringify_long_string(tovrel_strbuf_t *sb, const char *str,
                                                                         size_t len) {
  bool clean = !tovrel_string_needs_escape(str, len);
  if (clean && len < SIZE_MAX - 2 && tovrel_strbuf_has_room(sb, len + 2)) {
    char *out = sb->buf + sb->len;
    out[0] = '"';
    memcpy(out + 1, str, len);
    out[len + 1] = '"';
    sb->len += len + 2;
    return;
  }
  tovrel_strbuf_append_c(sb, '"');
  if (clean) {
    tovrel_strbuf_append(sb, str, len);
  } else {
    tovrel_append_escaped(sb, str, len);
  }
  tovrel_strbuf_append_c(sb, '"');
}

// Appends str[0, len) as a quoted JSON string literal. The length is
// explicit: the bytes may hold NUL and need not be terminated; str is not
// read when len is 0. Short clean strings, the bulk of keys and values, are
// tested and copied in one pass straight into the buffer.
static inline void tovrel_stringify_string(tovrel_strbuf_t *sb, const char *str, size_t len) {
  if (len <= tovrel_short_string && tovrel_strbuf_has_room(sb, tovrel_short_string + 2)) {
    char *out = sb->buf + sb->len;
    out[0] = '"';
    if (len == 0 || tovrel_copy_short_clean(out + 1, str, len)) {
      out[len + 1] = '"';
      sb->len += len + 2;
      return;
    }
  }
  if (len == 0) {
    tovrel_strbuf_append_c(sb, '"');
    tovrel_strbuf_append_c(sb, '"');
    return;
  }
  tovrel_stringify_long_string(sb, str, len);
}

// Number formatting: integral doubles through a table-driven integer
// writer, everything else through Grisu2 (Loitsch 2010) on 64-bit extended
// floats with cached powers of ten. Pure functions over constant tables: no
// allocation, no locale, no formatted printing. The text always reads back
// to the same double, but Grisu2 does not always find the shortest form.



// An extended float: the value is frac * 2^exp.
typedef struct tovrel_fp {
  uint64_t frac;
  int exp;
} tovrel_fp_t;

// Layout of a binary64.
static constexpr uint64_t tovrel_dbl_fraction_mask = 0x000FFFFFFFFFFFFFULL;
static constexpr uint64_t tovrel_dbl_exponent_mask = 0x7FF0000000000000ULL;
static constexpr uint64_t tovrel_dbl_hidden_bit = 0x0010000000000000ULL;
static constexpr uint64_t tovrel_dbl_sign_mask = 0x8000000000000000ULL;
static constexpr int tovrel_dbl_exponent_bias = 1023 + 52;

// The cached powers are 10^k for k = -348, -340, ..., 340; the search picks
// one that scales the boundaries' binary exponent into -60..-32, which keeps
// the integer part of the scaled value below 2^32.
static constexpr int tovrel_npowers = 87;
static constexpr int tovrel_first_power = -348;
static constexpr int tovrel_power_step = 8;
static constexpr int tovrel_min_target_exp = -60;
static constexpr int tovrel_max_target_exp = -32;
static constexpr double tovrel_one_log_ten = 0.30102999566398114;  // log10(2)

// Largest integral magnitude a double holds exactly together with all its
// neighbours, 2^53 - 1; integral values up to it take the integer writer.
static constexpr double tovrel_max_exact_integer = 9007199254740991.0;

// Entry i is 10^(-348 + 8i): the nearest 64-bit significand with its top bit
// set and the matching binary exponent. These are every eighth power of the
// parser's table, which starts at 10^-348 and follows the same rounding rule.
static constexpr std::array<tovrel_fp_t, tovrel_npowers> tovrel_make_powers_ten() {
  std::array<tovrel_fp_t, tovrel_npowers> table{};
  for (int i = 0; i < tovrel_npowers; i++) {
    table[i].frac = tovrel_eisel_lemire_mantissa[tovrel_power_step * i];
    table[i].exp = tovrel_eisel_lemire_exp[tovrel_power_step * i];
  }
  return table;
}
static constexpr std::array<tovrel_fp_t, tovrel_npowers> tovrel_powers_ten = tovrel_make_powers_ten();
static_assert(tovrel_eisel_lemire_first_q == tovrel_first_power);
static_assert(tovrel_first_power + tovrel_power_step * (tovrel_npowers - 1) <= tovrel_eisel_lemire_last_q);

// Powers of ten in descending order: entry i is 10^(19 - i).
static constexpr std::array<uint64_t, 20> tovrel_make_tens() {
  std::array<uint64_t, 20> table{};
  uint64_t p = 1;
  for (int i = 19; i >= 0; i--) {
    table[i] = p;
    p *= 10;
  }
  return table;
}
static constexpr std::array<uint64_t, 20> tovrel_tens = tovrel_make_tens();

// "00", "01", ..., "99" end to end, then a NUL: the pair for n starts at 2n.
static constexpr std::array<char, 201> tovrel_make_digit_table() {
  std::array<char, 201> table{};
  for (int n = 0; n < 100; n++) {
    table[2 * n] = static_cast<char>('0' + n / 10);
    table[2 * n + 1] = static_cast<char>('0' + n % 10);
  }
  return table;
}
static constexpr std::array<char, 201> tovrel_digit_table = tovrel_make_digit_table();

// Number of decimal digits of v (1 for 0).
static inline int tovrel_decimal_digits(uint64_t v) {
  v |= 1;
  int approx = ((64 - __builtin_clzll(v)) * 1233) >> 12;  // 1233 / 4096 ~ log10(2)
  return approx + (v >= tovrel_tens[19 - approx] ? 1 : 0);
}

// Writes `val` in decimal (a leading minus when negative); returns the length,
// at most 20. Digits are laid from the end, two per division by 100.
static inline int tovrel_write_i64(char *buf, int64_t val) {
  int sign = 0;
  uint64_t magnitude = static_cast<uint64_t>(val);
  if (val < 0) {
    *buf++ = '-';
    sign = 1;
    magnitude = 0 - magnitude;  // also right for INT64_MIN
  }
  int ndigits = tovrel_decimal_digits(magnitude);
  char *p = buf + ndigits;
  while (magnitude >= 100) {
    uint64_t r = magnitude % 100;
    magnitude /= 100;
    p -= 2;
    memcpy(p, &tovrel_digit_table[2 * r], 2);
  }
  if (magnitude < 10) {
    *--p = static_cast<char>('0' + magnitude);
  } else {
    p -= 2;
    memcpy(p, &tovrel_digit_table[2 * magnitude], 2);
  }
  return ndigits + sign;
}

// The bit pattern of d, reinterpreted.
static inline uint64_t tovrel_get_dbits(double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return bits;
}

// d's magnitude as frac * 2^exp, subnormals included.
static inline tovrel_fp_t tovrel_build_fp(double d) {
  uint64_t bits = tovrel_get_dbits(d);
  tovrel_fp_t fp;
  fp.frac = bits & tovrel_dbl_fraction_mask;
  int biased = static_cast<int>((bits & tovrel_dbl_exponent_mask) >> 52);
  if (biased) {
    fp.frac += tovrel_dbl_hidden_bit;
    fp.exp = biased - tovrel_dbl_exponent_bias;
  } else {
    fp.exp = 1 - tovrel_dbl_exponent_bias;
  }
  return fp;
}

// Shifts a non-zero significand up until its top bit is set.
static inline void tovrel_normalize(tovrel_fp_t *fp) {
  if (fp->frac == 0) return;
  int shift = __builtin_clzll(fp->frac);
  fp->frac <<= shift;
  fp->exp -= shift;
}

// The midpoints to the neighbouring doubles, both on the upper one's
// normalised exponent. The lower gap is half as wide when the significand is
// a power of two.
static inline void tovrel_get_normalized_boundaries(const tovrel_fp_t *fp, tovrel_fp_t *lower, tovrel_fp_t *upper) {
  upper->frac = (fp->frac << 1) + 1;
  upper->exp = fp->exp - 1;
  tovrel_normalize(upper);

  int l_shift = fp->frac == tovrel_dbl_hidden_bit ? 2 : 1;
  lower->frac = (fp->frac << l_shift) - 1;
  lower->exp = fp->exp - l_shift;
  lower->frac <<= lower->exp - upper->exp;
  lower->exp = upper->exp;
}

// The upper 64 bits of the 128-bit product, rounded half up. Adding 2^63
// before taking the top half gives the same result as summing the four
// 32x32-bit partial products with 2^31 of rounding.
static inline tovrel_fp_t tovrel_multiply(const tovrel_fp_t *a, const tovrel_fp_t *b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a->frac) * b->frac;
  product += static_cast<uint64_t>(1) << 63;
  tovrel_fp_t fp;
  fp.frac = static_cast<uint64_t>(product >> 64);
  fp.exp = a->exp + b->exp + 64;
  return fp;
}

// Index of the cached power that brings binary exponent `exp` into the
// target window: an estimate, then a walk to the first entry that fits.
static constexpr int tovrel_cached_power_search(int exp) {
  int approx = static_cast<int>(-(exp + tovrel_npowers) * tovrel_one_log_ten);
  int idx = (approx - tovrel_first_power) / tovrel_power_step;
  for (;;) {
    if (idx < 0) idx = 0;
    if (idx > tovrel_npowers - 1) idx = tovrel_npowers - 1;
    int current = exp + tovrel_powers_ten[idx].exp + 64;
    if (current < tovrel_min_target_exp && idx < tovrel_npowers - 1) {
      idx++;
    } else if (current > tovrel_max_target_exp && idx > 0) {
      idx--;
    } else {
      return idx;
    }
  }
}

// Binary exponents of a normalised upper boundary. The smallest subnormal's
// boundary, 3 * 2^-1075, normalises with a shift of 62; a normal double's,
// (2f + 1) * 2^(e - 1076) with 2^52 <= f < 2^53, with a shift of 10, which
// gives 960 for the largest exponent, e = 2046.
static constexpr int tovrel_min_boundary_exp = -1075 - 62;
static constexpr int tovrel_max_boundary_exp = 2046 - 1076 - 10;

// The search's answer for every exponent a double can produce, so that the
// conversion pays one load instead of a multiplication and a walk.
static constexpr std::array<uint8_t, tovrel_max_boundary_exp - tovrel_min_boundary_exp + 1>
tovrel_make_cached_power_index() {
  std::array<uint8_t, tovrel_max_boundary_exp - tovrel_min_boundary_exp + 1> table{};
  for (int exp = tovrel_min_boundary_exp; exp <= tovrel_max_boundary_exp; exp++) {
    table[exp - tovrel_min_boundary_exp] = static_cast<uint8_t>(tovrel_cached_power_search(exp));
  }
  return table;
}
static constexpr auto tovrel_cached_power_index = tovrel_make_cached_power_index();

// The cached power for the normalised upper boundary's exponent `exp`;
// `k` is its decimal exponent.
static inline tovrel_fp_t tovrel_find_cachedpow10(int exp, int *k) {
  int idx = tovrel_cached_power_index[exp - tovrel_min_boundary_exp];
  *k = tovrel_first_power + idx * tovrel_power_step;
  return tovrel_powers_ten[idx];
}

// Lowers the last digit while that brings the digits closer to the value
// without leaving the rounding interval.
static inline void tovrel_round_digit(char *digits, int ndigits, uint64_t delta, uint64_t rem, uint64_t kappa,
                                      uint64_t frac) {
  while (rem < frac && delta - rem >= kappa && (rem + kappa < frac || frac - rem > rem + kappa - frac)) {
    digits[ndigits - 1]--;
    rem += kappa;
  }
}

// Digit generation state shared by the integer-part steps.
typedef struct tovrel_digit_state {
  char *digits;
  int idx;          // digits written
  int kappa;        // decimal places of the integer part not yet generated
  int *K;
  uint32_t part1;   // integer part still to generate
  uint64_t part2;   // fraction part, scaled by 2^shift
  uint64_t delta;   // width of the rounding interval
  uint64_t wfrac;   // distance from the upper boundary to the value
  int shift;
} tovrel_digit_state_t;

// Integer-part steps for the place values 10^(Place-1) down to 1, each run
// only once `kappa` has come down to its place; true when the digits so far
// end the generation. The divisors are constants, so no step divides.
template <int Place>
static inline bool tovrel_integer_digits(tovrel_digit_state_t *st) {
  if constexpr (Place == 0) {
    return false;
  } else {
    constexpr uint32_t divisor = static_cast<uint32_t>(tovrel_tens[20 - Place]);
    if (st->kappa >= Place) {
      uint32_t digit = st->part1 / divisor;
      st->digits[st->idx++] = static_cast<char>('0' + digit);
      st->part1 -= digit * divisor;
      st->kappa--;
      uint64_t rest = (static_cast<uint64_t>(st->part1) << st->shift) + st->part2;
      if (rest <= st->delta) {
        *st->K += st->kappa;
        tovrel_round_digit(st->digits, st->idx, st->delta, rest, static_cast<uint64_t>(divisor) << st->shift,
                           st->wfrac);
        return true;
      }
    }
    return tovrel_integer_digits<Place - 1>(st);
  }
}

// Generates digits of the scaled upper boundary until the rest falls inside
// the interval to the lower one; adds the dropped decimal places to *K.
static inline int tovrel_generate_digits(const tovrel_fp_t *fp, const tovrel_fp_t *upper, const tovrel_fp_t *lower,
                                         char *digits, int *K) {
  tovrel_digit_state_t st;
  st.digits = digits;
  st.idx = 0;
  st.K = K;
  st.wfrac = upper->frac - fp->frac;
  st.delta = upper->frac - lower->frac;
  st.shift = -upper->exp;
  uint64_t one = static_cast<uint64_t>(1) << st.shift;
  // The scaled exponent lies in -60..-32 and the scaled boundary, a product
  // of two normalised significands, is at least 2^62 - 1: the integer part
  // is below 2^32 and not zero.
  st.part1 = static_cast<uint32_t>(upper->frac >> st.shift);
  st.part2 = upper->frac & (one - 1);
  // Integer part. Its leading zero digits (of ten places) are skipped
  // outright: with nothing taken off, the rest would be all of upper->frac,
  // which always exceeds delta, so none of them could end the generation.
  st.kappa = tovrel_decimal_digits(st.part1);
  if (tovrel_integer_digits<10>(&st)) return st.idx;

  // Fraction part: one digit per multiplication by ten. The integer part
  // left at least one digit, so zeros here are never leading ones. The
  // stopping test above is "at most", this one "below".
  uint64_t part2 = st.part2, delta = st.delta, mask = one - 1;
  char *out = digits + st.idx;
  int places = 0;
  for (;;) {
    part2 *= 10;
    delta *= 10;
    places++;
    *out++ = static_cast<char>('0' + (part2 >> st.shift));
    part2 &= mask;
    if (part2 < delta) break;
  }
  *K -= places;
  // The distance to the value scales with the places generated, 10^places,
  // the factor saturating at 10^19.
  uint64_t scale = tovrel_tens[places < 19 ? 19 - places : 0];
  int ndigits = st.idx + places;
  tovrel_round_digit(digits, ndigits, delta, part2, one, st.wfrac * scale);
  return ndigits;
}

// Digits of d's magnitude into `digits`; the value is digits * 10^*K.
static inline int tovrel_grisu2(double d, char *digits, int *K) {
  tovrel_fp_t w = tovrel_build_fp(d);
  tovrel_fp_t lower, upper;
  tovrel_get_normalized_boundaries(&w, &lower, &upper);
  tovrel_normalize(&w);
  int k;
  tovrel_fp_t cp = tovrel_find_cachedpow10(upper.exp, &k);
  w = tovrel_multiply(&w, &cp);
  upper = tovrel_multiply(&upper, &cp);
  lower = tovrel_multiply(&lower, &cp);
  lower.frac++;
  upper.frac--;
  *K = -k;
  return tovrel_generate_digits(&w, &upper, &lower, digits, K);
}

// Scratch sizes of the conversion. The digit buffer holds at most 18
// digits but is read in fixed blocks of 24 bytes starting up to 18 bytes in;
// the output may be written up to 44 bytes past its start, though no text
// is longer than 24 characters. Fixed-size copies compile to a few moves
// where copies of the exact length would be library calls.
static constexpr size_t tovrel_digits_size = 48;
static constexpr size_t tovrel_number_room = 64;
static constexpr size_t tovrel_copy_block = 24;

// Lays out digits * 10^K: as a plain integer while few trailing zeros are
// needed, as a plain decimal for moderate exponents, else in exponent form
// with an explicit sign and no leading zeros in the exponent.
static inline int tovrel_emit_digits(const char *digits, int ndigits, char *dest, int K, bool neg) {
  static const char zeros[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
  int exp = std::abs(K + ndigits - 1);
  int max_trailing_zeros = neg ? 6 : 7;

  // Here K < max_trailing_zeros, so one block of eight zeros suffices.
  if (K >= 0 && exp < ndigits + max_trailing_zeros) {
    memcpy(dest, digits, tovrel_copy_block);
    memcpy(dest + ndigits, zeros, sizeof zeros);
    return ndigits + K;
  }

  if (K < 0 && (K > -7 || exp < 4)) {
    int offset = ndigits + K;
    if (offset <= 0) {
      // At most 6 zeros after the point: K > -7, or exp < 4 with exp = 1 - offset.
      int lead = -offset;
      dest[0] = '0';
      dest[1] = '.';
      memcpy(dest + 2, zeros, sizeof zeros);
      memcpy(dest + 2 + lead, digits, tovrel_copy_block);
      return ndigits + 2 + lead;
    }
    memcpy(dest, digits, tovrel_copy_block);
    dest[offset] = '.';
    memcpy(dest + offset + 1, digits + offset, tovrel_copy_block);
    return ndigits + 1;
  }

  int cap = neg ? 17 : 18;
  if (ndigits > cap) ndigits = cap;
  int idx = 0;
  dest[idx++] = digits[0];
  if (ndigits > 1) {
    dest[idx++] = '.';
    memcpy(dest + idx, digits + 1, tovrel_copy_block);
    idx += ndigits - 1;
  }
  dest[idx++] = 'e';
  dest[idx++] = K + ndigits - 1 < 0 ? '-' : '+';
  int hundreds = 0;
  if (exp > 99) {
    hundreds = exp / 100;
    dest[idx++] = static_cast<char>('0' + hundreds);
    exp -= hundreds * 100;
  }
  if (exp > 9) {
    int tens = exp / 10;
    dest[idx++] = static_cast<char>('0' + tens);
    exp -= tens * 10;
  } else if (hundreds) {
    dest[idx++] = '0';
  }
  dest[idx++] = static_cast<char>('0' + exp % 10);
  return idx;
}

// Writes any double (at most 24 characters, no terminator, into a block of
// tovrel_number_room bytes); returns the length. Infinities and NaN, which
// JSON cannot hold, become null.
static inline int tovrel_fpconv_dtoa(double d, char *dest) {
  uint64_t bits = tovrel_get_dbits(d);
  if ((bits & tovrel_dbl_exponent_mask) == tovrel_dbl_exponent_mask) {
    memcpy(dest, "null", 4);
    return 4;
  }
  int len = 0;
  bool neg = false;
  if (bits & tovrel_dbl_sign_mask) {
    dest[len++] = '-';
    neg = true;
  }
  if ((bits & ~tovrel_dbl_sign_mask) == 0) {
    dest[len++] = '0';
    return len;
  }
  char digits[tovrel_digits_size];
  int K = 0;
  int ndigits = tovrel_grisu2(d, digits, &K);
  return len + tovrel_emit_digits(digits, ndigits, dest + len, K, neg);
}

// The text of a number node (at most 24 characters, into a block of
// tovrel_number_room bytes): "-0" for negative zero,
// the integer writer for integral values up to 2^53 - 1 in magnitude, Grisu2
// for everything else.
static inline int tovrel_format_number(double v, char *dest) {
  if (tovrel_get_dbits(v) == tovrel_dbl_sign_mask) {
    memcpy(dest, "-0", 2);
    return 2;
  }
  if (v >= -tovrel_max_exact_integer && v <= tovrel_max_exact_integer) {
    int64_t i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v) return tovrel_write_i64(dest, i);
  }
  return tovrel_fpconv_dtoa(v, dest);
}

// Appends the text of a number node.
static inline void tovrel_append_number(tovrel_strbuf_t *sb, double v) {
  if (tovrel_strbuf_has_room(sb, tovrel_number_room)) {
    sb->len += static_cast<size_t>(tovrel_format_number(v, sb->buf + sb->len));
    return;
  }
  char text[tovrel_number_room];
  tovrel_strbuf_append(sb, text, static_cast<size_t>(tovrel_format_number(v, text)));
}

// Tree writer and file output: a value and its subtree as compact or
// indented JSON text, in a block the caller owns or in a file.



// Deepest nesting level the writer writes. The parser accepts 1,000 nested
// containers, whose innermost values sit at level 1,000, so every parsed
// document is written exactly. Only a built tree can reach further, and its
// text is refused rather than cut short.
static constexpr int tovrel_write_max_level = 1000;

// Indentation is copied from this block in chunks of at most 64 spaces.
static constexpr std::array<char, 64> tovrel_make_spaces() {
  std::array<char, 64> block{};
  for (char &c : block) c = ' ';
  return block;
}
static constexpr std::array<char, 64> tovrel_spaces = tovrel_make_spaces();

// Appends a line feed and indent * level spaces; nothing when indent <= 0.
static inline void tovrel_strbuf_indent(tovrel_strbuf_t *sb, int indent, int level) {
  if (indent <= 0) return;
  size_t n = static_cast<size_t>(indent) * static_cast<size_t>(level);
  if (n < SIZE_MAX - 1 && tovrel_strbuf_has_room(sb, n + 1)) {
    char *out = sb->buf + sb->len;
    out[0] = '\n';
    memset(out + 1, ' ', n);
    sb->len += n + 1;
    return;
  }
  tovrel_strbuf_append_c(sb, '\n');
  while (n > 0) {
    size_t chunk = n < tovrel_spaces.size() ? n : tovrel_spaces.size();
    tovrel_strbuf_append(sb, tovrel_spaces.data(), chunk);
    n -= chunk;
  }
}

template <bool Indented>
static bool tovrel_write_array(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                               int indent, int level);
template <bool Indented>
static bool tovrel_write_object(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                                int indent, int level);

// Appends one value at nesting `level`. Scalars are written here, inline in
// their container's loop; containers recurse. False when some value under it
// lies deeper than the writer goes, which abandons the walk. A refused
// growth does not stop the walk: the buffer turns every later append into a
// no-op and the failure is seen once, at the end.
template <bool Indented>
static inline __attribute__((always_inline)) bool tovrel_write_value(tovrel_strbuf_t *sb,
                                                                     const tovrel_node_t *nodes,
                                                                     const tovrel_node_t *node, int indent,
                                                                     int level) {
  switch (tovrel_node_type(node)) {
    case TOVREL_NULL:
      tovrel_strbuf_append(sb, "null", 4);
      return true;
    case TOVREL_BOOL:
      if (node->val.b) {
        tovrel_strbuf_append(sb, "true", 4);
      } else {
        tovrel_strbuf_append(sb, "false", 5);
      }
      return true;
    case TOVREL_NUMBER:
      tovrel_append_number(sb, node->val.f64);
      return true;
    case TOVREL_STRING:
      tovrel_stringify_string(sb, node->val.str, tovrel_node_length(node));
      return true;
    case TOVREL_ARRAY:
      return tovrel_write_array<Indented>(sb, nodes, node, indent, level);
    case TOVREL_OBJECT:
      return tovrel_write_object<Indented>(sb, nodes, node, indent, level);
    default:
      return true;
  }
}

// Elements are chained from first_child through next_sibling; the chain has
// no terminator, so the length decides where it ends.
template <bool Indented>
static bool tovrel_write_array(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                               int indent, int level) {
  uint32_t count = tovrel_node_length(node);
  if (count == 0) {
    tovrel_strbuf_append(sb, "[]", 2);
    return true;
  }
  if (level >= tovrel_write_max_level) return false;
  tovrel_strbuf_append_c(sb, '[');
  const tovrel_node_t *child = &nodes[node->val.first_child];
  for (uint32_t i = 1;; i++) {
    if (Indented) tovrel_strbuf_indent(sb, indent, level + 1);
    if (!tovrel_write_value<Indented>(sb, nodes, child, indent, level + 1)) return false;
    if (i == count) break;
    tovrel_strbuf_append_c(sb, ',');
    child = &nodes[child->next_sibling];
  }
  if (Indented) tovrel_strbuf_indent(sb, indent, level);
  tovrel_strbuf_append_c(sb, ']');
  return true;
}

// Keys and values alternate in one chain: a key's next_sibling is its value,
// the value's next_sibling the next key. Keys are written as strings without
// looking at their node type.
template <bool Indented>
static bool tovrel_write_object(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                                int indent, int level) {
  uint32_t count = tovrel_node_length(node);
  if (count == 0) {
    tovrel_strbuf_append(sb, "{}", 2);
    return true;
  }
  if (level >= tovrel_write_max_level) return false;
  tovrel_strbuf_append_c(sb, '{');
  const tovrel_node_t *key = &nodes[node->val.first_child];
  for (uint32_t i = 1;; i++) {
    if (Indented) tovrel_strbuf_indent(sb, indent, level + 1);
    tovrel_stringify_string(sb, key->val.str, tovrel_node_length(key));
    if (Indented) {
      tovrel_strbuf_append(sb, ": ", 2);
    } else {
      tovrel_strbuf_append_c(sb, ':');
    }
    const tovrel_node_t *value = &nodes[key->next_sibling];
    if (!tovrel_write_value<Indented>(sb, nodes, value, indent, level + 1)) return false;
    if (i == count) break;
    tovrel_strbuf_append_c(sb, ',');
    key = &nodes[value->next_sibling];
  }
  if (Indented) tovrel_strbuf_indent(sb, indent, level);
  tovrel_strbuf_append_c(sb, '}');
  return true;
}

// Appends the text of `val` and everything under it, indented by `indent`
// spaces per level when indent > 0, compact otherwise. False when a value
// lies deeper than the writer goes.
static inline bool tovrel_stringify_node(tovrel_strbuf_t *sb, tovrel_val_t val, int indent, int level) {
  const tovrel_node_t *nodes = val.doc->nodes;
  const tovrel_node_t *node = &nodes[val.node_idx];
  if (indent > 0) return tovrel_write_value<true>(sb, nodes, node, indent, level);
  return tovrel_write_value<false>(sb, nodes, node, indent, level);
}

// First capacity of the output: the source text's length (or 16 bytes per
// node for a built document), half as much again when indenting, at least
// 2048 bytes. Most documents then never reallocate.
static inline size_t tovrel_initial_text_capacity(const tovrel_doc_t *doc, int indent_spaces) {
  size_t cap = doc->json_len ? doc->json_len : doc->node_count * sizeof(tovrel_node_t);
  if (indent_spaces > 0) cap += cap / 2;
  return cap < tovrel_strbuf_first_cap ? tovrel_strbuf_first_cap : cap;
}

// The NUL-terminated text of `val` in a block from its document's hooks,
// with its length (terminator excluded) in *length. Null for the null
// handle, an index outside the document, a value deeper than the writer
// goes, or a refused allocation (the partial block is then released).
static inline char *tovrel_stringify_text(tovrel_val_t val, int indent_spaces, size_t *length) {
  tovrel_doc_t *doc = val.doc;
  if (!doc || val.node_idx >= doc->node_count) return nullptr;
  tovrel_strbuf_t sb;
  sb.len = 0;
  sb.cap = tovrel_reference::tovrel_initial_text_capacity(doc, indent_spaces);
  sb.alloc = &doc->alloc;
  sb.oom = false;
  sb.buf = static_cast<char *>(tovrel_alloc_bytes(&doc->alloc, sb.cap));
  if (!sb.buf) return nullptr;
  bool written = tovrel_stringify_node(&sb, val, indent_spaces, 0);
  if (written) tovrel_strbuf_append_c(&sb, '\0');
  if (!written || sb.oom) {
    tovrel_free_bytes(&doc->alloc, sb.buf);
    return nullptr;
  }
  *length = sb.len - 1;
  return sb.buf;
}

// Writes the document's text to `path` ("wb": created or truncated; no
// terminator, no trailing line feed). True only when every byte was written
// and the file closed cleanly; no file is touched when there is no text.
static inline bool tovrel_write_text_file(const char *path, tovrel_doc_t *doc, int indent_spaces) {
  if (!path || !doc || !doc->is_valid) return false;
  size_t length = 0;
  char *text = tovrel_reference::tovrel_stringify_text(doc->root, indent_spaces, &length);
  if (!text) return false;
  bool ok = false;
  FILE *file = fopen(path, "wb");
  if (file) {
    ok = fwrite(text, 1, length, file) == length;
    // Buffered bytes reach the file only at the close, so its failure
    // (a full disk, say) is a failed write too.
    if (fclose(file) != 0) ok = false;
  }
  tovrel_free_bytes(&doc->alloc, text);
  return ok;
}

}  // namespace tovrel_reference

#endif
