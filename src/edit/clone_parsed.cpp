// Deep copy of a subtree in parse layout as one run of nodes; see
// clone_parsed.h. In that layout a scalar's next_sibling is its own index
// plus 1, a non-empty container's first_child is its own index plus 1, and a
// container's next_sibling is the index just past its subtree. The pass below
// checks exactly these links, and that each container's entries end at its
// end, while it copies: a subtree that passes is a tree whose links the copy
// reproduces one offset further on.

#include "edit/clone_parsed.h"

#include "core/arena.h"
#include "core/document.h"
#include "edit/key_index.h"
#include "edit/key_prints.h"
#include "edit/walk_stack.h"
#include "edit/wide_keys.h"

namespace {

// A container of the run whose entries are being copied. The innermost one
// is the copy's current frame; the stack holds those around it.
struct tovrel_parsed_frame {
  uint32_t at;               // its source index
  uint32_t end;              // the source index just past its subtree
  uint32_t links_left;       // entries not complete yet, keys and values alike
  uint32_t last;             // source index of its last complete entry
  uint32_t members;          // keys recorded so far, for objects
  uint32_t prints;           // its row of key prints, or tovrel_no_prints
  tovrel_key_table_t *keys;  // its key table, for objects too wide for prints
  tovrel_wide_keys_t *wide;  // its key hashes instead, for objects wider still
  bool is_object;
};

// Arena room being filled by the copy's strings, kept out of the document
// while the loop runs: the copied bytes could alias its fields.
struct tovrel_parsed_room {
  char *next;
  size_t left;
};

// What a run copy accepts as an object member's value.
enum class tovrel_parsed_nulls {
  kept,     // a deep copy keeps every value
  refused,  // a merge into an empty object would drop a null member
};

// One run being copied: source and destination nodes, and the offset from a
// source index to its copy's (modulo 2^32). Of the root container's copy the
// run writes only last_child, and that last, once every source node is read:
// a merge lets it land on a node it then gives back.
template <tovrel_parsed_nulls nulls>
class tovrel_parsed_copy {
 public:
  tovrel_parsed_copy(tovrel_doc_t *d, const tovrel_node_t *f, uint32_t o)
      : dest_(d), from_(f), to_(d->nodes), offset_(o), stack_(&d->alloc), prints_(&d->alloc) {}

  ~tovrel_parsed_copy() {
    release_keys(current_);
    while (!stack_.empty()) {
      release_keys(stack_.top());
      stack_.pop();
    }
  }
  tovrel_parsed_copy(const tovrel_parsed_copy &) = delete;
  tovrel_parsed_copy &operator=(const tovrel_parsed_copy &) = delete;

  // Copies the subtree of the non-empty container at `idx`, which ends at
  // `end`. False when its layout is not a parse's, an object in it holds a
  // key twice, or an allocation fails.
  bool run(uint32_t idx, uint32_t end) {
    tovrel_parsed_room room = take_room();
    const bool copied = copy_run(idx, end, room);
    give_back_room(room);
    return copied;
  }

 private:
  tovrel_parsed_room take_room() const {
    if (!dest_->current_chunk) return {nullptr, 0};
    return {dest_->current_chunk + dest_->chunk_used, dest_->chunk_size - dest_->chunk_used};
  }

  void give_back_room(const tovrel_parsed_room &room) const {
    if (dest_->current_chunk) dest_->chunk_used = dest_->chunk_size - room.left;
  }

  // A NUL-terminated copy of `len` bytes at `bytes` in the arena, or null.
  [[gnu::always_inline]] inline const char *copy_string(const char *bytes, size_t len, tovrel_parsed_room &room) {
    const size_t span = (len + 8) & ~size_t{7};  // the bytes and a NUL, rounded as the arena rounds
    char *copy;
    if (span <= room.left) {
      copy = room.next;
      room.next += span;
      room.left -= span;
    } else {
      give_back_room(room);
      copy = static_cast<char *>(tovrel_arena_alloc(dest_, len + 1));
      room = take_room();
      if (!copy) return nullptr;
    }
    tovrel_builder_copy_bytes(copy, bytes, len);
    copy[len] = '\0';
    return copy;
  }

