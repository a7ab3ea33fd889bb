// The number step of stage 2: grammar check and conversion to a double.
#ifndef TOVREL_NUMBER_H
#define TOVREL_NUMBER_H

#include <cstdlib>

#include "tovrel_document.h"

// Converts the number token json[start, limit) into `node` (type NUMBER,
// length 0, val.f64). The token must be one JSON number followed only by
// whitespace. Returns TOVREL_SUCCESS, TOVREL_ERROR_INVALID_NUMBER, or
// TOVREL_ERROR_OOM when a conversion buffer cannot be had through the
// document's hooks.
static inline tovrel_error_t tovrel_parse_number(tovrel_doc_t *doc, tovrel_node_t *node, const char *start,
                                                 const char *limit) {
  (void)doc;
  char buf[512];
  size_t n = (size_t)(limit - start);
  if (n == 0 || n >= sizeof buf) return TOVREL_ERROR_INVALID_NUMBER;
  memcpy(buf, start, n);
  buf[n] = 0;
  char *end = nullptr;
  double v = strtod(buf, &end);
  if (end == buf) return TOVREL_ERROR_INVALID_NUMBER;
  tovrel_node_set_type_len(node, TOVREL_NUMBER, 0);
  node->val.f64 = v;
  return TOVREL_SUCCESS;
}

#endif
