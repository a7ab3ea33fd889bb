// Output buffer and JSON string escaping.
//
// The writer assembles its text in one growable block. Appends never report
// failure: a refused growth sets the sticky `oom` flag, every later append is
// a no-op, and the caller tests the flag once at the end.
#ifndef TOVREL_WRITE_STRBUF_H
#define TOVREL_WRITE_STRBUF_H

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "tovrel.h"
#include "core/unaligned.h"

typedef struct tovrel_strbuf {
  char *buf;                  // not NUL-terminated until the writer adds one
  size_t len;                 // bytes written
  size_t cap;                 // size of the block behind buf
  tovrel_allocator_t *alloc;  // every growth goes through these hooks
  bool oom;                   // set once a growth fails or a length would wrap; never cleared
  bool borrowed;              // buf is the caller's scratch, not a block from the hooks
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
// hooks refuse, leaving the old block in place. Text in borrowed scratch is
// copied into the first block from the hooks.
static inline bool tovrel_strbuf_resize(tovrel_strbuf_t *sb, size_t new_cap) {
  void *block = sb->borrowed ? tovrel_alloc_bytes(sb->alloc, new_cap)
                             : tovrel_realloc(sb->alloc, sb->buf, sb->cap, new_cap);
  if (!block) {
    sb->oom = true;
    return false;
  }
  if (sb->borrowed && sb->len) memcpy(block, sb->buf, sb->len);
  sb->borrowed = false;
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

// The three bytes the escape test compares with, each repeated over 32
// bytes: the largest control character, the quote and the backslash.
struct tovrel_escape_bytes {
  alignas(32) uint8_t control[32];
  alignas(32) uint8_t quote[32];
  alignas(32) uint8_t backslash[32];
};
static constexpr tovrel_escape_bytes tovrel_make_escape_bytes() {
  tovrel_escape_bytes bytes{};
  for (int i = 0; i < 32; i++) {
    bytes.control[i] = 0x1F;
    bytes.quote[i] = '"';
    bytes.backslash[i] = '\\';
  }
  return bytes;
}
alignas(32) static constexpr tovrel_escape_bytes tovrel_escape_compare = tovrel_make_escape_bytes();

// Loads 32 bytes through an opaque move. The compiler would otherwise
// rebuild a repeated byte by a broadcast from a general register, three
// instructions where one load does, and at every string of the writer,
// since the number formatter's calls keep it from holding the constants in
// registers.
static inline __m256i tovrel_load_constant32(const uint8_t *bytes) {
  __m256i v;
  __asm__("vmovdqa %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const __m256i *>(bytes)));
  return v;
}

static inline __m128i tovrel_load_constant16(const uint8_t *bytes) {
  __m128i v;
  __asm__("vmovdqa %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const __m128i *>(bytes)));
  return v;
}

// Bit i is set when byte i of the block needs escaping: a byte at most
// 0x1F (its maximum with 0x1F is 0x1F), a quote or a backslash.
static inline uint32_t tovrel_escape_mask16(__m128i v) {
  const __m128i control = tovrel_load_constant16(tovrel_escape_compare.control);
  __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
  __m128i quote = _mm_cmpeq_epi8(v, tovrel_load_constant16(tovrel_escape_compare.quote));
  __m128i bslash = _mm_cmpeq_epi8(v, tovrel_load_constant16(tovrel_escape_compare.backslash));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, bslash))));
}

static inline uint32_t tovrel_escape_mask32(__m256i v) {
  const __m256i control = tovrel_load_constant32(tovrel_escape_compare.control);
  __m256i low = _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control);
  __m256i quote = _mm256_cmpeq_epi8(v, tovrel_load_constant32(tovrel_escape_compare.quote));
  __m256i bslash = _mm256_cmpeq_epi8(v, tovrel_load_constant32(tovrel_escape_compare.backslash));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(low, _mm256_or_si256(quote, bslash))));
}

static inline void tovrel_store_word(char *p, uint64_t w) { memcpy(p, &w, sizeof w); }

static inline void tovrel_store_half(char *p, uint32_t w) { memcpy(p, &w, sizeof w); }