  void release_keys(const tovrel_parsed_frame &frame) {
    if (frame.keys) tovrel_key_table_free(dest_, frame.keys);
    if (frame.wide) tovrel_wide_keys_free(dest_, frame.wide);
    if (frame.prints != tovrel_no_prints) prints_.close(frame.prints);
  }

  // Makes `frame` the frame of the non-empty container `n` at `p`, within a
  // parent ending at `limit`. False when its links leave that range or its
  // key lookup cannot be had.
  bool open(tovrel_parsed_frame &frame, uint32_t p, const tovrel_node_t &n, uint32_t limit) {
    const uint32_t end = n.next_sibling;
    const uint32_t entries = tovrel_node_length(&n);
    frame.at = p;
    frame.end = end;
    frame.is_object = tovrel_node_type(&n) == TOVREL_OBJECT;
    frame.links_left = frame.is_object ? entries * 2 : entries;
    frame.last = p;
    frame.members = 0;
    frame.prints = tovrel_no_prints;
    frame.keys = nullptr;
    frame.wide = nullptr;
    if (n.val.first_child != p + 1 || end <= p + 1 || end > limit) return false;
    if (!frame.is_object) return true;
    if (entries > tovrel_wide_keys_min_members) {
      frame.wide = tovrel_wide_keys_new(dest_, entries);
      return frame.wide != nullptr;
    }
    if (entries > tovrel_key_prints_max_members) {
      frame.keys = tovrel_copy_keys_new(dest_, entries);
      return frame.keys != nullptr;
    }
    frame.prints = prints_.open(entries);
    return frame.prints != tovrel_no_prints;
  }

  // Records the key copied to `copy` in the object of `frame`. False when the
  // object already holds it: the walk must then collapse the two members. A
  // wide object's keys are only noted here and checked when it is complete.
  bool record_key(tovrel_parsed_frame &frame, const char *bytes, size_t len, uint32_t copy) {
    if (frame.prints != tovrel_no_prints) {
      const uint32_t print = tovrel_key_print(bytes, len);
      return prints_.add_if_new(frame.prints, frame.members++, print, to_, bytes, len, copy);
    }
    if (frame.wide) {
      tovrel_wide_keys_add(frame.wide, tovrel_key_hash64(bytes, len, frame.wide->seed));
      return true;
    }
    const uint32_t hash = tovrel_key_hash(bytes, len, frame.keys->seed);
    const uint32_t slot = tovrel_key_table_probe(frame.keys, hash, bytes, len, to_, [](uint32_t k) { return k; });
    if (tovrel_key_table_payload(frame.keys, slot) != TOVREL_NO_NODE) return false;
    tovrel_key_table_set(frame.keys, slot, hash, copy);
    return true;
  }

  // Copies the array at `p` when it holds only scalars that are numbers,
  // booleans or null, which most short arrays of numbers do: no frame, no
  // arena. False, with nothing counted, when it holds anything else.
  [[gnu::always_inline]] inline bool copy_plain_array(uint32_t p, const tovrel_node_t &n, uint32_t entries) {
    if (n.next_sibling != p + 1 + entries || n.val.first_child != p + 1) return false;
    for (uint32_t i = p + 1; i <= p + entries; i++) {
      const tovrel_node_t entry = from_[i];
      if (tovrel_node_type(&entry) > TOVREL_NUMBER || entry.next_sibling != i + 1) return false;
      tovrel_node_t *out = &to_[i + offset_];
      out->type_and_length = entry.type_and_length;
      out->next_sibling = i + 1 + offset_;
      out->val.f64 = tovrel_node_type(&entry) == TOVREL_NULL ? 0 : entry.val.f64;
    }
    tovrel_node_t *out = &to_[p + offset_];
    out->type_and_length = n.type_and_length;
    out->next_sibling = n.next_sibling + offset_;
    out->val.first_child = p + 1 + offset_;
    out->val.last_child = p + entries + offset_;
    return true;
  }

