/*
 * Reads values out of a parsed document through handles, each a document pointer plus a node
 * index, where a null document means no value. An object stores its members as alternating key and
 * value nodes chained by next_sibling from first_child, and tovrel_node_length gives its member
 * count (an array's element count). Lookups and iteration walk that chain. Each accessor checks
 * the type first and answers a mismatch with a null handle, zero, false or nullptr.
 */
#include "read/access.h"

// A linear scan: the value is the key's next sibling, and the next key is the value's next
// sibling. A null key is looked up as the empty key. With duplicate keys, the first one wins.
extern "C" TOVREL_API tovrel_val_t tovrel_get_len(tovrel_val_t obj_handle, const char *key, size_t key_len) {
  const tovrel_node_t *obj = tovrel_node_of_type(obj_handle, TOVREL_OBJECT);
  if (!obj) return tovrel_make_null_handle();
  if (!key) key_len = 0;
  if (key_len > TOVREL_MAX_LENGTH) return tovrel_make_null_handle();
  const tovrel_node_t *nodes = obj_handle.doc->nodes;
  uint32_t key_idx = obj->val.first_child;
  for (uint32_t i = tovrel_node_length(obj); i > 0; i--) {
    const tovrel_node_t *k = &nodes[key_idx];
    const uint32_t value_idx = k->next_sibling;
    // Lengths are compared first, so an empty key matches without reading memory; memcmp compares
    // bytes, so keys holding NUL bytes still match here.
    if (tovrel_node_length(k) == key_len && (key_len == 0 || memcmp(k->val.str, key, key_len) == 0)) {
      return tovrel_make_handle(obj_handle.doc, value_idx);
    }
    key_idx = nodes[value_idx].next_sibling;
  }
  return tovrel_make_null_handle();
}

extern "C" TOVREL_API tovrel_val_t tovrel_get(tovrel_val_t obj_handle, const char *key) {
  // strlen stops at the first NUL, so a key holding a NUL byte can only be found through
  // tovrel_get_len.
  return tovrel_get_len(obj_handle, key, key ? strlen(key) : 0);
}

extern "C" TOVREL_API tovrel_val_t tovrel_get_index(tovrel_val_t arr_handle, size_t index) {
  const tovrel_node_t *arr = tovrel_node_of_type(arr_handle, TOVREL_ARRAY);
  if (!arr || index >= tovrel_node_length(arr)) return tovrel_make_null_handle();
  const tovrel_node_t *nodes = arr_handle.doc->nodes;
  uint32_t idx = arr->val.first_child;
  // Follows index sibling links, so the cost grows with the index: index 2 takes two links from
  // first_child.
  for (size_t i = 0; i < index; i++) idx = nodes[idx].next_sibling;
  return tovrel_make_handle(arr_handle.doc, idx);
}

extern "C" TOVREL_API const char *tovrel_str(tovrel_val_t handle) {
  const tovrel_node_t *n = tovrel_node_of_type(handle, TOVREL_STRING);
  return n ? n->val.str : nullptr;
}

extern "C" TOVREL_API size_t tovrel_str_len(tovrel_val_t handle) {
  const tovrel_node_t *n = tovrel_node_of_type(handle, TOVREL_STRING);
  return n ? tovrel_node_length(n) : 0;
}

extern "C" TOVREL_API double tovrel_num(tovrel_val_t handle) {
  const tovrel_node_t *n = tovrel_node_of_type(handle, TOVREL_NUMBER);
  return n ? n->val.f64 : 0.0;
}

extern "C" TOVREL_API int64_t tovrel_int(tovrel_val_t handle) {
  const tovrel_node_t *n = tovrel_node_of_type(handle, TOVREL_NUMBER);
  // Truncates toward zero: 2.9 gives 2, and -2.9 gives -2.
  return n ? tovrel_double_to_int64(n->val.f64) : 0;
}

extern "C" TOVREL_API bool tovrel_bool(tovrel_val_t handle) {
  const tovrel_node_t *n = tovrel_node_of_type(handle, TOVREL_BOOL);
  return n ? n->val.b : false;
}

extern "C" TOVREL_API bool tovrel_is_null(tovrel_val_t handle) {
  // A handle without a document counts as null, as does a node of type null.
  return !handle.doc || tovrel_node_type(tovrel_handle_node(handle)) == TOVREL_NULL;
}

extern "C" TOVREL_API tovrel_type_t tovrel_get_type(tovrel_val_t handle) {
  return handle.doc ? tovrel_node_type(tovrel_handle_node(handle)) : TOVREL_NULL;
}

extern "C" TOVREL_API size_t tovrel_size(tovrel_val_t handle) {
  if (!handle.doc) return 0;
  const tovrel_node_t *n = tovrel_handle_node(handle);
  tovrel_type_t type = tovrel_node_type(n);
  return type == TOVREL_ARRAY || type == TOVREL_OBJECT ? tovrel_node_length(n) : 0;
}

extern "C" TOVREL_API tovrel_iter_t tovrel_iter_init(tovrel_val_t handle) {
  tovrel_iter_t it;
  memset(&it, 0, sizeof it);
  // A handle that is neither array nor object yields the zeroed iterator, whose null doc makes
  // tovrel_iter_next return false at once.
  if (!handle.doc) return it;
  const tovrel_node_t *n = tovrel_handle_node(handle);
  tovrel_type_t type = tovrel_node_type(n);
  if (type != TOVREL_ARRAY && type != TOVREL_OBJECT) return it;
  it.doc = handle.doc;
  it.next_idx = n->val.first_child;
  // end_idx counts the items still left, not a node index.
  it.end_idx = tovrel_node_length(n);
  it.is_object = type == TOVREL_OBJECT;
  return it;
}

extern "C" TOVREL_API bool tovrel_iter_next(tovrel_iter_t *iter) {
  if (!iter) return false;
  if (!iter->doc || iter->end_idx == 0) {
    iter->valid = false;
    return false;
  }
  iter->end_idx--;
  const tovrel_node_t *nodes = iter->doc->nodes;
  const uint32_t i = iter->next_idx;
  const uint32_t s = nodes[i].next_sibling;
  // An object step consumes two nodes: the key at i, the value at its sibling, and the next key
  // after the value.
  if (iter->is_object) {
    iter->key = tovrel_make_handle(iter->doc, i);
    iter->value = tovrel_make_handle(iter->doc, s);
    iter->next_idx = nodes[s].next_sibling;
  } else {
    iter->value = tovrel_make_handle(iter->doc, i);
    iter->key = tovrel_make_null_handle();
    iter->next_idx = s;
  }
  iter->valid = true;
  return true;
}
