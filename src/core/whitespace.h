// JSON's four whitespace bytes: space, tab, line feed, carriage return.
#ifndef TOVREL_CORE_WHITESPACE_H
#define TOVREL_CORE_WHITESPACE_H

static inline bool tovrel_is_json_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when every byte of [str, limit) is JSON whitespace; true when empty.
static inline bool tovrel_is_all_whitespace(const char *str, const char *limit) {
  for (; str < limit; str++) {
    if (!tovrel_is_json_ws(static_cast<unsigned char>(*str))) return false;
  }
  return true;
}

#endif
