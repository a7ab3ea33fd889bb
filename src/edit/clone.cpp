// Deep copy of a value, with everything below it, into a document (its own
// or another). The copy shares no storage with the source: strings and keys
// go to the destination's arena, so it outlives the source and its text.
//
// The walk keeps its own stack (see walk_stack.h), so any depth copies, and
// each member is set through the keys copied before it: a row of prints for
// an object of a few dozen members (see key_prints.h), a key table for a
// wider one, so any width copies in linear expected time.

#include "edit/clone.h"

#include "edit/clone_parsed.h"
#include "edit/key_index.h"
#include "edit/key_prints.h"
#include "edit/walk_stack.h"

namespace {

// One container whose copy is being filled.
struct tovrel_clone_frame {
  uint32_t copy;             // the container's copy, in the destination
  uint32_t src_next;         // source node of the next element, or of the next member's key
  uint32_t src_left;         // source members not visited yet
  uint32_t src_key;          // source key of the member whose value is being copied
  tovrel_key_table_t *keys;  // the copy's keys, for wide objects
  uint32_t prints;           // the copy's row of key prints, for other objects
  bool is_object;            // without keys or prints, the copy's chain is walked
};

using tovrel_clone_stack = tovrel_walk_stack<tovrel_clone_frame>;

// One copy under way: its frames and the key prints of its open objects.
struct tovrel_clone_walk {
  tovrel_doc_t *dest;
  const tovrel_doc_t *src;
  tovrel_clone_stack stack;
  tovrel_key_prints prints;