  // Whether the keys of the complete wide object of `frame` are distinct.
  // Two distinct keys agree on the bits kept in about one copy of 200 of the
  // widest objects, and repeated copies can reuse a block and so its seed:
  // the copied keys are checked once more under a fresh seed before the
  // object goes to the walk.
  bool wide_keys_distinct(const tovrel_parsed_frame &frame) {
    if (tovrel_wide_keys_distinct(frame.wide)) return true;
    tovrel_wide_keys_reseed(frame.wide);
    uint32_t k = frame.at + offset_ + 1;
    for (uint32_t left = tovrel_node_length(&from_[frame.at]); left > 0; left--) {
      const tovrel_node_t &key = to_[k];
      tovrel_wide_keys_add(frame.wide, tovrel_key_hash64(key.val.str, tovrel_node_length(&key), frame.wide->seed));
      k = to_[key.next_sibling].next_sibling;
    }
    return tovrel_wide_keys_distinct(frame.wide);
  }

  bool copy_run(uint32_t idx, uint32_t end, tovrel_parsed_room &room) {
    const tovrel_node_t *const from = from_;
    tovrel_node_t *const to = to_;
    const uint32_t offset = offset_;
    tovrel_parsed_frame &frame = current_;
    if (!open(frame, idx, from[idx], end)) return false;
    uint32_t p = idx + 1;
    for (;;) {
      while (frame.links_left > 0) {
        // Entries are read only inside their container's run, so the copy
        // stays within the room it took even if the counts and links disagree.
        if (p >= frame.end) return false;
        const tovrel_node_t n = from[p];
        tovrel_node_t *out = &to[p + offset];
        const tovrel_type_t type = tovrel_node_type(&n);
        const uint32_t length = tovrel_node_length(&n);
        // Keys come at even counts of the links left: an object starts at 2n.
        const bool is_key = frame.is_object && frame.links_left % 2 == 0;
        if (is_key && type != TOVREL_STRING) return false;
        if (type == TOVREL_ARRAY || type == TOVREL_OBJECT) {
          if (length > 0) {
            if (type == TOVREL_ARRAY && n.next_sibling <= frame.end && copy_plain_array(p, n, length)) {
              frame.last = p;
              frame.links_left--;
              p += length + 1;
              continue;
            }
            out->type_and_length = n.type_and_length;
            out->next_sibling = n.next_sibling + offset;
            out->val.first_child = p + 1 + offset;
            if (!stack_.reserve_one()) return false;
            stack_.push() = frame;
            if (!open(frame, p, n, stack_.top().end)) return false;
            p++;
            continue;
          }
          out->type_and_length = n.type_and_length;  // empty, as the builder makes it
          out->val.first_child = 0;
          out->val.last_child = 0;
        } else if (type == TOVREL_STRING) {
          const char *copy = copy_string(n.val.str, length, room);
          if (!copy) return false;
          out->type_and_length = n.type_and_length;
          out->val.str = copy;
          if (is_key && !record_key(frame, n.val.str, length, p + offset)) return false;
        } else if (type <= TOVREL_NUMBER) {
          if (nulls == tovrel_parsed_nulls::refused && type == TOVREL_NULL && frame.is_object) return false;
          out->type_and_length = n.type_and_length;
          out->val.f64 = type == TOVREL_NULL ? 0 : n.val.f64;
        } else {
          return false;
        }
        if (n.next_sibling != p + 1) return false;
        out->next_sibling = p + 1 + offset;
        frame.last = p;
        frame.links_left--;
        p++;
      }
      // The innermost container is complete: it must end where its next_sibling said.
      if (p != frame.end) return false;
      if (frame.wide && !wide_keys_distinct(frame)) return false;
      to[frame.at + offset].val.last_child = frame.last + offset;
      release_keys(frame);
      const uint32_t done = frame.at;
      if (stack_.empty()) {
        frame.keys = nullptr;
        frame.wide = nullptr;
        frame.prints = tovrel_no_prints;
        return p == end;
      }
      frame = stack_.top();
      stack_.pop();
      frame.last = done;
      frame.links_left--;
    }
  }

