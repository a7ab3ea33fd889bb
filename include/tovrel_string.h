// String values: the content between two quotes found by stage 1 is
// checked, then either referenced in place (no backslash) or decoded once
// into the document's arena.
#ifndef TOVREL_STRING_H
#define TOVREL_STRING_H

#include <immintrin.h>

#include "tovrel_arena.h"
#include "tovrel_utf8.h"

// What the pre-scan learns about a string's content.
struct tovrel_string_flags {
  bool has_non_ascii;  // some byte is 0x80 or above
  bool has_escape;     // some byte is a backslash or below 0x20
  bool has_control;    // the first unit holding either also holds a byte below 0x20
};

// Per-lane top bit set where a byte of `w` is a backslash (exact per byte).
static inline uint64_t tovrel_word_backslashes(uint64_t w) {
  uint64_t x = w ^ 0x5C5C5C5C5C5C5C5CULL;
  return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// Per-lane top bit set where a byte of `w` is below 0x20; no carry crosses lanes.
static inline uint64_t tovrel_word_controls(uint64_t w) {
  uint64_t msb = w & 0x8080808080808080ULL;
  uint64_t t = (w & 0x7F7F7F7F7F7F7F7FULL) + 0x6060606060606060ULL;
  return ~(msb | t) & 0x8080808080808080ULL;
}

// Classifies the content in 32-byte blocks, then 8-byte words, then single
// bytes. Only the first unit holding a backslash or control byte decides
// `has_control`; later control bytes are left to the decoding loop.
static inline tovrel_string_flags tovrel_prescan_string(const unsigned char *s, uint32_t len) {
  tovrel_string_flags f = {false, false, false};
  uint64_t mask = 0;
  uint32_t i = 0;
  const __m256i limit_1f = _mm256_set1_epi8(0x1F);
  const __m256i backslash = _mm256_set1_epi8('\\');
  for (; i + 32 <= len; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
    if (_mm256_movemask_epi8(v) != 0) f.has_non_ascii = true;
    // Bytes at or below 0x1F: saturating subtraction of 0x1F leaves zero.
    __m256i control = _mm256_cmpeq_epi8(_mm256_subs_epu8(v, limit_1f), _mm256_setzero_si256());
    __m256i marked = _mm256_or_si256(control, _mm256_cmpeq_epi8(v, backslash));
    if (_mm256_movemask_epi8(marked) != 0) {
      f.has_escape = true;
      f.has_control = _mm256_movemask_epi8(control) != 0;
      break;
    }
  }
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, s + i, 8);
    mask |= w;
    if (!f.has_escape) {
      if (tovrel_word_controls(w)) {
        f.has_control = true;
        f.has_escape = true;
      } else if (tovrel_word_backslashes(w)) {
        f.has_escape = true;
      }
    }
  }
  for (; i < len; i++) {
    unsigned char c = s[i];
    mask |= c;
    if (c == '\\') {
      f.has_escape = true;
    } else if (!f.has_escape && c < 0x20) {
      f.has_control = true;
      f.has_escape = true;
    }
  }
  if (mask & 0x8080808080808080ULL) f.has_non_ascii = true;
  return f;
}

// Reads four hexadecimal digits at `p`, most significant first.
static inline bool tovrel_parse_hex4(const char *p, uint32_t *out) {
  uint32_t v = 0;
  for (int k = 0; k < 4; k++) {
    unsigned char c = static_cast<unsigned char>(p[k]);
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - 0x30u;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 0x57u;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 0x37u;
    } else {
      return false;
    }
    v = (v << 4) | digit;
  }
  *out = v;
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

// Decodes [p, end) into `d`, left to right. Clean 32-byte runs (no
// backslash, no control byte) are copied whole: the destination never
// overtakes the source, so it has room for them. Returns the end of the
// decoded bytes, or null with `*err` set.
static inline char *tovrel_decode_string(const char *p, const char *end, char *d, tovrel_error_t *err) {
  const __m256i limit_1f = _mm256_set1_epi8(0x1F);
  const __m256i backslash = _mm256_set1_epi8('\\');
  while (p < end) {
    if (end - p >= 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
      __m256i control = _mm256_cmpeq_epi8(_mm256_subs_epu8(v, limit_1f), _mm256_setzero_si256());
      uint32_t special = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_or_si256(control, _mm256_cmpeq_epi8(v, backslash))));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
      if (special == 0) {
        p += 32;
        d += 32;
        continue;
      }
      uint32_t clean = static_cast<uint32_t>(__builtin_ctz(special));
      p += clean;
      d += clean;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c != '\\') {
      if (c < 0x20) {
        *err = TOVREL_ERROR_INVALID_CONTROL_CHAR;
        return nullptr;
      }
      *d++ = static_cast<char>(c);
      p++;
      continue;
    }
    if (p + 1 >= end) {
      *err = TOVREL_ERROR_INVALID_ESCAPE;
      return nullptr;
    }
    unsigned char e = static_cast<unsigned char>(p[1]);
    if (e == 'u') {
      if (!tovrel_decode_unicode_escape(p, end, d)) {
        *err = TOVREL_ERROR_INVALID_ESCAPE;
        return nullptr;
      }
    } else if (tovrel_simple_escapes[e] != 0) {
      *d++ = tovrel_simple_escapes[e];
      p += 2;
    } else {
      *err = TOVREL_ERROR_INVALID_ESCAPE;
      return nullptr;
    }
  }
  return d;
}

// Fills `out_node` with the string between the quotes at `start_pos` and
// `end_pos`, or records an error code in `doc` and returns false. Checks
// run in a fixed order: length, control byte seen by the pre-scan, UTF-8,
// arena, then the decoding loop.
static inline bool tovrel_parse_string_impl(tovrel_doc_t *doc, tovrel_node_t *out_node, const char *json,
                                            uint32_t start_pos, uint32_t end_pos) {
  const uint32_t len = end_pos - start_pos - 1;
  if (len > TOVREL_MAX_LENGTH) {
    doc->error = TOVREL_ERROR_TOO_LARGE;
    return false;
  }
  const char *content = json + start_pos + 1;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(content);
  tovrel_string_flags f = tovrel_prescan_string(bytes, len);
  if (f.has_control) {
    doc->error = TOVREL_ERROR_INVALID_CONTROL_CHAR;
    return false;
  }
  if (f.has_non_ascii && !tovrel_utf8_validate(bytes, len)) {
    doc->error = TOVREL_ERROR_INVALID_UTF8;
    return false;
  }
  if (!f.has_escape) {
    tovrel_node_set_type_len(out_node, TOVREL_STRING, len);
    out_node->val.str = content;
    return true;
  }
  char *block = static_cast<char *>(tovrel_arena_alloc(doc, (size_t)len + 1));
  if (!block) {
    doc->error = TOVREL_ERROR_OOM;
    return false;
  }
  tovrel_error_t err = TOVREL_SUCCESS;
  char *d = tovrel_decode_string(content, content + len, block, &err);
  if (!d) {
    doc->error = err;
    return false;
  }
  *d = '\0';
  tovrel_node_set_type_len(out_node, TOVREL_STRING, (size_t)(d - block));
  out_node->val.str = block;
  return true;
}

#endif