// The bytes of a word that need escaping, bit i for byte i: the word is
// tested in the low half of a vector register, whose zero upper half would
// count as control characters and is masked off.
static inline uint32_t tovrel_escape_mask_word(uint64_t w) {
  return tovrel_escape_mask16(_mm_cvtsi64_si128(static_cast<long long>(w))) & 0xFF;
}

// Longest string the short path takes whole.
static constexpr size_t tovrel_short_string = 32;

// For 1 to 32 bytes: copies str[0, len) to `out` and tells whether none of
// them needs escaping, with no loop and no library call. The bytes are read
// as two blocks (of 16, 8 or 4 bytes, or single bytes) that may overlap but
// never leave the string, and stored back at the same offsets, so exactly
// len bytes are written. When a byte needs escaping the copy is simply not
// kept.
static inline bool tovrel_copy_short_clean(char *out, const char *str, size_t len) {
  if (len >= 16) {
    __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(str));
    __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(str + len - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), head);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + len - 16), tail);
    return !(tovrel_escape_mask16(head) | tovrel_escape_mask16(tail));
  }
  if (len >= 8) {
    uint64_t head = tovrel_load_u64(str), tail = tovrel_load_u64(str + len - 8);
    tovrel_store_word(out, head);
    tovrel_store_word(out + len - 8, tail);
    return !tovrel_escape_mask16(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)));
  }
  if (len >= 4) {
    uint32_t head = tovrel_load_u32(str), tail = tovrel_load_u32(str + len - 4);
    tovrel_store_half(out, head);
    tovrel_store_half(out + len - 4, tail);
    return !tovrel_escape_mask_word(head | static_cast<uint64_t>(tail) << 32);
  }
  const auto *u = reinterpret_cast<const unsigned char *>(str);
  out[0] = str[0];
  out[len / 2] = str[len / 2];
  out[len - 1] = str[len - 1];
  return !(tovrel_need_escape[u[0]] | tovrel_need_escape[u[len / 2]] | tovrel_need_escape[u[len - 1]]);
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

// Writes str[0, len) escaped at `out`, one byte at a time; returns the end.
static inline char *tovrel_write_escaped_bytes(char *out, const char *str, size_t len) {
  const auto *u = reinterpret_cast<const unsigned char *>(str);
  for (size_t j = 0; j < len; j++) {
    if (tovrel_need_escape[u[j]]) {
      out += tovrel_write_escape(out, u[j]);
    } else {
      *out++ = str[j];
    }
  }
  return out;
}

// Worst-case text of a string of `len` bytes: six per byte and the quotes.
static inline size_t tovrel_string_room(size_t len) { return 6 * len + 2; }

// Writes str[0, len), len > 32, escaped at `out` in one pass; returns the
// end. Each 32-byte block is stored as read; when it holds a byte that
// needs escaping, the bytes before that one stay, its escape follows, and
// the next block starts right after it. The last 1 to 31 bytes are the end
// of the string's last 32-byte block: when that block is clean, no escape
// lies in it either, so its bytes go where the loop would have put them and
// it is stored whole; else they go through the short path.
static inline __attribute__((noinline)) char *tovrel_write_long_body(char *out, const char *str, size_t len) {
  size_t i = 0;
  while (len - i >= 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), block);
    uint32_t mask = tovrel_escape_mask32(block);
    if (!mask) {
      i += 32;
      out += 32;
      continue;
    }
    unsigned clean = static_cast<unsigned>(__builtin_ctz(mask));
    out += clean;
    i += clean;
    out += tovrel_write_escape(out, static_cast<unsigned char>(str[i]));
    i++;
  }
  size_t rest = len - i;
  if (rest == 0) return out;
  __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + len - 32));
  if (!tovrel_escape_mask32(last)) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + rest - 32), last);
    return out + rest;
  }
  if (tovrel_copy_short_clean(out, str + i, rest)) return out + rest;
  return tovrel_write_escaped_bytes(out, str + i, rest);
}

// Bytes a short string's copy may store past its opening quote: one block.
static constexpr size_t tovrel_string_overwrite = 32;

// Whether the 32 bytes from `p` lie in one memory page, so that a load of
// them reads only mapped memory however soon the string ends.
static inline bool tovrel_block_in_page(const char *p) {
  constexpr uintptr_t page = 4096;
  return (reinterpret_cast<uintptr_t>(p) & (page - 1)) <= page - 32;
}

