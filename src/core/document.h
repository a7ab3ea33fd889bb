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

// Allocates a zeroed document record through `alloc` (or malloc). Not
// calloc: glibc's passes its per-thread cache by, which costs a short parse
// more than clearing the record here.
static inline tovrel_doc_t *tovrel_doc_alloc_record(const tovrel_allocator_t *alloc) {
  void *block = tovrel_alloc_bytes(alloc, sizeof(tovrel_doc_t));
  if (block) tovrel_doc_clear_record(block);
  return static_cast<tovrel_doc_t *>(block);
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

// Ensures room for `required` nodes: doubles (128 from empty) or takes
// exactly `required` when doubling is not enough. False leaves the array as it was.
static inline bool tovrel_grow_nodes(tovrel_doc_t *doc, size_t required) {
  if (required <= doc->node_capacity) return true;
  if (doc->is_static) return false;
  size_t capacity = doc->node_capacity ? doc->node_capacity * 2 : 128;
  if (capacity < required) capacity = required;
  if (capacity > TOVREL_MAX_NODES) return false;
  void *nodes = tovrel_realloc(&doc->alloc, doc->nodes, doc->node_capacity * sizeof(tovrel_node_t),
                               capacity * sizeof(tovrel_node_t));
  if (!nodes) return false;
  doc->nodes = static_cast<tovrel_node_t *>(nodes);
  doc->node_capacity = capacity;
  return true;
}

#endif
