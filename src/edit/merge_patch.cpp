// JSON Merge Patch (RFC 7396) applied in the target's document.
//
// Every value the patch brings into the target is a deep copy, also when the
// patch lies in the target's own document: a member holds the link to the
// member after it, so linking one of the patch's own nodes into the target
// would rewrite the patch's chain. The patch is therefore only ever read.

#include "edit/node_builder.h"

static inline void tovrel_merge_into_object(tovrel_val_t target, tovrel_val_t patch);

// The value a patch member leaves behind: `current` itself when it is an
// object merged in place, else a fresh node of `doc` not linked anywhere (the
// null handle when it cannot be made). `current` is the null handle when the
// target lacks the key.
static inline tovrel_val_t tovrel_merge_member_value(tovrel_doc_t *doc, tovrel_val_t current,
                                                     tovrel_val_t patch_value) {
  if (!tovrel_node_of_type(patch_value, TOVREL_OBJECT)) return tovrel_clone_val(doc, patch_value);
  if (tovrel_node_of_type(current, TOVREL_OBJECT)) {
    tovrel_merge_into_object(current, patch_value);
    return current;
  }
  tovrel_val_t fresh = tovrel_create_object(doc);
  if (fresh.doc) tovrel_merge_into_object(fresh, patch_value);
  return fresh;
}

// Applies one member with a single walk of the target: the slot found for the
// lookup also serves the replacement or the append. Building the new value
// never edits the target's own chain, so the slot stays good.
static inline void tovrel_merge_set_member(tovrel_val_t target, const char *key, size_t key_len,
                                           tovrel_val_t patch_value) {
  tovrel_doc_t *doc = target.doc;
  tovrel_member_slot_t slot = tovrel_object_find(doc, target.node_idx, key, key_len);
  tovrel_val_t current = tovrel_make_null_handle();
  if (slot.key != TOVREL_NO_NODE) current = tovrel_make_handle(doc, doc->nodes[slot.key].next_sibling);
  tovrel_val_t value = tovrel_merge_member_value(doc, current, patch_value);
  if (!value.doc || (slot.key != TOVREL_NO_NODE && value.node_idx == current.node_idx)) return;
  if (slot.key != TOVREL_NO_NODE) {
    tovrel_object_replace_at(doc, target.node_idx, slot, value.node_idx);
  } else {
    tovrel_object_append(doc, target.node_idx, slot.prev_value, key, key_len, value.node_idx);
  }
}

// Merges the members of the object `patch` into the object `target`, in
// patch order. A member that cannot be applied is left as it was.
static inline void tovrel_merge_into_object(tovrel_val_t target, tovrel_val_t patch) {
  tovrel_iter_t it = tovrel_iter_init(patch);
  while (tovrel_iter_next(&it)) {
    const char *key = tovrel_str(it.key);
    size_t key_len = tovrel_str_len(it.key);
    if (tovrel_is_null(it.value)) {
      tovrel_object_remove_len(target, key, key_len);
    } else {
      tovrel_merge_set_member(target, key, key_len, it.value);
    }
  }
}

extern "C" TOVREL_API tovrel_val_t tovrel_merge_patch(tovrel_val_t target, tovrel_val_t patch) {
  if (!target.doc || !patch.doc) return target;
  if (!tovrel_node_of_type(patch, TOVREL_OBJECT)) {
    return patch.doc == target.doc ? patch : tovrel_clone_val(target.doc, patch);
  }
  if (!tovrel_node_of_type(target, TOVREL_OBJECT)) {
    target = tovrel_create_object(target.doc);
    if (!target.doc) return target;
  }
  tovrel_merge_into_object(target, patch);
  return target;
}
