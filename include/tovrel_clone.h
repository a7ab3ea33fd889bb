// Deep copy of a value, with everything below it, into a document (its own
// or another). The copy shares no storage with the source: strings and keys
// go to the destination's arena, so it outlives the source and its text.
#ifndef TOVREL_CLONE_H
#define TOVREL_CLONE_H

#include "tovrel_node_builder.h"

#ifdef TOVREL_BUILDING_LIBRARY

// Each element is copied and appended in order; one whose copy fails is left
// out and the copy goes on.
static inline tovrel_val_t tovrel_clone_array(tovrel_doc_t *dest, tovrel_val_t src) {
  tovrel_val_t copy = tovrel_create_array(dest);
  if (!copy.doc) return copy;
  tovrel_iter_t it = tovrel_iter_init(src);
  while (tovrel_iter_next(&it)) {
    tovrel_val_t element = tovrel_clone_val(dest, it.value);
    if (element.doc) tovrel_array_push(copy, element);
  }
  return copy;
}

// Members go through tovrel_object_set_len, so a duplicated key ends up once,
// at its first position, holding the value of its last occurrence. A member
// whose value or key cannot be copied is left out.
static inline tovrel_val_t tovrel_clone_object(tovrel_doc_t *dest, tovrel_val_t src) {
  tovrel_val_t copy = tovrel_create_object(dest);
  if (!copy.doc) return copy;
  tovrel_iter_t it = tovrel_iter_init(src);
  while (tovrel_iter_next(&it)) {
    tovrel_val_t value = tovrel_clone_val(dest, it.value);
    if (value.doc) tovrel_object_set_len(copy, tovrel_str(it.key), tovrel_str_len(it.key), value);
  }
  return copy;
}

// Scalars are read before anything is allocated: the source may be the
// destination, whose node array can move on growth.
extern "C" TOVREL_API tovrel_val_t tovrel_clone_val(tovrel_doc_t *dest_doc, tovrel_val_t src_val) {
  if (!dest_doc || !src_val.doc) return tovrel_make_null_handle();
  const tovrel_node_t n = src_val.doc->nodes[src_val.node_idx];
  switch (tovrel_node_type(&n)) {
    case TOVREL_NULL:
      return tovrel_create_null(dest_doc);
    case TOVREL_BOOL:
      return tovrel_create_bool(dest_doc, n.val.b);
    case TOVREL_NUMBER:
      return tovrel_create_number(dest_doc, n.val.f64);
    case TOVREL_STRING: {
      uint32_t idx = tovrel_builder_copy_string(dest_doc, n.val.str, tovrel_node_length(&n));
      return idx == TOVREL_NO_NODE ? tovrel_make_null_handle() : tovrel_make_handle(dest_doc, idx);
    }
    case TOVREL_ARRAY:
      return tovrel_clone_array(dest_doc, src_val);
    case TOVREL_OBJECT:
      return tovrel_clone_object(dest_doc, src_val);
  }
  return tovrel_make_null_handle();
}

#endif

#endif
