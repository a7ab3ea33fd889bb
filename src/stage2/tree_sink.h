// The sink that builds a document's node tree: one 16-byte node per value
// and per key, in document order. Every node's next_sibling is the index
// after it (a container's: the index after its whole subtree), so siblings
// are reached by following the links.
#ifndef TOVREL_STAGE2_TREE_SINK_H
#define TOVREL_STAGE2_TREE_SINK_H

#include "core/arena.h"
#include "core/document.h"
#include "stage2/stage2.h"

// Grows the node array of `doc` to hold `required` nodes (see
// tovrel_grow_nodes). Out of line: a parse sizes the array up front, so
// only an input that the walk then refuses gets here.
[[gnu::noinline]] static inline bool tovrel_tree_sink_grow(tovrel_doc_t *doc, size_t required) {
  return tovrel_grow_nodes(doc, required);
}

struct tovrel_tree_sink {
  tovrel_doc_t *doc;
  // Kept here rather than read through `doc`: string decoding writes bytes,
  // which the compiler would otherwise assume may change the document's fields.
  tovrel_node_t *nodes;
  size_t capacity;
  size_t count = 0;
  // The next free entry of the stack that holds the node of each open
  // container, outermost first: TOVREL_MAX_DEPTH entries kept outside the
  // sink, so that its fields can live in registers.
  uint32_t *open_top;

  tovrel_tree_sink(tovrel_doc_t *d, uint32_t *open_stack)
      : doc(d), nodes(d->nodes), capacity(d->node_capacity), open_top(open_stack) {}

  // Inlined at every call, with the growth out of line: a sink whose
  // address reaches a call cannot keep its fields in registers.
  [[gnu::always_inline]] bool reserve() {
    if (count < capacity) return true;
    if (!tovrel_tree_sink_grow(doc, count + 1)) return false;
    nodes = doc->nodes;
    capacity = doc->node_capacity;
    return true;
  }

  char *string_buffer(size_t size) { return static_cast<char *>(tovrel_arena_alloc(doc, size)); }

  bool string(const char *bytes, uint32_t len, bool /*is_key*/) {
    tovrel_node_t *node = &nodes[count];
    set_type_len(node, TOVREL_STRING, len);
    node->val.str = bytes;
    return finish_leaf(node);
  }

  bool number(const char * /*text*/, size_t /*len*/, double value) {
    tovrel_node_t *node = &nodes[count];
    tovrel_node_set_type_len(node, TOVREL_NUMBER, 0);
    node->val.f64 = value;
    return finish_leaf(node);
  }

  bool boolean(bool value) {
    tovrel_node_t *node = &nodes[count];
    tovrel_node_set_type_len(node, TOVREL_BOOL, 0);
    node->val.b = value;
    return finish_leaf(node);
  }

  bool null() {
    tovrel_node_t *node = &nodes[count];
    tovrel_node_set_type_len(node, TOVREL_NULL, 0);
    return finish_leaf(node);
  }

  bool begin_container(bool is_object) {
    tovrel_node_t *node = &nodes[count];
    tovrel_node_set_type_len(node, is_object ? TOVREL_OBJECT : TOVREL_ARRAY, 0);
    node->val.first_child = static_cast<uint32_t>(count + 1);
    *open_top++ = static_cast<uint32_t>(count);
    count++;
    return true;
  }

  bool end_container(bool is_object, uint32_t members) {
    tovrel_node_t *node = &nodes[*--open_top];
    node->next_sibling = static_cast<uint32_t>(count);
    set_type_len(node, is_object ? TOVREL_OBJECT : TOVREL_ARRAY, members);
    return true;
  }

  // Records a complete tree in the document.
  void finish() {
    doc->node_count = count;
    doc->is_valid = true;
    doc->root.doc = doc;
    doc->root.node_idx = 0;
  }

 private:
  // The walk has refused lengths beyond TOVREL_MAX_LENGTH, so none is clamped.
  static void set_type_len(tovrel_node_t *node, tovrel_type_t type, uint32_t len) {
    node->type_and_length = static_cast<uint32_t>(type) | (len << 8);
  }

