// Output buffer and JSON string escaping.
//
// The writer assembles its text in one growable block. Appends never report
// failure: a refused growth sets the sticky `oom` flag, every later append is
// a no-op, and the caller tests the flag once at the end.
#ifndef TOVREL_WRITE_STRBUF_H
#define TOVREL_WRITE_STRBUF_H

#include <array>
#include <cstdint>

#include "tovrel.h"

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

#endif
