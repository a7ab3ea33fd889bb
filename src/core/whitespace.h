// JSON's four whitespace bytes: space, tab, line feed, carriage return.
#ifndef TOVREL_CORE_WHITESPACE_H
#define TOVREL_CORE_WHITESPACE_H

#include <array>
#include <cstdint>

static inline bool tovrel_is_json_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when every byte of [str, limit) is JSON whitespace; true when empty.
static inline bool tovrel_is_all_whitespace(const char *str, const char *limit) {
  for (; str < limit; str++) {
    if (!tovrel_is_json_ws(static_cast<unsigned char>(*str))) return false;
  }
  return true;
}

// True when a bare run of the tape, read from its first byte up to `end`,
// ends there: `limit` is the next token (or the input's end), and a run
// ends only at whitespace, a quote or a structural byte, the last two being
// tokens of their own; so between the run's end and `limit` there is only
// whitespace, and the run's end is `end` exactly when `end` is `limit` or a
// whitespace byte.
static inline bool tovrel_run_ends_at(const char *end, const char *limit) {
  return end == limit || tovrel_is_json_ws(static_cast<unsigned char>(*end));
}

// A vpshufb table indexed by a byte's low nibble (bytes from 0x80 look up
// zero) that holds each of `chars` at its own low nibble, zero elsewhere.
constexpr std::array<uint8_t, 16> tovrel_low_nibble_table(const char *chars) {
  std::array<uint8_t, 16> table{};
  for (const char *c = chars; *c; c++) table[static_cast<uint8_t>(*c) & 0x0F] = static_cast<uint8_t>(*c);
  return table;
}

// True when no two of `chars` share a low nibble, so none overwrote another.
constexpr bool tovrel_low_nibbles_distinct(const char *chars) {
  unsigned seen = 0;
  for (const char *c = chars; *c; c++) {
    const unsigned bit = 1u << (static_cast<uint8_t>(*c) & 0x0F);
    if (seen & bit) return false;
    seen |= bit;
  }
  return true;
}

// A byte is whitespace exactly when the entry its low nibble selects in
// this table equals it: a free entry is zero, which only byte 0 would
// equal, and the space (low nibble 0) holds that entry.
inline constexpr const char tovrel_whitespace_chars[] = " \t\n\r";
static_assert(tovrel_low_nibbles_distinct(tovrel_whitespace_chars));
inline constexpr std::array<uint8_t, 16> tovrel_whitespace_table = tovrel_low_nibble_table(tovrel_whitespace_chars);

#endif
