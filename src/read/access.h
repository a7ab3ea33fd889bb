// The read side: typed reads, lookup by key and index, and iteration. Only
// reads documents; a null handle or a wrong type gives a neutral answer.
#ifndef TOVREL_READ_ACCESS_H
#define TOVREL_READ_ACCESS_H

#include <cmath>

#include "tovrel.h"

// The node behind a valid handle.
static inline const tovrel_node_t *tovrel_handle_node(tovrel_val_t h) { return &h.doc->nodes[h.node_idx]; }

// The node behind `h` when it is valid and of type `type`, else null.
static inline const tovrel_node_t *tovrel_node_of_type(tovrel_val_t h, tovrel_type_t type) {
  if (!h.doc) return nullptr;
  const tovrel_node_t *n = tovrel_handle_node(h);
  return tovrel_node_type(n) == type ? n : nullptr;
}

static inline tovrel_val_t tovrel_make_handle(tovrel_doc_t *doc, uint32_t idx) {
  tovrel_val_t v;
  v.doc = doc;
  v.node_idx = idx;
  return v;
}

// Truncates toward zero; values outside int64 and non-finite ones give INT64_MIN.
static inline int64_t tovrel_double_to_int64(double d) {
  // 2^63 is exact as a double; every double in [-2^63, 2^63) truncates into range.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

#endif
