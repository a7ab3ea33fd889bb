/* Error codes of the tovrel core and their message texts. */
#ifndef TOVREL_ERROR_H
#define TOVREL_ERROR_H

/* Outcome of a parse, stored in tovrel_doc_t.error. Values are stable. */
typedef enum tovrel_error {
  TOVREL_SUCCESS = 0,
  TOVREL_ERROR_OOM = 1,
  TOVREL_ERROR_EMPTY_INPUT = 2,
  /* Part of the vocabulary for callers; the parser reports an unterminated
     string as TOVREL_ERROR_UNEXPECTED_TOKEN at the end of the input. */
  TOVREL_ERROR_UNTERMINATED_STRING = 3,
  TOVREL_ERROR_INVALID_CONTROL_CHAR = 4,
  TOVREL_ERROR_INVALID_ESCAPE = 5,
  TOVREL_ERROR_INVALID_NUMBER = 6,
  TOVREL_ERROR_INVALID_KEYWORD = 7,
  TOVREL_ERROR_MAX_DEPTH = 8,
  TOVREL_ERROR_MISSING_COMMA = 9,
  TOVREL_ERROR_MISSING_COLON = 10,
  TOVREL_ERROR_TRAILING_COMMA = 11,
  TOVREL_ERROR_UNEXPECTED_TOKEN = 12,
  TOVREL_ERROR_UNCLOSED_CONTAINER = 13,
  /* Never stored by the parser: text after a complete root value is
     reported as TOVREL_ERROR_UNEXPECTED_TOKEN at that text. */
  TOVREL_ERROR_TRAILING_GARBAGE = 14,
  TOVREL_ERROR_INVALID_UTF8 = 15,
  TOVREL_ERROR_TOO_LARGE = 16
} tovrel_error_t;

/* Returns the constant message of `err`; "unknown error" for a value outside
   the enumeration. Never null, never to be freed. */
static inline const char *tovrel_error_string(tovrel_error_t err) {
  static const char *const messages[] = {
      "success",
      "out of memory",
      "empty input or whitespace only",
      "unterminated string (missing closing quote)",
      "invalid raw control character in string",
      "invalid escape sequence inside string",
      "invalid json number format",
      "invalid keyword (expected true, false, or null)",
      "nesting depth limit exceeded",
      "missing comma separator",
      "missing colon separator",
      "trailing comma is not allowed",
      "unexpected token",
      "unclosed container",
      "trailing garbage after root value",
      "invalid utf-8 sequence in string",
      "string or container size exceeds 24-bit maximum (16MB/16M elements)",
  };
  unsigned int index = (unsigned int)err;
  if (index >= sizeof(messages) / sizeof(messages[0])) return "unknown error";
  return messages[index];
}

#endif
