// Node builder and container mutation: allocating nodes at the end of a
// document's node array, making values, and linking members into objects and
// arrays or unlinking them. Internal to the core; deep copy and merge patch
// are its users.
//
// A member holds the link to the member after it, so a node can sit in one
// container only: every value linked here must be fresh (just made or just
// copied) and of the container's own document. Nodes are never freed or
// reused; a replaced or removed member stays in the array, unreferenced.
//
// `last_child` is kept current here for every container made here and on
// every edit. The parser never writes it, so object functions find the end of
// a chain by walking it and `tovrel_array_push` only takes arrays made here.
#ifndef TOVREL_EDIT_NODE_BUILDER_H
#define TOVREL_EDIT_NODE_BUILDER_H

#include "core/document.h"
#include "read/access.h"

// Index of a new node at the end of the array (its fields are not cleared),
// or TOVREL_NO_NODE when the document is static, full, or cannot grow.
// Growth may move the array: re-derive node pointers after calling this.
static inline uint32_t tovrel_builder_alloc_node(tovrel_doc_t *doc) {
  // Growth never takes a heap document's capacity past TOVREL_MAX_NODES, so
  // room in the array is the whole test on the common path.
  if (doc->node_count < doc->node_capacity && !doc->is_static) return static_cast<uint32_t>(doc->node_count++);
  if (doc->is_static || doc->node_count >= TOVREL_MAX_NODES) return TOVREL_NO_NODE;
  if (!tovrel_grow_nodes(doc, doc->node_count + 1)) return TOVREL_NO_NODE;
  return static_cast<uint32_t>(doc->node_count++);
}

// A fresh node of `type` with length 0, its `next_sibling` preset to the
// index after it as the parser would give a scalar. Null on failure.
static inline tovrel_node_t *tovrel_builder_new_node(tovrel_doc_t *doc, tovrel_type_t type, uint32_t *idx) {
  *idx = tovrel_builder_alloc_node(doc);
  if (*idx == TOVREL_NO_NODE) return nullptr;
  tovrel_node_t *n = &doc->nodes[*idx];
  tovrel_node_set_type_len(n, type, 0);
  n->next_sibling = *idx + 1;
  return n;
}

static inline tovrel_val_t tovrel_create_null(tovrel_doc_t *doc) {
  uint32_t idx;
  if (!tovrel_builder_new_node(doc, TOVREL_NULL, &idx)) return tovrel_make_null_handle();
  return tovrel_make_handle(doc, idx);
}

static inline tovrel_val_t tovrel_create_bool(tovrel_doc_t *doc, bool value) {
  uint32_t idx;
  tovrel_node_t *n = tovrel_builder_new_node(doc, TOVREL_BOOL, &idx);
  if (!n) return tovrel_make_null_handle();
  n->val.b = value;
  return tovrel_make_handle(doc, idx);
}

static inline tovrel_val_t tovrel_create_number(tovrel_doc_t *doc, double value) {
  uint32_t idx;
  tovrel_node_t *n = tovrel_builder_new_node(doc, TOVREL_NUMBER, &idx);
  if (!n) return tovrel_make_null_handle();
  n->val.f64 = value;
  return tovrel_make_handle(doc, idx);
}

static inline tovrel_val_t tovrel_builder_create_container(tovrel_doc_t *doc, tovrel_type_t type) {
  uint32_t idx;
  tovrel_node_t *n = tovrel_builder_new_node(doc, type, &idx);
  if (!n) return tovrel_make_null_handle();
  n->val.first_child = 0;
  n->val.last_child = 0;
  return tovrel_make_handle(doc, idx);
}

static inline tovrel_val_t tovrel_create_object(tovrel_doc_t *doc) {
  return tovrel_builder_create_container(doc, TOVREL_OBJECT);
}

static inline tovrel_val_t tovrel_create_array(tovrel_doc_t *doc) {
  return tovrel_builder_create_container(doc, TOVREL_ARRAY);
}

// Copies `len` bytes. Keys and most strings are short, and a call to memcpy
// costs more than the copy: up to 16 bytes go as two overlapping words (or
// halves, or single bytes), which read and write nothing outside the range.
static inline void tovrel_builder_copy_bytes(char *to, const char *from, size_t len) {
  if (len > 16) {
    memcpy(to, from, len);
  } else if (len >= 8) {
    uint64_t head, tail;
    memcpy(&head, from, 8);
    memcpy(&tail, from + len - 8, 8);
    memcpy(to, &head, 8);
    memcpy(to + len - 8, &tail, 8);
  } else if (len >= 4) {
    uint32_t head, tail;
    memcpy(&head, from, 4);
    memcpy(&tail, from + len - 4, 4);
    memcpy(to, &head, 4);
    memcpy(to + len - 4, &tail, 4);
  } else if (len > 0) {
    to[0] = from[0];
    to[len / 2] = from[len / 2];
    to[len - 1] = from[len - 1];
  }
}

