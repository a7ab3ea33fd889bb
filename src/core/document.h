// Creating and releasing documents, and growing their node array.
#ifndef TOVREL_CORE_DOCUMENT_H
#define TOVREL_CORE_DOCUMENT_H

#include "tovrel.h"
#include "core/arena.h"

// Allocates a block of `size` bytes through `alloc` (or malloc) that starts
// with a zeroed document record. Not calloc: glibc's passes its per-thread
// cache by, which costs a short parse more than clearing the record here;
// the empty asm keeps the compiler from merging malloc and the clear back
// into calloc.
static inline tovrel_doc_t *tovrel_doc_alloc_record_sized(const tovrel_allocator_t *alloc, size_t size) {
  void *block = tovrel_alloc_bytes(alloc, size);
  asm("" : "+r"(block));
  if (block) memset(block, 0, sizeof(tovrel_doc_t));
  return static_cast<tovrel_doc_t *>(block);
}

// The record alone.
static inline tovrel_doc_t *tovrel_doc_alloc_record(const tovrel_allocator_t *alloc) {
  return tovrel_doc_alloc_record_sized(alloc, sizeof(tovrel_doc_t));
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

// Nodes placed right after a record stay aligned.
static_assert(sizeof(tovrel_doc_t) % alignof(tovrel_node_t) == 0);

// Allocates a zeroed document record through `alloc` (or malloc) with room
// for `nodes` nodes after it, in one block: a short text's parse then makes
// one call to the hooks, and one to release it, instead of two of each.
// With no room asked for, a plain record.
static inline tovrel_doc_t *tovrel_doc_alloc_record_with_nodes(const tovrel_allocator_t *alloc, size_t nodes) {
  if (nodes == 0) return tovrel_doc_alloc_record(alloc);
  if (nodes > TOVREL_MAX_NODES) return nullptr;
  tovrel_doc_t *doc = tovrel_doc_alloc_record_sized(alloc, sizeof(tovrel_doc_t) + nodes * sizeof(tovrel_node_t));
  if (!doc) return nullptr;
  doc->nodes = reinterpret_cast<tovrel_node_t *>(doc + 1);
  doc->node_capacity = nodes;
  doc->nodes_in_record = true;
  return doc;
}

// Moves or reallocates the node array to `capacity` nodes; false leaves it
// as it was. An array in the record's block is copied into one of its own.
static inline bool tovrel_move_nodes(tovrel_doc_t *doc, size_t capacity) {
  const size_t bytes = capacity * sizeof(tovrel_node_t);
  if (doc->nodes_in_record) {
    void *nodes = tovrel_alloc_bytes(&doc->alloc, bytes);
    if (!nodes) return false;
    memcpy(nodes, doc->nodes, doc->node_capacity * sizeof(tovrel_node_t));
    doc->nodes = static_cast<tovrel_node_t *>(nodes);
    doc->nodes_in_record = false;
    return true;
  }
  void *nodes = tovrel_realloc(&doc->alloc, doc->nodes, doc->node_capacity * sizeof(tovrel_node_t), bytes);
  if (!nodes) return false;
  doc->nodes = static_cast<tovrel_node_t *>(nodes);
  return true;
}

// Ensures room for `required` nodes: doubles (128 from empty) or takes
// exactly `required` when doubling is not enough. False leaves the array as it was.
static inline bool tovrel_grow_nodes(tovrel_doc_t *doc, size_t required) {
  if (required <= doc->node_capacity) return true;
  if (doc->is_static) return false;
  size_t capacity = doc->node_capacity ? doc->node_capacity * 2 : 128;
  if (capacity < required) capacity = required;
  if (capacity > TOVREL_MAX_NODES) return false;
  if (!tovrel_move_nodes(doc, capacity)) return false;
  doc->node_capacity = capacity;
  return true;
}

#endif
