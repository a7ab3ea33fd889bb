// String values: the content between two quotes found by stage 1 is
// checked, then either referenced in place (no backslash) or decoded once
// into storage the sink provides.
#ifndef TOVREL_STAGE2_STRINGS_H
#define TOVREL_STAGE2_STRINGS_H

#include <immintrin.h>

#include <array>

#include "tovrel.h"
#include "stage2/utf8.h"

// What the pre-scan learns about a string's content.
struct tovrel_string_flags {
  bool has_non_ascii;  // some byte is 0x80 or above
  bool has_escape;     // some byte is a backslash or below 0x20
  bool has_control;    // the first unit holding either also holds a byte below 0x20
};

// Classifies the content. The flags are defined over scan units: 32-byte
// blocks, then 8-byte words, then single bytes; only the first unit that
// holds a backslash or a byte below 0x20 decides `has_control`, and later
// control bytes are left to the decoding loop. The content is read in
// 32-byte chunks (aligned with the blocks, so every unit lies within one
// chunk); a chunk that would reach past `readable_end` is copied first.
static inline tovrel_string_flags tovrel_prescan_string(const unsigned char *s, uint32_t len,
                                                        const unsigned char *readable_end) {
  tovrel_string_flags f = {false, false, false};
  const uint32_t blocks_end = len & ~31u;
  const uint32_t words_end = blocks_end + ((len - blocks_end) & ~7u);
  const __m256i limit_1f = _mm256_set1_epi8(0x1F);
  const __m256i backslash = _mm256_set1_epi8('\\');
  for (uint32_t o = 0; o < len; o += 32) {
    const uint32_t n = len - o < 32 ? len - o : 32;
    __m256i v;
    if (readable_end - (s + o) >= 32) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + o));
    } else {
      alignas(32) unsigned char chunk[32] = {0};
      memcpy(chunk, s + o, n);
      v = _mm256_load_si256(reinterpret_cast<const __m256i *>(chunk));
    }
    const uint32_t in_content = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
    if (static_cast<uint32_t>(_mm256_movemask_epi8(v)) & in_content) f.has_non_ascii = true;
    if (!f.has_escape) {
      // Bytes at or below 0x1F: saturating subtraction of 0x1F leaves zero.
      const uint32_t controls = static_cast<uint32_t>(_mm256_movemask_epi8(
                                    _mm256_cmpeq_epi8(_mm256_subs_epu8(v, limit_1f), _mm256_setzero_si256()))) &
                                in_content;
      const uint32_t special =
          controls | (static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, backslash))) & in_content);
      if (special) {
        f.has_escape = true;
        const uint32_t p = o + static_cast<uint32_t>(__builtin_ctz(special));
        uint32_t unit;  // the bytes of the unit holding p, within this chunk
        if (p < blocks_end) {
          unit = 0xFFFFFFFFu;
        } else if (p < words_end) {
          unit = 0xFFu << ((p - o) & ~7u);
        } else {
          unit = 1u << (p - o);
        }
        f.has_control = (controls & unit) != 0;
      }
    }
    if (f.has_escape && f.has_non_ascii) break;  // nothing more to learn
  }
  return f;
}

// The value of each hexadecimal digit, and for every other byte a value
// with a bit above the low four set.
constexpr std::array<uint8_t, 256> tovrel_make_hex_values() {
  std::array<uint8_t, 256> t{};
  for (auto &v : t) v = 0xFF;
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; c++) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}
inline constexpr std::array<uint8_t, 256> tovrel_hex_values = tovrel_make_hex_values();

// Reads four hexadecimal digits at `p`, most significant first. By table,
// without a branch per digit: digits and letters mix unpredictably.
static inline bool tovrel_parse_hex4(const char *p, uint32_t *out) {
  const uint32_t d0 = tovrel_hex_values[static_cast<unsigned char>(p[0])];
  const uint32_t d1 = tovrel_hex_values[static_cast<unsigned char>(p[1])];
  const uint32_t d2 = tovrel_hex_values[static_cast<unsigned char>(p[2])];
  const uint32_t d3 = tovrel_hex_values[static_cast<unsigned char>(p[3])];
  if ((d0 | d1 | d2 | d3) > 0xF) return false;
  *out = d0 << 12 | d1 << 8 | d2 << 4 | d3;
  return true;
}