// For 1 to 32 bytes whose 32-byte block lies in one page: copies the block
// to `out` and tells whether none of the first len bytes needs escaping,
// with no branch on the length. The load may run past the string, within
// its page, which the address sanitizer would report although it only
// reads mapped memory; the bytes past the string are masked out.
__attribute__((no_sanitize("address"))) static inline bool tovrel_copy_block_clean(char *out, const char *str,
                                                                                 size_t len) {
  __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(str));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), block);
  uint32_t own = static_cast<uint32_t>((static_cast<uint64_t>(1) << len) - 1);  // one bit per byte of the string
  return !(tovrel_escape_mask32(block) & own);
}

// Writes the body of any string the block path below does not take (the
// empty one, one near the end of its page, one with a byte to escape, or a
// long one) and its closing quote at `out`, just past the opening quote;
// returns the end. Out of line: the writer's loop then holds only the block
// path, and keeps more of its state in registers.
static __attribute__((noinline)) char *tovrel_write_other_string(char *out, const char *str, size_t len) {
  if (len <= tovrel_short_string) {
    bool clean = len == 0 || (tovrel_block_in_page(str) ? tovrel_copy_block_clean(out, str, len)
                                                        : tovrel_copy_short_clean(out, str, len));
    if (clean) {
      out += len;
    } else {
      out = tovrel_write_escaped_bytes(out, str, len);
    }
  } else {
    out = tovrel_write_long_body(out, str, len);
  }
  *out++ = '"';
  return out;
}

// Writes str[0, len) as a quoted JSON string literal at `out`, which has
// tovrel_string_room(len) + tovrel_string_overwrite bytes, and returns the
// end. The length is explicit: the bytes may hold NUL and need not be
// terminated; str is not read when len is 0. A clean string of 1 to 32
// bytes, the bulk of keys and values, is tested and copied as one block
// under a single test of its length.
static inline char *tovrel_write_string(char *out, const char *str, size_t len) {
  *out++ = '"';
  if (len - 1 < tovrel_short_string && tovrel_block_in_page(str) && tovrel_copy_block_clean(out, str, len)) {
    out[len] = '"';
    return out + len + 1;
  }
  return tovrel_write_other_string(out, str, len);
}

// Index of the first byte at or after `i` in str[0, len) that needs
// escaping, or len: whole 32-byte blocks by their mask, then single bytes.
static inline size_t tovrel_next_escape(const char *str, size_t i, size_t len) {
  for (; len - i >= 32; i += 32) {
    uint32_t mask = tovrel_escape_mask32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(str + i)));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  const auto *u = reinterpret_cast<const unsigned char *>(str);
  while (i < len && !tovrel_need_escape[u[i]]) i++;
  return i;
}

// Appends the escapes and the clean runs between them, each run in one
// append, so that the buffer grows only as far as the text needs.
static inline __attribute__((noinline)) void tovrel_append_escaped(tovrel_strbuf_t *sb, const char *str, size_t len) {
  size_t start = 0;
  for (;;) {
    size_t j = tovrel_next_escape(str, start, len);
    if (j > start) tovrel_strbuf_append(sb, str + start, j - start);
    if (j == len) return;
    char esc[6];
    tovrel_strbuf_append(sb, esc, tovrel_write_escape(esc, static_cast<unsigned char>(str[j])));
    start = j + 1;
  }
}

// Appends str[0, len) as a quoted JSON string literal: in place when the
// worst case fits, else piece by piece.
static inline __attribute__((noinline)) void tovrel_stringify_string(tovrel_strbuf_t *sb, const char *str,
                                                                    size_t len) {
  if (len < SIZE_MAX / 8 && tovrel_strbuf_has_room(sb, tovrel_string_room(len) + tovrel_string_overwrite)) {
    sb->len = static_cast<size_t>(tovrel_write_string(sb->buf + sb->len, str, len) - sb->buf);
    return;
  }
  tovrel_strbuf_append_c(sb, '"');
  tovrel_append_escaped(sb, str, len);
  tovrel_strbuf_append_c(sb, '"');
}

#endif
