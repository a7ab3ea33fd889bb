/* The document's string arena: a list of chunks that only grows. */
#ifndef TOVREL_CORE_ARENA_H
#define TOVREL_CORE_ARENA_H

#include "tovrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Header of one chunk; the data bytes follow it in the same block. */
typedef struct tovrel_arena_node {
  struct tovrel_arena_node *next; /* the chunk added before this one */
} tovrel_arena_node_t;

#define TOVREL_ARENA_FIRST_CHUNK 65536u

/* Links a fresh chunk of `total` bytes (header included) in front and makes
   it current. */
static inline void tovrel_arena_link(tovrel_doc_t *doc, void *block, size_t total) {
  tovrel_arena_node_t *chunk = (tovrel_arena_node_t *)block;
  chunk->next = doc->head;
  doc->head = chunk;
  doc->current_chunk = (char *)block + sizeof(tovrel_arena_node_t);
  doc->chunk_size = total - sizeof(tovrel_arena_node_t);
  doc->chunk_used = 0;
}

/* Returns `size` bytes of 8-byte aligned storage owned by `doc`, or null.
   A request that does not fit abandons the rest of the current chunk. */
static inline void *tovrel_arena_alloc(tovrel_doc_t *doc, size_t size) {
  if (size > SIZE_MAX - 7) return NULL;
  size_t rounded = (size + 7) & ~(size_t)7;
  if (doc->current_chunk && rounded <= doc->chunk_size - doc->chunk_used) {
    void *p = doc->current_chunk + doc->chunk_used;
    doc->chunk_used += rounded;
    return p;
  }
  if (doc->is_static) return NULL;
  const size_t header = sizeof(tovrel_arena_node_t);
  size_t total = doc->chunk_size ? doc->chunk_size * 2 : TOVREL_ARENA_FIRST_CHUNK;
  if (rounded > SIZE_MAX - header) return NULL;
  if (total < rounded + header) {
    total = rounded + header <= SIZE_MAX - TOVREL_ARENA_FIRST_CHUNK
                ? rounded + header + TOVREL_ARENA_FIRST_CHUNK
                : rounded + header;
  }
  void *block = tovrel_alloc_bytes(&doc->alloc, total);
  if (!block) return NULL;
  tovrel_arena_link(doc, block, total);
  doc->chunk_used = rounded;
  return doc->current_chunk;
}

#ifdef __cplusplus
}
#endif

#endif