  tovrel_clone_walk(tovrel_doc_t *d, const tovrel_doc_t *s) : dest(d), src(s), stack(&d->alloc), prints(&d->alloc) {}
};

bool tovrel_is_container(tovrel_type_t type) { return type == TOVREL_ARRAY || type == TOVREL_OBJECT; }

// A copy of the scalar `n`, or TOVREL_NO_NODE when it cannot be made (or `n`
// is no value at all).
uint32_t tovrel_clone_scalar(tovrel_doc_t *dest, const tovrel_node_t &n) {
  uint32_t idx;
  tovrel_node_t *copy;
  switch (tovrel_node_type(&n)) {
    case TOVREL_NULL:
      return tovrel_builder_new_node(dest, TOVREL_NULL, &idx) ? idx : TOVREL_NO_NODE;
    case TOVREL_BOOL:
      copy = tovrel_builder_new_node(dest, TOVREL_BOOL, &idx);
      if (!copy) return TOVREL_NO_NODE;
      copy->val.b = n.val.b;
      return idx;
    case TOVREL_NUMBER:
      copy = tovrel_builder_new_node(dest, TOVREL_NUMBER, &idx);
      if (!copy) return TOVREL_NO_NODE;
      copy->val.f64 = n.val.f64;
      return idx;
    case TOVREL_STRING:
      return tovrel_builder_copy_string(dest, n.val.str, tovrel_node_length(&n));
    default:
      return TOVREL_NO_NODE;
  }
}

// A frame that fills `copy` with the entries of the source container `n`,
// without a key table.
tovrel_clone_frame tovrel_clone_frame_for(uint32_t copy, const tovrel_node_t &n) {
  tovrel_clone_frame frame;
  frame.copy = copy;
  frame.src_next = n.val.first_child;
  frame.src_left = tovrel_node_length(&n);
  frame.src_key = TOVREL_NO_NODE;
  frame.keys = nullptr;
  frame.prints = tovrel_no_prints;
  frame.is_object = tovrel_node_type(&n) == TOVREL_OBJECT;
  return frame;
}

// Gives an object's frame the means to find the keys copied so far: prints
// or a table by its width. Without either (the hooks refused them) the
// copy's chain is walked, with the same result.
void tovrel_clone_index_keys(tovrel_clone_walk &w, tovrel_clone_frame &frame) {
  if (!frame.is_object) return;
  if (frame.src_left > tovrel_key_prints_max_members) {
    frame.keys = tovrel_copy_keys_new(w.dest, frame.src_left);
  } else {
    frame.prints = w.prints.open(frame.src_left);
  }
}

// Gives back what tovrel_clone_index_keys gave the frame.
void tovrel_clone_release_keys(tovrel_clone_walk &w, const tovrel_clone_frame &frame) {
  if (frame.keys) tovrel_key_table_free(w.dest, frame.keys);
  if (frame.prints != tovrel_no_prints) w.prints.close(frame.prints);
}

// Makes an empty copy of the container `n` and a frame to fill it. False when
// either cannot be had: the container is then left out, as any value whose
// copy fails.
bool tovrel_clone_open(tovrel_clone_walk &w, const tovrel_node_t &n) {
  if (!w.stack.reserve_one()) return false;
  const tovrel_val_t copy = tovrel_builder_create_container(w.dest, tovrel_node_type(&n));
  if (!copy.doc) return false;
  tovrel_clone_frame &frame = w.stack.push();
  frame = tovrel_clone_frame_for(copy.node_idx, n);
  tovrel_clone_index_keys(w, frame);
  return true;
}

// Appends `value` to the array copy `copy`, made here: its last_child is
// current. An array at the length limit leaves it out.
[[gnu::always_inline]] inline void tovrel_clone_push(tovrel_doc_t *dest, uint32_t copy, uint32_t value) {
  tovrel_node_t *nodes = dest->nodes;
  tovrel_node_t *a = &nodes[copy];
  const uint32_t length = tovrel_node_length(a);
  if (length >= TOVREL_MAX_LENGTH) return;
  if (length == 0) {
    a->val.first_child = value;
  } else {
    nodes[a->val.last_child].next_sibling = value;
  }
  a->val.last_child = value;
  tovrel_node_set_type_len(a, TOVREL_ARRAY, length + 1);
}

// Sets the copied member as tovrel_object_set_len does: a duplicated key
// ends up once, at its first position, holding the value of its last
// occurrence. A member whose key cannot be copied is left out. `hash` is the
// key's hash under the frame's table, or its print, when it has either.
void tovrel_clone_set(tovrel_clone_walk &w, const tovrel_clone_frame &frame, const tovrel_node_t &key, uint32_t hash,
                      uint32_t value) {
  tovrel_doc_t *dest = w.dest;
  const char *bytes = key.val.str;
  const size_t len = tovrel_node_length(&key);
  if (frame.keys) {
    tovrel_copy_keys_set(dest, frame.keys, frame.copy, bytes, len, hash, value);
    return;
  }
  if (frame.prints == tovrel_no_prints) {
    const tovrel_member_slot_t slot = tovrel_object_find(dest, frame.copy, bytes, len);
    if (slot.key != TOVREL_NO_NODE) {
      tovrel_object_replace_at(dest, frame.copy, slot, value);
    } else {
      tovrel_object_append(dest, frame.copy, slot.prev_value, bytes, len, value);
    }
    return;
  }
  const tovrel_node_t *object = &dest->nodes[frame.copy];
  const uint32_t members = tovrel_node_length(object);
  const uint32_t found = w.prints.find(frame.prints, members, hash, dest->nodes, bytes, len);
  if (found != TOVREL_NO_NODE) {
    tovrel_object_replace_at(dest, frame.copy, tovrel_member_slot_t{found, TOVREL_NO_NODE}, value);
    return;
  }
  // The object was made here, so its last_child names the chain's last value.
  const uint32_t last_value = members ? object->val.last_child : TOVREL_NO_NODE;
  if (!tovrel_object_append(dest, frame.copy, last_value, bytes, len, value)) return;
  w.prints.set(frame.prints, members, hash, tovrel_appended_key(dest, frame.copy, last_value));
}

// The hash of the source key `key_node` under the frame's table, with its
// slot requested from memory, or its print; 0 without either.
uint32_t tovrel_clone_key_hash(const tovrel_doc_t *src, const tovrel_clone_frame &frame, uint32_t key_node) {
  const tovrel_node_t &key = src->nodes[key_node];
  if (frame.prints != tovrel_no_prints) return tovrel_key_print(key.val.str, tovrel_node_length(&key));
  if (frame.keys) return tovrel_key_table_prefetch(frame.keys, key.val.str, tovrel_node_length(&key));
  return 0;
}

void tovrel_clone_attach(tovrel_clone_walk &w, const tovrel_clone_frame &frame, uint32_t value) {
  if (frame.is_object) {
    const uint32_t hash = tovrel_clone_key_hash(w.src, frame, frame.src_key);
    tovrel_clone_set(w, frame, w.src->nodes[frame.src_key], hash, value);
  } else {
    tovrel_clone_push(w.dest, frame.copy, value);
  }
}

// ---- Scalars copied in room ------------------------------------------------
// Most scalars are copied while the destination's node array and arena chunk
// have room for them. The path below checks that room once per entry and then
// writes the nodes and bytes directly, with the same nodes, bytes and links
// as the general path (tovrel_clone_scalar, tovrel_clone_set and
// tovrel_clone_push), which takes every entry that would make either grow.

// Arena bytes of a copied string: its bytes, its NUL, rounded to 8.
[[gnu::always_inline]] inline size_t tovrel_copied_span(size_t len) { return (len + 8) & ~size_t{7}; }

// Room for `nodes` more nodes and `bytes` more arena bytes without growing.
[[gnu::always_inline]] inline bool tovrel_clone_has_room(const tovrel_doc_t *dest, size_t nodes, size_t bytes) {
  return dest->node_capacity - dest->node_count >= nodes && dest->current_chunk &&
         dest->chunk_size - dest->chunk_used >= bytes;
}

// A copy of `len` bytes and a NUL in the arena, which has room for them.
[[gnu::always_inline]] inline const char *tovrel_clone_bytes_in_room(tovrel_doc_t *dest, const char *bytes,
                                                                     size_t len) {
  char *copy = dest->current_chunk + dest->chunk_used;
  dest->chunk_used += tovrel_copied_span(len);
  tovrel_builder_copy_bytes(copy, bytes, len);
  copy[len] = '\0';
  return copy;
}

// The copy of the scalar `n` in a node the array has room for, with its
// string in arena room; its index.
[[gnu::always_inline]] inline uint32_t tovrel_clone_scalar_in_room(tovrel_doc_t *dest, const tovrel_node_t &n) {
  const uint32_t idx = static_cast<uint32_t>(dest->node_count++);
  tovrel_node_t *copy = &dest->nodes[idx];
  const tovrel_type_t type = tovrel_node_type(&n);
  copy->next_sibling = idx + 1;
  if (type == TOVREL_STRING) {
    const size_t len = tovrel_node_length(&n);
    tovrel_node_set_type_len(copy, TOVREL_STRING, len);
    copy->val.str = tovrel_clone_bytes_in_room(dest, n.val.str, len);
    return idx;
  }
  tovrel_node_set_type_len(copy, type, 0);
  if (type == TOVREL_NUMBER) copy->val.f64 = n.val.f64;
  if (type == TOVREL_BOOL) copy->val.b = n.val.b;
  return idx;
}

// Arena bytes the copy of the scalar `n` takes.
[[gnu::always_inline]] inline size_t tovrel_scalar_span(const tovrel_node_t &n) {
  return tovrel_node_type(&n) == TOVREL_STRING ? tovrel_copied_span(tovrel_node_length(&n)) : 0;
}

// The key node of the copy's member with these key bytes, TOVREL_NO_NODE
// when it has none: through the frame's table (setting `slot` to where the
// key is or would go) or its prints, else along the copy's chain.
[[gnu::always_inline]] inline uint32_t tovrel_clone_find_key(const tovrel_clone_walk &w,
                                                             const tovrel_clone_frame &frame, const char *bytes,
                                                             size_t len, uint32_t hash, uint32_t *slot) {
  const tovrel_node_t *nodes = w.dest->nodes;
  const tovrel_node_t &object = nodes[frame.copy];
  if (frame.prints != tovrel_no_prints) {
    return w.prints.find(frame.prints, tovrel_node_length(&object), hash, nodes, bytes, len);
  }
  if (frame.keys) {
    *slot = tovrel_key_table_probe(frame.keys, hash, bytes, len, nodes, [](uint32_t key_node) { return key_node; });
    return tovrel_key_table_payload(frame.keys, *slot);
  }
  uint32_t k = object.val.first_child;
  for (uint32_t i = tovrel_node_length(&object); i > 0; i--) {
    if (tovrel_builder_key_equals(&nodes[k], bytes, len)) return k;
    k = nodes[nodes[k].next_sibling].next_sibling;
  }
  return TOVREL_NO_NODE;
}

// Copies the scalar member (`key`, `value`) into the frame's object when the
// destination has room for both nodes and both strings; false, with nothing
// done, when it has not. Same rule as tovrel_clone_set.
[[gnu::always_inline]] inline bool tovrel_clone_member_in_room(tovrel_clone_walk &w, tovrel_clone_frame &frame,
                                                               const tovrel_node_t &key, const tovrel_node_t &value,
                                                               uint32_t hash) {
  tovrel_doc_t *dest = w.dest;
  const char *bytes = key.val.str;
  const size_t len = tovrel_node_length(&key);
  if (!tovrel_clone_has_room(dest, 2, tovrel_copied_span(len) + tovrel_scalar_span(value))) return false;
  const uint32_t v = tovrel_clone_scalar_in_room(dest, value);
  uint32_t slot = 0;
  const uint32_t found = tovrel_clone_find_key(w, frame, bytes, len, hash, &slot);
  if (found != TOVREL_NO_NODE) {
    tovrel_object_replace_at(dest, frame.copy, tovrel_member_slot_t{found, TOVREL_NO_NODE}, v);
    return true;
  }
  tovrel_node_t *nodes = dest->nodes;
  tovrel_node_t *object = &nodes[frame.copy];
  const uint32_t members = tovrel_node_length(object);
  if (members >= TOVREL_MAX_LENGTH) return true;  // left out, as an append would
  const uint32_t k = static_cast<uint32_t>(dest->node_count++);
  tovrel_node_set_type_len(&nodes[k], TOVREL_STRING, len);
  nodes[k].val.str = tovrel_clone_bytes_in_room(dest, bytes, len);
  nodes[k].next_sibling = v;
  if (members == 0) {
    object->val.first_child = k;
  } else {
    nodes[object->val.last_child].next_sibling = k;
  }
  object->val.last_child = v;
  tovrel_node_set_type_len(object, TOVREL_OBJECT, members + 1);
  if (frame.prints != tovrel_no_prints) {
    w.prints.set(frame.prints, members, hash, k);
  } else if (frame.keys) {
    tovrel_key_table_set(frame.keys, slot, hash, k);
  }
  return true;
}

// Ends the top frame: its copy is complete and goes to the frame below.
// Returns the copy.
uint32_t tovrel_clone_close(tovrel_clone_walk &w) {
  const tovrel_clone_frame done = w.stack.top();
  tovrel_clone_release_keys(w, done);
  w.stack.pop();
  if (!w.stack.empty()) tovrel_clone_attach(w, w.stack.top(), done.copy);
  return done.copy;
}

// Copies the frame's entries in order while they are scalars. At a container
// it stops (true), with the container in `container` and the frame set to go
// on after it; false once no entry is left. The source is only ever read,
// and read through src->nodes at each step: when it is the destination,
// growth moves its node array. In a wide object the next key's slot is
// requested while the current member is copied.
[[gnu::always_inline]] inline bool tovrel_clone_scalars(tovrel_clone_walk &w, tovrel_clone_frame &frame,
                                                        tovrel_node_t *container) {
  const tovrel_doc_t *src = w.src;
  uint32_t next = frame.src_next;
  uint32_t left = frame.src_left;
  uint32_t next_hash = frame.is_object && left ? tovrel_clone_key_hash(src, frame, next) : 0;
  while (left) {
    left--;
    const tovrel_node_t *nodes = src->nodes;
    const uint32_t key = next;
    const uint32_t hash = next_hash;
    const uint32_t v = frame.is_object ? nodes[key].next_sibling : key;
    const tovrel_node_t value = nodes[v];
    next = value.next_sibling;
    if (tovrel_is_container(tovrel_node_type(&value))) {
      frame.src_next = next;
      frame.src_left = left;
      frame.src_key = key;
      *container = value;
      return true;
    }
    if (frame.is_object && left) next_hash = tovrel_clone_key_hash(src, frame, next);
    if (frame.is_object) {
      if (tovrel_clone_member_in_room(w, frame, src->nodes[key], value, hash)) continue;
    } else if (tovrel_clone_has_room(w.dest, 1, tovrel_scalar_span(value))) {
      tovrel_clone_push(w.dest, frame.copy, tovrel_clone_scalar_in_room(w.dest, value));
      continue;
    }
    const uint32_t scalar = tovrel_clone_scalar(w.dest, value);
    if (scalar == TOVREL_NO_NODE) continue;
    if (frame.is_object) {
      tovrel_clone_set(w, frame, src->nodes[key], hash, scalar);
    } else {
      tovrel_clone_push(w.dest, frame.copy, scalar);
    }
  }
  frame.src_left = 0;
  return false;
}

// Containers of at most this many entries, all scalars, are copied where
// they are met, without a frame of their own: most containers are such
// leaves (coordinate pairs, small records), and a frame costs more than
// their entries.
static constexpr uint32_t tovrel_leaf_max_entries = 8;

bool tovrel_clone_is_leaf(const tovrel_doc_t *src, const tovrel_node_t &n) {
  const uint32_t entries = tovrel_node_length(&n);
  if (entries > tovrel_leaf_max_entries) return false;
  const bool is_object = tovrel_node_type(&n) == TOVREL_OBJECT;
  const tovrel_node_t *nodes = src->nodes;
  uint32_t next = n.val.first_child;
  for (uint32_t i = 0; i < entries; i++) {
    const tovrel_node_t &value = nodes[is_object ? nodes[next].next_sibling : next];
    if (tovrel_is_container(tovrel_node_type(&value))) return false;
    next = value.next_sibling;
  }
  return true;
}

// A copy of the leaf container `n` (see tovrel_clone_is_leaf), or
// TOVREL_NO_NODE when its node cannot be had.
uint32_t tovrel_clone_leaf(tovrel_clone_walk &w, const tovrel_node_t &n) {
  const tovrel_val_t copy = tovrel_builder_create_container(w.dest, tovrel_node_type(&n));
  if (!copy.doc) return TOVREL_NO_NODE;
  tovrel_clone_frame leaf = tovrel_clone_frame_for(copy.node_idx, n);
  tovrel_clone_index_keys(w, leaf);
  tovrel_node_t none;
  tovrel_clone_scalars(w, leaf, &none);
  tovrel_clone_release_keys(w, leaf);
  return copy.node_idx;
}

// Copies the top frame's entries in order until one is a container that is
// not a leaf, for which it opens a frame (true), or until none is left
// (false).
bool tovrel_clone_fill(tovrel_clone_walk &w) {
  tovrel_clone_frame &frame = w.stack.top();
  tovrel_node_t container;
  while (tovrel_clone_scalars(w, frame, &container)) {
    if (!tovrel_clone_is_leaf(w.src, container)) {
      tovrel_clone_open(w, container);
      return true;
    }
    const uint32_t copy = tovrel_clone_leaf(w, container);
    if (copy != TOVREL_NO_NODE) tovrel_clone_attach(w, frame, copy);
  }
  return false;
}

uint32_t tovrel_clone_container(tovrel_doc_t *dest, const tovrel_doc_t *src, uint32_t src_idx,
                                const tovrel_node_t &root) {
  const size_t nodes = tovrel_parsed_subtree_nodes(src, src_idx);
  if (nodes > 0) {
    const uint32_t copy = tovrel_clone_parsed(dest, src, src_idx, nodes);
    if (copy != TOVREL_NO_NODE) return copy;
  }
  tovrel_clone_walk w(dest, src);
  if (!tovrel_clone_open(w, root)) return TOVREL_NO_NODE;
  uint32_t copy = TOVREL_NO_NODE;
  while (!w.stack.empty()) {
    if (!tovrel_clone_fill(w)) copy = tovrel_clone_close(w);
  }
  return copy;
}

}  // namespace

uint32_t tovrel_clone_node(tovrel_doc_t *dest, const tovrel_doc_t *src, uint32_t src_idx) {
  const tovrel_node_t n = src->nodes[src_idx];  // a copy: growth may move the array
  if (tovrel_is_container(tovrel_node_type(&n))) return tovrel_clone_container(dest, src, src_idx, n);
  return tovrel_clone_scalar(dest, n);
}

extern "C" TOVREL_API tovrel_val_t tovrel_clone_val(tovrel_doc_t *dest_doc, tovrel_val_t src_val) {
  if (!dest_doc || !src_val.doc) return tovrel_make_null_handle();
  const uint32_t copy = tovrel_clone_node(dest_doc, src_val.doc, src_val.node_idx);
  return copy == TOVREL_NO_NODE ? tovrel_make_null_handle() : tovrel_make_handle(dest_doc, copy);
}