  tovrel_doc_t *dest_;
  const tovrel_node_t *from_;
  tovrel_node_t *to_;
  uint32_t offset_;
  tovrel_walk_stack<tovrel_parsed_frame> stack_;
  tovrel_key_prints prints_;
  tovrel_parsed_frame current_{0, 0, 0, 0, 0, tovrel_no_prints, nullptr, nullptr, false};
};

}  // namespace

size_t tovrel_parsed_subtree_nodes(const tovrel_doc_t *src, uint32_t idx) {
  const tovrel_node_t *nodes = src->nodes;
  const tovrel_node_t &n = nodes[idx];
  const uint32_t end = n.next_sibling;
  if (tovrel_node_length(&n) == 0 || n.val.first_child != idx + 1) return 0;
  if (end <= idx + 1 || end > src->node_count) return 0;
  return nodes[end - 1].next_sibling == end ? end - idx : 0;
}

namespace {

// Copies the entries of the container at `idx` of `src`, whose subtree holds
// `count` nodes, into `dest` as one run of `count` - 1 nodes from its end.
// The container's own links go to `root`. False, with the destination's
// nodes as they were, when the run is declined.
template <tovrel_parsed_nulls nulls>
bool tovrel_copy_parsed_entries(tovrel_doc_t *dest, const tovrel_doc_t *src, uint32_t idx, size_t count,
                                tovrel_node_t *root) {
  const size_t base = dest->node_count;
  if (dest->is_static || base == 0 || count > TOVREL_MAX_NODES - base) return false;
  if (!tovrel_grow_nodes(dest, base + count - 1)) return false;
  char *const chunk = dest->current_chunk;
  const size_t chunk_used = dest->chunk_used;
  // The root's last_child lands on the node before the run: kept aside.
  const tovrel_node_t before = dest->nodes[base - 1];
  // Read after the growth: `src` may be `dest`.
  tovrel_parsed_copy<nulls> copy(dest, src->nodes, static_cast<uint32_t>(base - 1 - idx));
  const bool copied = copy.run(idx, static_cast<uint32_t>(idx + count));
  const uint32_t last = dest->nodes[base - 1].val.last_child;
  dest->nodes[base - 1] = before;
  if (!copied) {
    if (dest->current_chunk == chunk) dest->chunk_used = chunk_used;
    return false;
  }
  dest->node_count = base + count - 1;
  root->type_and_length = src->nodes[idx].type_and_length;
  root->val.first_child = static_cast<uint32_t>(base);
  root->val.last_child = last;
  return true;
}

}  // namespace

uint32_t tovrel_clone_parsed(tovrel_doc_t *dest, const tovrel_doc_t *src, uint32_t idx, size_t count) {
  const size_t at = dest->node_count;
  if (dest->is_static || count > TOVREL_MAX_NODES - at || !tovrel_grow_nodes(dest, at + count)) return TOVREL_NO_NODE;
  dest->node_count = at + 1;
  tovrel_node_t root{};
  if (!tovrel_copy_parsed_entries<tovrel_parsed_nulls::kept>(dest, src, idx, count, &root)) {
    dest->node_count = at;
    return TOVREL_NO_NODE;
  }
  root.next_sibling = static_cast<uint32_t>(dest->node_count);
  dest->nodes[at] = root;
  return static_cast<uint32_t>(at);
}

bool tovrel_merge_parsed_into_empty(tovrel_doc_t *doc, uint32_t obj, const tovrel_doc_t *patch_doc, uint32_t patch,
                                    size_t count) {
  // A patch that holds the object would read members merged into it.
  if (patch_doc == doc && obj >= patch && obj < patch + count) return false;
  tovrel_node_t root{};
  if (!tovrel_copy_parsed_entries<tovrel_parsed_nulls::refused>(doc, patch_doc, patch, count, &root)) return false;
  tovrel_node_t &target = doc->nodes[obj];
  target.type_and_length = root.type_and_length;
  target.val = root.val;
  return true;
}