// A string node of `len` bytes copied into the arena with a NUL after them.
// A failed copy gives the node back, so the document is left as it was.
static inline uint32_t tovrel_builder_copy_string(tovrel_doc_t *doc, const char *bytes, size_t len) {
  uint32_t idx;
  if (!tovrel_builder_new_node(doc, TOVREL_STRING, &idx)) return TOVREL_NO_NODE;
  char *copy = static_cast<char *>(tovrel_arena_alloc(doc, len + 1));
  if (!copy) {
    doc->node_count--;
    return TOVREL_NO_NODE;
  }
  tovrel_builder_copy_bytes(copy, bytes, len);
  copy[len] = '\0';
  tovrel_node_t *n = &doc->nodes[idx];
  tovrel_node_set_type_len(n, TOVREL_STRING, len);
  n->val.str = copy;
  return idx;
}

// Lengths first, then the first byte, before the full comparison: most keys
// of an object differ early.
static inline bool tovrel_builder_key_equals(const tovrel_node_t *k, const char *key, size_t key_len) {
  if (tovrel_node_length(k) != key_len) return false;
  if (key_len == 0) return true;
  return k->val.str[0] == key[0] && memcmp(k->val.str, key, key_len) == 0;
}

// Where a key sits in an object's chain. `key` is TOVREL_NO_NODE when absent;
// `prev_value` is the value before the match (or, when absent, the last value
// of the chain), TOVREL_NO_NODE when there is none.
typedef struct tovrel_member_slot {
  uint32_t key;
  uint32_t prev_value;
} tovrel_member_slot_t;

// How many members ahead a chain walk asks for. In a parsed object each key
// sits behind its value's whole subtree, so every step of the chain is a
// cache miss that depends on the one before; but the members of an object
// often share one shape (records of one schema), so the distance from one
// key to the next repeats, and asking for the key that many strides ahead
// lets the misses overlap. A wrong guess costs one wasted fetch.
static constexpr size_t tovrel_chain_lookahead = 16;

// Asks for the key `stride` nodes after `key`, times the lookahead, and its
// value, when that lies inside the array.
static inline void tovrel_prefetch_member_ahead(const tovrel_doc_t *doc, uint32_t key, uint32_t stride) {
  const size_t ahead = key + tovrel_chain_lookahead * stride;
  if (ahead + 1 >= doc->node_count) return;
  __builtin_prefetch(&doc->nodes[ahead]);
  __builtin_prefetch(&doc->nodes[ahead + 1]);
}

// The key after the member whose key is `key`, whose value is `value`; asks
// for the one a lookahead further on (see tovrel_chain_lookahead). Only for
// keys that are not the last of their chain.
static inline uint32_t tovrel_next_member_key(const tovrel_doc_t *doc, uint32_t key, uint32_t value) {
  const uint32_t next = doc->nodes[value].next_sibling;
  tovrel_prefetch_member_ahead(doc, next, next - key);
  return next;
}

// First member of the object at `obj` whose key is exactly these bytes.
static inline tovrel_member_slot_t tovrel_object_find(const tovrel_doc_t *doc, uint32_t obj, const char *key,
                                                      size_t key_len) {
  tovrel_member_slot_t slot{TOVREL_NO_NODE, TOVREL_NO_NODE};
  const tovrel_node_t *nodes = doc->nodes;
  uint32_t members = tovrel_node_length(&nodes[obj]);
  uint32_t k = nodes[obj].val.first_child;
  for (uint32_t i = 0; i < members; i++) {
    uint32_t v = nodes[k].next_sibling;
    if (tovrel_builder_key_equals(&nodes[k], key, key_len)) {
      slot.key = k;
      return slot;
    }
    slot.prev_value = v;
    if (i + 1 < members) k = tovrel_next_member_key(doc, k, v);
  }
  return slot;
}

// Puts `value` in place of the member's value: position and length stay.
static inline void tovrel_object_replace_at(tovrel_doc_t *doc, uint32_t obj, tovrel_member_slot_t slot,
                                            uint32_t value) {
  tovrel_node_t *nodes = doc->nodes;
  uint32_t old_value = nodes[slot.key].next_sibling;
  nodes[value].next_sibling = nodes[old_value].next_sibling;
  nodes[slot.key].next_sibling = value;
  if (nodes[obj].val.last_child == old_value) nodes[obj].val.last_child = value;
}

