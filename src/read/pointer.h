// JSON Pointer (RFC 6901, string form) resolved relative to any value.
#ifndef TOVREL_READ_POINTER_H
#define TOVREL_READ_POINTER_H

#include <cerrno>
#include <cstdlib>

#include "read/access.h"

// Unescapes one reference token in a single pass: ~1 is a slash, ~0 a
// tilde (so ~01 is ~1); any other tilde stays as it is. NUL-terminates.
static inline void tovrel_pointer_unescape(const char *token, size_t len, char *out) {
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    if (token[i] == '~' && i + 1 < len && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out[o++] = token[i + 1] == '1' ? '/' : '~';
      i++;
    } else {
      out[o++] = token[i];
    }
  }
  out[o] = '\0';
}

// Parses an array index token: digits only, no leading zero (except "0"),
// at most the largest container length. False otherwise.
static inline bool tovrel_pointer_index(const char *token, size_t *index) {
  if (token[0] == '\0') return false;
  for (const char *p = token; *p; p++) {
    if (*p < '0' || *p > '9') return false;
  }
  if (token[0] == '0' && token[1] != '\0') return false;
  errno = 0;
  unsigned long value = strtoul(token, nullptr, 10);
  if (errno == ERANGE || value > TOVREL_MAX_LENGTH) return false;
  *index = value;
  return true;
}

// Applies one unescaped token to `current`: a member name for an object, an
// index for an array; the null handle for anything else.
static inline tovrel_val_t tovrel_pointer_step(tovrel_val_t current, const char *token) {
  switch (tovrel_get_type(current)) {
    case TOVREL_OBJECT:
      return tovrel_get(current, token);
    case TOVREL_ARRAY: {
      size_t index;
      if (!tovrel_pointer_index(token, &index)) return tovrel_make_null_handle();
      return tovrel_get_index(current, index);
    }
    default:
      return tovrel_make_null_handle();
  }
}

#endif