// Writes code point `cp` (no surrogate, at most U+10FFFF) as UTF-8.
static inline size_t tovrel_encode_utf8(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes a \u escape at `p` (p[0] is the backslash). Advances `p` past it
// (6 bytes, or 12 for a surrogate pair) and appends the UTF-8 form at `d`.
static inline bool tovrel_decode_unicode_escape(const char *&p, const char *end, char *&d) {
  uint32_t cp;
  if (end - p < 6 || !tovrel_parse_hex4(p + 2, &cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low;
    if (end - p < 12 || p[6] != '\\' || p[7] != 'u' || !tovrel_parse_hex4(p + 8, &low) || low < 0xDC00 ||
        low > 0xDFFF) {
      return false;
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    p += 12;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return false;
  } else {
    p += 6;
  }
  d += tovrel_encode_utf8(cp, d);
  return true;
}

// The single-character escapes: the byte written for each escape letter, 0
// for a letter that is not one.
constexpr std::array<char, 256> tovrel_make_simple_escapes() {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
inline constexpr std::array<char, 256> tovrel_simple_escapes = tovrel_make_simple_escapes();

// Bit k set where byte k of the 32 at `p` is a backslash or a byte below 0x20.
static inline uint32_t tovrel_special_bytes(const char *p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i control = _mm256_cmpeq_epi8(_mm256_subs_epu8(v, _mm256_set1_epi8(0x1F)), _mm256_setzero_si256());
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(control, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')))));
}

// Copies the n < 32 bytes at `p` to `d` (another buffer) with two loads and
// two stores that overlap, of the widest size n allows, so that nothing
// past either end is touched.
static inline void tovrel_copy_short(char *d, const char *p, size_t n) {
  if (n >= 16) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), head);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + n - 16), tail);
  } else if (n >= 8) {
    uint64_t head, tail;
    memcpy(&head, p, 8);
    memcpy(&tail, p + n - 8, 8);
    memcpy(d, &head, 8);
    memcpy(d + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    memcpy(&head, p, 4);
    memcpy(&tail, p + n - 4, 4);
    memcpy(d, &head, 4);
    memcpy(d + n - 4, &tail, 4);
  } else {
    for (size_t k = 0; k < n; k++) d[k] = p[k];
  }
}

// Decodes the escape or control byte at `p` (one that tovrel_special_bytes
// marks) into `d`, advancing both. False, with `*err` set, when it is a
// fault.
static inline bool tovrel_decode_special(const char *&p, const char *end, char *&d, tovrel_error_t *err) {
  if (*p != '\\') {
    *err = TOVREL_ERROR_INVALID_CONTROL_CHAR;
    return false;
  }
  if (p + 1 >= end) {
    *err = TOVREL_ERROR_INVALID_ESCAPE;
    return false;
  }
  const unsigned char e = static_cast<unsigned char>(p[1]);
  if (e == 'u') {
    if (tovrel_decode_unicode_escape(p, end, d)) return true;
  } else if (tovrel_simple_escapes[e] != 0) {
    *d++ = tovrel_simple_escapes[e];
    p += 2;
    return true;
  }
  *err = TOVREL_ERROR_INVALID_ESCAPE;
  return false;
}

// Decodes [begin, end) into `d`, left to right; bytes up to `readable_end`
// may be loaded. While 32 bytes remain, each block of 32 is classified by
// one load and its special bytes (backslashes, control bytes) are taken in
// turn from that mask, so that dense escapes do not wait for a load and a
// compare each. After every escape the 32 bytes that follow are copied whole
// as well: the destination never overtakes the source, so it has room for
// them. The last fewer than 32 bytes are classified by one load, at `p` or
// ending at `end`, and their clean runs copied without a store past the
// decoded bytes; a short string at the input's end is read byte by byte.
// Returns the end of the decoded bytes, or null with `*err` set.
static inline char *tovrel_decode_string(const char *begin, const char *end, const char *readable_end, char *d,
                                         tovrel_error_t *err) {
  const char *p = begin;
  while (end - p >= 32) {
    uint32_t special = tovrel_special_bytes(p);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    if (special == 0) {
      p += 32;
      d += 32;
      continue;
    }
    const char *const block = p;
    for (;;) {
      const char *next = block + __builtin_ctz(special);
      d += next - p;
      p = next;
      if (!tovrel_decode_special(p, end, d, err)) return nullptr;
      // An escape that reaches past the block, or too near the end for a
      // whole copy, leaves the rest to a new block or to the tail.
      if (p - block >= 32 || end - p < 32) break;
      special &= ~0u << (p - block);  // the bits of the bytes decoded so far
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
      if (special == 0) {
        d += block + 32 - p;
        p = block + 32;
        break;
      }
    }
  }
  const uint32_t n = static_cast<uint32_t>(end - p);
  if (n == 0) return d;
  if (readable_end - p < 32 && end - begin < 32) {
    while (p < end) {
      if (static_cast<unsigned char>(*p) >= 0x20 && *p != '\\') {
        *d++ = *p++;
      } else if (!tovrel_decode_special(p, end, d, err)) {
        return nullptr;
      }
    }
    return d;
  }
  // Bit k for byte p[k], k < n: from a load at `p`, or from one that ends at `end`.
  const char *tail = p;
  uint32_t special = readable_end - p >= 32 ? tovrel_special_bytes(p) & ((1u << n) - 1)
                                            : tovrel_special_bytes(end - 32) >> (32 - n);
  while (special != 0) {
    const char *next = tail + __builtin_ctz(special);
    tovrel_copy_short(d, p, static_cast<size_t>(next - p));
    d += next - p;
    p = next;
    if (!tovrel_decode_special(p, end, d, err)) return nullptr;
    special &= ~0u << (p - tail);
  }
  tovrel_copy_short(d, p, static_cast<size_t>(end - p));
  return d + (end - p);
}

// What string reading may rely on, from the indexer that built the tape.
enum class tovrel_string_facts {
  none,          // nothing: every check runs
  marked,        // the input is well-formed UTF-8 with no byte below 0x20 inside a string,
                 // and the tape marks each string that holds a backslash
  no_backslash,  // the input is as for `marked` and holds no backslash at all
};

// In a tape with marks (facts `marked`), set on the entry of a string's
// closing quote when the string holds a backslash; the offset is the other
// 31 bits.
inline constexpr uint32_t tovrel_escaped_string_bit = 0x80000000u;

// A string's bytes once decoded: in place in the input (not NUL-terminated)
// when the content holds no escape, else in storage the sink handed out,
// followed by a NUL.
struct tovrel_string_bytes {
  const char *bytes;
  uint32_t len;
};

// Decodes the `len` content bytes at `content` into `block` (len + 1 bytes)
// and ends them with a NUL. Kept out of line: escapes are rare, and a call
// that receives neither the sink nor the walk's state leaves both in
// registers.
[[gnu::noinline]] static inline tovrel_error_t tovrel_decode_into(char *block, const char *content, uint32_t len,
                                                                 const char *readable_end, tovrel_string_bytes *out) {
  tovrel_error_t err = TOVREL_SUCCESS;
  char *d = tovrel_decode_string(content, content + len, readable_end, block, &err);
  if (!d) return err;
  *d = '\0';
  *out = {block, static_cast<uint32_t>(d - block)};
  return TOVREL_SUCCESS;
}

// Decodes the `len` content bytes at `content` into storage from the sink.
template <typename Sink>
static inline tovrel_error_t tovrel_decode_with_storage(Sink &sink, const char *content, uint32_t len,
                                                        const char *readable_end, tovrel_string_bytes *out) {
  char *block = sink.string_buffer((size_t)len + 1);
  if (!block) return TOVREL_ERROR_OOM;
  return tovrel_decode_into(block, content, len, readable_end, out);
}

// Reads the `len` content bytes at `content` (bytes up to `readable_end`
// may be loaded) into `out`, taking storage for decoded bytes from
// `sink.string_buffer`. Checks run in a fixed order: length, control byte
// seen by the pre-scan, UTF-8, storage, then the decoding loop; the first
// that fails gives the error. `Facts` skips the checks the fast indexer
// has already settled: with `marked` the content is one the tape marks as
// holding a backslash (the caller takes the others as they are) and is
// decoded, with `no_backslash` the content is taken as it is.
template <tovrel_string_facts Facts = tovrel_string_facts::none, typename Sink>
static inline tovrel_error_t tovrel_read_string(Sink &sink, const char *content, uint32_t len,
                                                const char *readable_end, tovrel_string_bytes *out) {
  if (len > TOVREL_MAX_LENGTH) return TOVREL_ERROR_TOO_LARGE;
  if constexpr (Facts == tovrel_string_facts::no_backslash) {
    *out = {content, len};
    return TOVREL_SUCCESS;
  }
  if constexpr (Facts == tovrel_string_facts::marked) {
    return tovrel_decode_with_storage(sink, content, len, readable_end, out);
  }
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(content);
  if (len <= 32 && readable_end - content >= 32) {
    // Most strings are short plain ASCII: one load settles them.
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(content));
    const uint32_t in_content = len == 32 ? 0xFFFFFFFFu : (1u << len) - 1;
    const __m256i special = _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_subs_epu8(v, _mm256_set1_epi8(0x1F)), _mm256_setzero_si256()),
        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    const uint32_t unusual =
        static_cast<uint32_t>(_mm256_movemask_epi8(v) | _mm256_movemask_epi8(special)) & in_content;
    if (unusual == 0) {
      *out = {content, len};
      return TOVREL_SUCCESS;
    }
  }
  tovrel_string_flags f = tovrel_prescan_string(bytes, len, reinterpret_cast<const unsigned char *>(readable_end));
  if (f.has_control) return TOVREL_ERROR_INVALID_CONTROL_CHAR;
  if (f.has_non_ascii && !tovrel_utf8_validate(bytes, len)) return TOVREL_ERROR_INVALID_UTF8;
  if (!f.has_escape) {
    *out = {content, len};
    return TOVREL_SUCCESS;
  }
  return tovrel_decode_with_storage(sink, content, len, readable_end, out);
}

#endif
