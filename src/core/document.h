// Creating and releasing documents, and growing their node array.
#ifndef TOVREL_CORE_DOCUMENT_H
#define TOVREL_CORE_DOCUMENT_H

#include <immintrin.h>

#include "tovrel.h"
#include "core/arena.h"

// Zeroes a document record with 32-byte stores, the last one overlapping
// the one before. memset of this size becomes `rep stos`, whose start-up
// costs a short parse more than these five stores.
static inline void tovrel_doc_clear_record(void *block) {
  static_assert(sizeof(tovrel_doc_t) >= 32, "the last store must stay inside the record");
  char *bytes = static_cast<char *>(block);
  const __m256i zero = _mm256_setzero_si256();
  for (size_t offset = 0; offset + 32 < sizeof(tovrel_doc_t); offset += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(bytes + offset), zero);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(bytes + sizeof(tovrel_doc_t) - 32), zero);
}

// A text of up to this many bytes is short: its parse, like a new document
// (which has no text), takes the record and its node array in one block.
// A longer text's array is as large as the text, and would leave that much
// room unused in the record's block once an edit outgrew it.
inline constexpr size_t tovrel_short_text_limit = 960;

// Only a document of a short text or of none has its node array in its
// record's block, at doc + 1. Each of its heap record blocks reaches past
// doc + 1 (a record alone keeps one node's room unused), so that no block of
// its own can start there. A longer text's record is a record alone, exactly,
// and its array has a block of its own wherever the hooks put it. A caller's
// block (is_static) may hold its nodes at doc + 1 too, but is never released
// or grown.
static inline bool tovrel_nodes_in_record(const tovrel_doc_t *doc) {
  return doc->json_len <= tovrel_short_text_limit && doc->nodes == reinterpret_cast<const tovrel_node_t *>(doc + 1);
}

static_assert(sizeof(tovrel_doc_t) % alignof(tovrel_node_t) == 0, "nodes right after a record stay aligned");

// Allocates a block that holds a record and `nodes` nodes' room through
// `alloc` (or malloc), with the record zeroed and given a copy of the hooks.
// Not calloc: glibc's passes its per-thread cache by, which costs a short
// parse more than clearing the record here.
static inline tovrel_doc_t *tovrel_doc_alloc_block(const tovrel_allocator_t *alloc, size_t nodes) {
  void *block = tovrel_alloc_bytes(alloc, sizeof(tovrel_doc_t) + nodes * sizeof(tovrel_node_t));
  if (!block) return nullptr;
  tovrel_doc_clear_record(block);
  tovrel_doc_t *doc = static_cast<tovrel_doc_t *>(block);
  if (alloc) doc->alloc = *alloc;
  return doc;
}

// A record alone for the document of a text of `json_len` bytes: a short
// text's keeps one node's room unused (see tovrel_nodes_in_record).
static inline tovrel_doc_t *tovrel_doc_alloc_record(const tovrel_allocator_t *alloc, size_t json_len) {
  return tovrel_doc_alloc_block(alloc, json_len <= tovrel_short_text_limit ? 1 : 0);
}

// A record with a node array of `capacity` nodes in one block, for a short
// text or a new document. When that block is refused, the record alone:
// the caller then asks for the array on its own, so that a document comes
// back whenever its record alone would. Null when the record is refused.
static inline tovrel_doc_t *tovrel_doc_alloc_with_nodes(const tovrel_allocator_t *alloc, size_t capacity) {
  tovrel_doc_t *doc = tovrel_doc_alloc_block(alloc, capacity);
  if (!doc) return tovrel_doc_alloc_block(alloc, 1);
  doc->nodes = reinterpret_cast<tovrel_node_t *>(doc + 1);
  doc->node_capacity = capacity;
  return doc;
}

// Gives the document its first arena chunk of 64 KiB.
static inline bool tovrel_doc_first_chunk(tovrel_doc_t *doc) {
  size_t total = sizeof(tovrel_arena_node_t) + TOVREL_ARENA_FIRST_CHUNK;
  void *block = tovrel_alloc_bytes(&doc->alloc, total);
  if (!block) return false;
  doc->head = nullptr;
  tovrel_arena_link(doc, block, total);
  return true;
}

// A block of its own for `capacity` nodes, holding a copy of the array in
// the record's block, whose room then stays unused until the document goes.
static inline void *tovrel_move_nodes_out(const tovrel_doc_t *doc, size_t capacity) {
  void *nodes = tovrel_alloc_bytes(&doc->alloc, capacity * sizeof(tovrel_node_t));
  if (nodes) memcpy(nodes, doc->nodes, doc->node_capacity * sizeof(tovrel_node_t));
  return nodes;
}

// Ensures room for `required` nodes: doubles (128 from empty) or takes
// exactly `required` when doubling is not enough. False leaves the array as it was.
static inline bool tovrel_grow_nodes(tovrel_doc_t *doc, size_t required) {
  if (required <= doc->node_capacity) return true;
  if (doc->is_static) return false;
  size_t capacity = doc->node_capacity ? doc->node_capacity * 2 : 128;
  if (capacity < required) capacity = required;
  if (capacity > TOVREL_MAX_NODES) return false;
  void *nodes = tovrel_nodes_in_record(doc) ? tovrel_move_nodes_out(doc, capacity)
                                            : tovrel_realloc(&doc->alloc, doc->nodes,
                                                             doc->node_capacity * sizeof(tovrel_node_t),
                                                             capacity * sizeof(tovrel_node_t));
  if (!nodes) return false;
  doc->nodes = static_cast<tovrel_node_t *>(nodes);
  doc->node_capacity = capacity;
  return true;
}

#endif
