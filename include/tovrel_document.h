// Creating and releasing documents, and growing their node array.
#ifndef TOVREL_DOCUMENT_H
#define TOVREL_DOCUMENT_H

#include "tovrel.h"
#include "tovrel_arena.h"

// Allocates a zeroed document record through `alloc` (or calloc).
static inline tovrel_doc_t *tovrel_doc_alloc_record(const tovrel_allocator_t *alloc) {
  // A hook allocation is zeroed by hand because, unlike calloc, malloc_fn gives no zeroing. A
  // refused block comes back as null.
  if (alloc && alloc->malloc_fn) {
    void *block = alloc->malloc_fn(sizeof(tovrel_doc_t), alloc->user_data);
    if (block) memset(block, 0, sizeof(tovrel_doc_t));
    return static_cast<tovrel_doc_t *>(block);
  }
  return static_cast<tovrel_doc_t *>(calloc(1, sizeof(tovrel_doc_t)));
}

// Gives the document its first arena chunk of 64 KiB.
static inline bool tovrel_doc_first_chunk(tovrel_doc_t *doc) {
  size_t total = sizeof(tovrel_arena_node_t) + TOVREL_ARENA_FIRST_CHUNK;
  void *block = tovrel_alloc_bytes(&doc->alloc, total);
  if (!block) return false;
  // The chunk list starts empty, so tovrel_arena_link adds this block as the document's only
  // chunk.
  doc->head = nullptr;
  tovrel_arena_link(doc, block, total);
  return true;
}

// Ensures room for `required` nodes: doubles (128 from empty) or takes
// exactly `required` when doubling is not enough. False leaves the array as it was.
static inline bool tovrel_grow_nodes(tovrel_doc_t *doc, size_t required) {
  if (required <= doc->node_capacity) return true;
  if (doc->is_static) return false;
  // The new capacity doubles but never falls below `required`. For example, with capacity 16 and
  // required 40, doubling gives 32, so 40 is taken.
  size_t capacity = doc->node_capacity ? doc->node_capacity * 2 : 128;
  if (capacity < required) capacity = required;
  if (capacity > TOVREL_MAX_NODES) return false;
  // The old byte size lets the malloc-only path copy the existing nodes. If this fails, doc->nodes
  // still holds the old array.
  void *nodes = tovrel_realloc(&doc->alloc, doc->nodes, doc->node_capacity * sizeof(tovrel_node_t),
                               capacity * sizeof(tovrel_node_t));
  if (!nodes) return false;
  doc->nodes = static_cast<tovrel_node_t *>(nodes);
  doc->node_capacity = capacity;
  return true;
}

#ifdef TOVREL_BUILDING_LIBRARY

extern "C" TOVREL_API void tovrel_doc_free(tovrel_doc_t *doc) {
  if (!doc) return;
  // The hooks are copied out because the record is released through them last.
  const tovrel_allocator_t alloc = doc->alloc;  // the record itself goes last
  // A static document releases only its private input copy. Its nodes, chunks and record stay with
  // the caller.
  if (doc->is_static) {
    if (doc->owned_json) tovrel_free_bytes(&alloc, doc->owned_json);
    return;
  }
  if (doc->nodes) tovrel_free_bytes(&alloc, doc->nodes);
  if (doc->owned_json) tovrel_free_bytes(&alloc, doc->owned_json);
  tovrel_arena_node_t *chunk = doc->head;
  // Each chunk's next link is read before that chunk is released.
  while (chunk) {
    tovrel_arena_node_t *next = chunk->next;
    tovrel_free_bytes(&alloc, chunk);
    chunk = next;
  }
  tovrel_free_bytes(&alloc, doc);
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_doc_new_ex(tovrel_allocator_t *alloc) {
  tovrel_doc_t *doc = tovrel_doc_alloc_record(alloc);
  if (!doc) return nullptr;
  // The record is zeroed, so with no `alloc` the hooks stay null and the system allocator is used.
  if (alloc) doc->alloc = *alloc;
  doc->is_valid = true;
  if (!tovrel_doc_first_chunk(doc)) {
    // Only the record exists at this point, so it is the only thing released.
    tovrel_free_bytes(&doc->alloc, doc);
    return nullptr;
  }
  const size_t initial_nodes = 16;
  doc->nodes = static_cast<tovrel_node_t *>(tovrel_alloc_bytes(&doc->alloc, initial_nodes * sizeof(tovrel_node_t)));
  if (!doc->nodes) {
    tovrel_doc_free(doc);
    return nullptr;
  }
  doc->node_capacity = initial_nodes;
  // Node 0 is the root and starts as a null value.
  doc->node_count = 1;
  doc->root.doc = doc;
  doc->root.node_idx = 0;
  tovrel_node_set_type_len(&doc->nodes[0], TOVREL_NULL, 0);
  doc->nodes[0].next_sibling = TOVREL_NO_NODE;
  return doc;
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_doc_new(void) { return tovrel_doc_new_ex(nullptr); }

#endif

#endif
