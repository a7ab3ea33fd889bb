// JSON Merge Patch (RFC 7396) applied in the target's document.
//
// Every value the patch brings into the target is a deep copy, also when the
// patch lies in the target's own document: a member holds the link to the
// member after it, so linking one of the patch's own nodes into the target
// would rewrite the patch's chain. The patch is therefore only ever read.
//
// The walk keeps its own stack (see walk_stack.h) and takes the same steps in
// the same order as a recursion over the patch would; that order matters when
// patch and target share nodes. An object that takes many lookups gets a key
// index for the time it is patched: a member index, or, when the object
// starts empty (a merge into {} or into a fresh object), a plain key table a
// third of its size, which is traded for a member index at the first
// removal of a member it holds.

#include "edit/clone.h"
#include "edit/clone_parsed.h"
#include "edit/key_index.h"
#include "edit/walk_stack.h"

namespace {

// One object of the target being patched with one object of the patch.
struct tovrel_merge_frame {
  uint32_t target;                 // the object being patched
  uint32_t patch_next;             // key node of the next patch member
  uint32_t patch_left;             // patch members not visited yet
  uint32_t patch_key;              // key node of the patch member being applied
  tovrel_member_lookup_t pending;  // where that key sits in the target
  tovrel_member_index_t *index;    // null: see keys
  tovrel_key_table_t *keys;        // key node of each key; null too: walk the chain for each lookup
  bool fresh;                      // a new object, linked into the frame below once patched
};

using tovrel_merge_stack = tovrel_walk_stack<tovrel_merge_frame>;

// Where `key` sits in the frame's object, through its index, its key table
// or its chain. Through the key table, a present key comes without the value
// before it, which only a removal needs.
tovrel_member_lookup_t tovrel_merge_find(const tovrel_doc_t *doc, const tovrel_merge_frame &frame, const char *key,
                                         size_t key_len) {
  if (frame.index) return tovrel_member_index_find(doc, frame.index, key, key_len);
  tovrel_member_lookup_t found{};
  if (frame.keys) {
    found.hash = tovrel_key_hash(key, key_len, frame.keys->seed);
    found.table_slot = tovrel_key_table_probe(frame.keys, found.hash, key, key_len, doc->nodes,
                                              [](uint32_t key_node) { return key_node; });
    found.slot.key = tovrel_key_table_payload(frame.keys, found.table_slot);
    // Only members set here are in the object, so its last_child is current.
    const tovrel_node_t &object = doc->nodes[frame.target];
    found.slot.prev_value = tovrel_node_length(&object) ? object.val.last_child : TOVREL_NO_NODE;
    return found;
  }
  found.slot = tovrel_object_find(doc, frame.target, key, key_len);
  return found;
}

// Trades the frame's key table for a member index with room for the members
// still to come; without one, lookups walk the chain.
void tovrel_merge_index_keys(tovrel_doc_t *doc, tovrel_merge_frame &frame) {
  tovrel_key_table_free(doc, frame.keys);
  frame.keys = nullptr;
  frame.index = tovrel_member_index_new(doc, frame.target, frame.patch_left);
}

// Removes the first member named `key`; a later duplicate stays.
void tovrel_merge_remove(tovrel_doc_t *doc, tovrel_merge_frame &frame, const char *key, size_t key_len) {
  tovrel_member_lookup_t found = tovrel_merge_find(doc, frame, key, key_len);
  if (found.slot.key == TOVREL_NO_NODE) return;
  if (frame.keys) {
    tovrel_merge_index_keys(doc, frame);
    found = tovrel_merge_find(doc, frame, key, key_len);
  }
  if (frame.index) {
    tovrel_member_index_remove(doc, frame.index, frame.target, found);
  } else {
    tovrel_object_unlink_at(doc, frame.target, found.slot);
  }
}

// Links `value`, a fresh node, as the member `found` was looked up for: in
// place of the member's value, or appended. A failed append leaves it out.
void tovrel_merge_link(tovrel_doc_t *doc, const tovrel_merge_frame &frame, const tovrel_member_lookup_t &found,
                       const char *key, size_t key_len, uint32_t value) {
  if (found.slot.key != TOVREL_NO_NODE) {
    tovrel_object_replace_at(doc, frame.target, found.slot, value);
  } else if (frame.index) {
    tovrel_member_index_append(doc, frame.index, frame.target, found, key, key_len, value);
  } else if (frame.keys) {
    if (!tovrel_object_append(doc, frame.target, found.slot.prev_value, key, key_len, value)) return;
    tovrel_key_table_set(frame.keys, found.table_slot, found.hash,
                         tovrel_appended_key(doc, frame.target, found.slot.prev_value));
  } else {
    tovrel_object_append(doc, frame.target, found.slot.prev_value, key, key_len, value);
  }
}

// Starts patching the object `target` with the patch object `patch`, in a
// frame reserve_one() made room for.
void tovrel_merge_open(tovrel_doc_t *doc, tovrel_merge_stack &stack, uint32_t target, const tovrel_node_t &patch,
                       bool fresh) {
  tovrel_merge_frame &frame = stack.push();
  frame.target = target;
  frame.patch_next = patch.val.first_child;
  frame.patch_left = tovrel_node_length(&patch);
  frame.patch_key = TOVREL_NO_NODE;
  frame.pending = tovrel_member_lookup_t{};
  frame.fresh = fresh;
  frame.index = nullptr;
  frame.keys = nullptr;
  if (doc->is_static || !tovrel_member_index_pays(frame.patch_left)) return;
  if (tovrel_node_length(&doc->nodes[target]) == 0) {
    frame.keys = tovrel_copy_keys_new(doc, frame.patch_left);
  } else {
    frame.index = tovrel_member_index_new(doc, target, frame.patch_left);
  }
}

// Ends the top frame; a fresh object goes to the frame below, under the key
// that frame was applying.
void tovrel_merge_close(tovrel_doc_t *doc, const tovrel_doc_t *patch_doc, tovrel_merge_stack &stack) {
  const tovrel_merge_frame done = stack.top();
  if (done.index) tovrel_member_index_free(doc, done.index);
  if (done.keys) tovrel_key_table_free(doc, done.keys);
  stack.pop();
  if (!done.fresh) return;
  const tovrel_merge_frame &below = stack.top();
  const tovrel_node_t &key = patch_doc->nodes[below.patch_key];
  tovrel_merge_link(doc, below, below.pending, key.val.str, tovrel_node_length(&key), done.target);
}

// Applies the patch member whose value is the object `patch_value`: merged
// into the target's object of that key when there is one, else into a fresh
// object that takes the key's place once complete. Without room for its
// frame the member is not applied.
void tovrel_merge_descend(tovrel_doc_t *doc, tovrel_merge_stack &stack, const tovrel_node_t &patch_value) {
  if (!stack.reserve_one()) return;
  tovrel_merge_frame &frame = stack.top();
  if (frame.pending.slot.key != TOVREL_NO_NODE) {
    const uint32_t current = doc->nodes[frame.pending.slot.key].next_sibling;
    if (tovrel_node_type(&doc->nodes[current]) == TOVREL_OBJECT) {
      tovrel_merge_open(doc, stack, current, patch_value, false);
      return;
    }
  }
  const tovrel_val_t fresh = tovrel_create_object(doc);
  if (fresh.doc) tovrel_merge_open(doc, stack, fresh.node_idx, patch_value, true);
}

// Applies one member of the top frame's patch; false when none is left.
// Members are read one at a time, when applied, as an iterator reads them.
bool tovrel_merge_step(tovrel_doc_t *doc, const tovrel_doc_t *patch_doc, tovrel_merge_stack &stack) {
  tovrel_merge_frame &frame = stack.top();
  if (frame.patch_left == 0) return false;
  frame.patch_left--;
  const tovrel_node_t *nodes = patch_doc->nodes;
  const uint32_t k = frame.patch_next;
  const uint32_t v = nodes[k].next_sibling;
  frame.patch_next = nodes[v].next_sibling;
  frame.patch_key = k;
  const char *key = nodes[k].val.str;
  const size_t key_len = tovrel_node_length(&nodes[k]);
  const tovrel_node_t value = nodes[v];  // a copy: growth may move the array
  switch (tovrel_node_type(&value)) {
    case TOVREL_NULL:
      tovrel_merge_remove(doc, frame, key, key_len);
      return true;
    case TOVREL_OBJECT:
      frame.pending = tovrel_merge_find(doc, frame, key, key_len);
      tovrel_merge_descend(doc, stack, value);
      return true;
    default: {
      const tovrel_member_lookup_t found = tovrel_merge_find(doc, frame, key, key_len);
      const uint32_t copy = tovrel_clone_node(doc, patch_doc, v);
      if (copy != TOVREL_NO_NODE) tovrel_merge_link(doc, frame, found, key, key_len, copy);
      return true;
    }
  }
}

// Merges the patch object at `patch` into the object at `target`, member by
// member in patch order. A member that cannot be applied is left as it was.
void tovrel_merge_objects(tovrel_doc_t *doc, uint32_t target, const tovrel_doc_t *patch_doc, uint32_t patch) {
  tovrel_merge_stack stack(&doc->alloc);
  if (!stack.reserve_one()) return;
  tovrel_merge_open(doc, stack, target, patch_doc->nodes[patch], false);
  while (!stack.empty()) {
    if (!tovrel_merge_step(doc, patch_doc, stack)) tovrel_merge_close(doc, patch_doc, stack);
  }
}

}  // namespace