  bool finish_leaf(tovrel_node_t *node) {
    node->next_sibling = static_cast<uint32_t>(count + 1);
    count++;
    return true;
  }
};

// Nodes a parsed document's own array holds beyond what its text can need:
// the first few nodes an edit adds (a small merge patch, say) then do not
// reallocate an array the size of the document, which can mean copying it.
static constexpr size_t tovrel_parsed_node_headroom = 16;

// The node array a walk of a tape of `count` entries starts with. A value of
// n nodes spans at least 2n - 1 tape entries, so a valid input never needs
// more nodes than count / 2 + 1.
static inline size_t tovrel_parsed_node_capacity(size_t count) { return count / 2 + 1 + tovrel_parsed_node_headroom; }

// Gives `doc` its node array for a walk of `tape`, unless it has one (in the
// record's block, or a caller's block). False, with TOVREL_ERROR_OOM
// recorded, when it cannot.
static inline bool tovrel_tree_prepare(tovrel_doc_t *doc, const tovrel_tape_t *tape) {
  const size_t count = tape->count;
  if (count == 0) return false;
  if (!doc->nodes) {
    const size_t initial = tovrel_parsed_node_capacity(count);
    void *nodes = initial <= TOVREL_MAX_NODES ? tovrel_alloc_bytes(&doc->alloc, initial * sizeof(tovrel_node_t))
                                              : nullptr;
    if (!nodes) {
      doc->error = TOVREL_ERROR_OOM;
      return false;
    }
    doc->nodes = static_cast<tovrel_node_t *>(nodes);
    doc->node_capacity = initial;
  }
  return true;
}

// Records a walk's outcome in `doc`: the tree, or the error code and offset.
static inline bool tovrel_tree_record(tovrel_doc_t *doc, tovrel_tree_sink &sink, tovrel_stage2_outcome outcome) {
  if (outcome.error != TOVREL_SUCCESS) {
    doc->is_valid = false;
    doc->error = outcome.error;
    doc->error_offset = outcome.offset;
    return false;
  }
  sink.finish();
  return true;
}

// Builds the tree of `json` from its tape into `doc`. True when the document
// is complete and valid; otherwise `doc` records the error code and offset.
// `Facts` and `End` as for tovrel_stage2_walk.
template <tovrel_string_facts Facts = tovrel_string_facts::none, tovrel_tape_end End = tovrel_tape_end::any>
static inline bool tovrel_stage2_build(tovrel_doc_t *doc, const char *json, const tovrel_tape_t *tape) {
  if (!tovrel_tree_prepare(doc, tape)) return false;
  uint32_t open[TOVREL_MAX_DEPTH];
  tovrel_tree_sink sink(doc, open);
  return tovrel_tree_record(doc, sink,
                            tovrel_stage2_walk<tovrel_tree_sink, Facts, End>(sink, json, doc->json_len, tape));
}

// Builds the tree from a tape with `Facts`, by the variant for its last
// token: a text that does not end with a container's close is a scalar or
// refused.
template <tovrel_string_facts Facts>
static inline bool tovrel_stage2_build_by_end(tovrel_doc_t *doc, const char *json, const tovrel_tape_t *tape) {
  if (tovrel_tape_closes<Facts>(json, tape)) {
    return tovrel_stage2_build<Facts, tovrel_tape_end::closes>(doc, json, tape);
  }
  return tovrel_stage2_build<Facts, tovrel_tape_end::any>(doc, json, tape);
}

// Builds the tree with the stage-2 variant for `facts`.
static inline bool tovrel_stage2_build_for(tovrel_string_facts facts, tovrel_doc_t *doc, const char *json,
                                           const tovrel_tape_t *tape) {
  switch (facts) {
    case tovrel_string_facts::no_backslash:
      return tovrel_stage2_build_by_end<tovrel_string_facts::no_backslash>(doc, json, tape);
    case tovrel_string_facts::marked:
      return tovrel_stage2_build_by_end<tovrel_string_facts::marked>(doc, json, tape);
    case tovrel_string_facts::none:
      break;
  }
  return tovrel_stage2_build<tovrel_string_facts::none>(doc, json, tape);
}

#endif