// Appends a member after `last_value` (TOVREL_NO_NODE for an empty object),
// copying the key into the arena. False leaves the object as it was.
static inline bool tovrel_object_append(tovrel_doc_t *doc, uint32_t obj, uint32_t last_value, const char *key,
                                        size_t key_len, uint32_t value) {
  if (tovrel_node_length(&doc->nodes[obj]) >= TOVREL_MAX_LENGTH) return false;
  uint32_t k = tovrel_builder_copy_string(doc, key, key_len);
  if (k == TOVREL_NO_NODE) return false;
  tovrel_node_t *nodes = doc->nodes;
  tovrel_node_t *o = &nodes[obj];
  uint32_t members = tovrel_node_length(o);
  nodes[k].next_sibling = value;
  if (members == 0) {
    o->val.first_child = k;
  } else {
    nodes[last_value].next_sibling = k;
  }
  o->val.last_child = value;
  tovrel_node_set_type_len(o, TOVREL_OBJECT, members + 1);
  return true;
}

// Unlinks the member at `slot`; its nodes stay in the array, unreferenced.
static inline void tovrel_object_unlink_at(tovrel_doc_t *doc, uint32_t obj, tovrel_member_slot_t slot) {
  tovrel_node_t *nodes = doc->nodes;
  tovrel_node_t *o = &nodes[obj];
  uint32_t value = nodes[slot.key].next_sibling;
  uint32_t next = nodes[value].next_sibling;
  if (slot.prev_value == TOVREL_NO_NODE) {
    o->val.first_child = next;
  } else {
    nodes[slot.prev_value].next_sibling = next;
  }
  if (o->val.last_child == value) o->val.last_child = slot.prev_value;
  tovrel_node_set_type_len(o, TOVREL_OBJECT, tovrel_node_length(o) - 1);
}

// Sets the member named by `key_len` bytes at `key` (null: the empty key) to
// `value`, a fresh node of the same document: the first member with that key
// keeps its position and gets the value; otherwise the member is appended.
static inline bool tovrel_object_set_len(tovrel_val_t obj, const char *key, size_t key_len, tovrel_val_t value) {
  if (!obj.doc || !value.doc || obj.doc != value.doc) return false;
  if (!key) {
    key = "";
    key_len = 0;
  } else if (key_len > TOVREL_MAX_LENGTH) {
    return false;
  }
  if (!tovrel_node_of_type(obj, TOVREL_OBJECT)) return false;
  tovrel_member_slot_t slot = tovrel_object_find(obj.doc, obj.node_idx, key, key_len);
  if (slot.key != TOVREL_NO_NODE) {
    tovrel_object_replace_at(obj.doc, obj.node_idx, slot, value.node_idx);
    return true;
  }
  return tovrel_object_append(obj.doc, obj.node_idx, slot.prev_value, key, key_len, value.node_idx);
}

// Appends `value`, a fresh node of the same document, to an array made by
// tovrel_create_array. Constant time through `last_child`.
static inline bool tovrel_array_push(tovrel_val_t arr, tovrel_val_t value) {
  if (!arr.doc || !value.doc || arr.doc != value.doc) return false;
  if (!tovrel_node_of_type(arr, TOVREL_ARRAY)) return false;
  tovrel_node_t *a = &arr.doc->nodes[arr.node_idx];
  uint32_t length = tovrel_node_length(a);
  if (length >= TOVREL_MAX_LENGTH) return false;
  if (length == 0) {
    a->val.first_child = value.node_idx;
  } else {
    arr.doc->nodes[a->val.last_child].next_sibling = value.node_idx;
  }
  a->val.last_child = value.node_idx;
  tovrel_node_set_type_len(a, TOVREL_ARRAY, length + 1);
  return true;
}

// Removes the first member whose key is exactly `key_len` bytes at `key`
// (null: the empty key); a later duplicate stays. Needs no allocation, so it
// works in a static document too.
static inline bool tovrel_object_remove_len(tovrel_val_t obj, const char *key, size_t key_len) {
  if (!key) {
    key = "";
    key_len = 0;
  }
  if (!tovrel_node_of_type(obj, TOVREL_OBJECT)) return false;
  tovrel_member_slot_t slot = tovrel_object_find(obj.doc, obj.node_idx, key, key_len);
  if (slot.key == TOVREL_NO_NODE) return false;
  tovrel_object_unlink_at(obj.doc, obj.node_idx, slot);
  return true;
}

#endif
