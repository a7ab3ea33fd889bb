// Deep copy of a value, with everything below it, into a document (its own
// or another). The copy shares no storage with the source: strings and keys
// go to the destination's arena, so it outlives the source and its text.

#include "edit/node_builder.h"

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

// Length and first byte of a key packed together: equal keys have equal
// fingerprints, and most different keys of an object have different ones.
static inline uint32_t tovrel_key_fingerprint(const char *key, size_t key_len) {
  return static_cast<uint32_t>(key_len << 8) | (key_len ? static_cast<unsigned char>(key[0]) : 0u);
}

// Copies the members of `src` into the empty object `copy`, setting each as
// tovrel_object_set_len sets it: a duplicated key ends up once, at its first
// position, holding the value of its last occurrence, and a member whose
// value or key cannot be copied is left out.
static inline void tovrel_clone_members(tovrel_doc_t *dest, tovrel_val_t src, tovrel_val_t copy) {
  tovrel_iter_t it = tovrel_iter_init(src);
  while (tovrel_iter_next(&it)) {
    tovrel_val_t value = tovrel_clone_val(dest, it.value);
    if (value.doc) tovrel_object_set_len(copy, tovrel_str(it.key), tovrel_str_len(it.key), value);
  }
}

// As tovrel_clone_members, for objects with many members: the keys of the
// first 64 are also kept in flat arrays, so looking a key up among them scans
// fingerprints instead of walking the chain node by node; past them the
// lookup walks the chain as usual. Kept out of line so that the arrays do not
// weigh on the stack of every level of a deeply nested copy.
__attribute__((noinline)) static void tovrel_clone_wide_members(tovrel_doc_t *dest, tovrel_val_t src,
                                                                 tovrel_val_t copy) {
  constexpr uint32_t tracked_capacity = 64;
  uint32_t fingerprints[tracked_capacity];
  uint32_t key_nodes[tracked_capacity];
  uint32_t tracked = 0;
  bool all_tracked = true;  // every member so far has its key in the arrays
  tovrel_iter_t it = tovrel_iter_init(src);
  while (tovrel_iter_next(&it)) {
    tovrel_val_t value = tovrel_clone_val(dest, it.value);
    if (!value.doc) continue;
    const char *key = tovrel_str(it.key);
    const size_t key_len = tovrel_str_len(it.key);
    if (!all_tracked) {
      tovrel_object_set_len(copy, key, key_len, value);
      continue;
    }
    const uint32_t fingerprint = tovrel_key_fingerprint(key, key_len);
    tovrel_member_slot_t slot{TOVREL_NO_NODE, TOVREL_NO_NODE};
    for (uint32_t i = 0; i < tracked; i++) {
      if (fingerprints[i] == fingerprint && tovrel_builder_key_equals(&dest->nodes[key_nodes[i]], key, key_len)) {
        slot.key = key_nodes[i];
        break;
      }
    }
    if (slot.key != TOVREL_NO_NODE) {
      tovrel_object_replace_at(dest, copy.node_idx, slot, value.node_idx);
      continue;
    }
    // The object was made here, so its last_child names the chain's last value.
    const bool empty = tracked == 0;
    const uint32_t last_value = empty ? TOVREL_NO_NODE : dest->nodes[copy.node_idx].val.last_child;
    if (!tovrel_object_append(dest, copy.node_idx, last_value, key, key_len, value.node_idx)) continue;
    if (tracked == tracked_capacity) {
      all_tracked = false;
      continue;
    }
    key_nodes[tracked] = empty ? dest->nodes[copy.node_idx].val.first_child : dest->nodes[last_value].next_sibling;
    fingerprints[tracked++] = fingerprint;
  }
}

static inline tovrel_val_t tovrel_clone_object(tovrel_doc_t *dest, tovrel_val_t src) {
  tovrel_val_t copy = tovrel_create_object(dest);
  if (!copy.doc) return copy;
  // A short chain is walked as fast as fingerprints are scanned.
  if (tovrel_size(src) <= 8) {
    tovrel_clone_members(dest, src, copy);
  } else {
    tovrel_clone_wide_members(dest, src, copy);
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