extern "C" TOVREL_API tovrel_val_t tovrel_merge_patch(tovrel_val_t target, tovrel_val_t patch) {
  if (!target.doc || !patch.doc) return target;
  if (!tovrel_node_of_type(patch, TOVREL_OBJECT)) {
    return patch.doc == target.doc ? patch : tovrel_clone_val(target.doc, patch);
  }
  if (!tovrel_node_of_type(target, TOVREL_OBJECT)) {
    target = tovrel_create_object(target.doc);
    if (!target.doc) return target;
  }
  // Merged into an empty object, a patch in parse layout without nulls or
  // duplicate keys in its objects is copied as one run. Otherwise it adds
  // about its own node count (less what its nulls would have removed): taking
  // that room once spares the node array its doublings. Without the room the
  // merge grows the array as it goes.
  if (tovrel_node_length(&target.doc->nodes[target.node_idx]) == 0) {
    const size_t patch_nodes = tovrel_parsed_subtree_nodes(patch.doc, patch.node_idx);
    if (patch_nodes > 0) {
      if (tovrel_merge_parsed_into_empty(target.doc, target.node_idx, patch.doc, patch.node_idx, patch_nodes)) {
        return target;
      }
      tovrel_grow_nodes(target.doc, target.doc->node_count + patch_nodes);
    }
  }
  tovrel_merge_objects(target.doc, target.node_idx, patch.doc, patch.node_idx);
  return target;
}
