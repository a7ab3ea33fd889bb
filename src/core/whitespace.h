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

// True when a bare run of the tape, read from its first byte up to `end`,
// ends there: `limit` is the next token (or the input's end), and a run
// ends only at whitespace, a quote or a structural byte, the last two being
// tokens of their own; so between the run's end and `limit` there is only
// whitespace, and the run's end is `end` exactly when `end` is `limit` or a
// whitespace byte.
static inline bool tovrel_run_ends_at(const char *end, const char *limit) {
  return end == limit || tovrel_is_json_ws(static_cast<unsigned char>(*end));
}

#endif
