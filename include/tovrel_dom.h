/* Records shared by the whole core: allocator hooks, nodes, value handles
   and the document. Compiles as C99 and as C++. */
#ifndef TOVREL_DOM_H
#define TOVREL_DOM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tovrel_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Optional allocator hooks. Any hook may be null; a null hook falls back to
   the system allocator. `user_data` is passed to every hook unchanged. */
typedef struct tovrel_allocator {
  void *(*malloc_fn)(size_t size, void *user_data);
  void *(*realloc_fn)(void *ptr, size_t new_size, void *user_data);
  void (*free_fn)(void *ptr, void *user_data);
  void *user_data;
} tovrel_allocator_t;

/* Allocates `size` bytes through `alloc` (malloc_fn, else malloc). */
static inline void *tovrel_alloc_bytes(const tovrel_allocator_t *alloc, size_t size) {
  if (alloc && alloc->malloc_fn) return alloc->malloc_fn(size, alloc->user_data);
  return malloc(size);
}

/* Releases `ptr` through `alloc` (free_fn, else free). */
static inline void tovrel_free_bytes(const tovrel_allocator_t *alloc, void *ptr) {
  if (alloc && alloc->free_fn) {
    alloc->free_fn(ptr, alloc->user_data);
  } else {
    free(ptr);
  }
}

/* Resizes `ptr` from `old_size` to `new_size` bytes. Prefers realloc_fn; with
   only malloc_fn it copies into a new block and releases the old one through
   free_fn when that is set (and leaks it otherwise, as the caller asked for no
   release hook). On null the old block is untouched and still the caller's. */
static inline void *tovrel_realloc(const tovrel_allocator_t *alloc, void *ptr,
                                   size_t old_size, size_t new_size) {
  if (alloc && alloc->realloc_fn) return alloc->realloc_fn(ptr, new_size, alloc->user_data);
  if (alloc && alloc->malloc_fn) {
    void *block = alloc->malloc_fn(new_size, alloc->user_data);
    if (!block) return NULL;
    if (ptr) {
      memcpy(block, ptr, old_size < new_size ? old_size : new_size);
      if (alloc->free_fn) alloc->free_fn(ptr, alloc->user_data);
    }
    return block;
  }
  return realloc(ptr, new_size);
}

/* Value types, stored in the low byte of a node. */
typedef enum tovrel_type {
  TOVREL_NULL = 0,
  TOVREL_BOOL = 1,
  TOVREL_NUMBER = 2,
  TOVREL_STRING = 3,
  TOVREL_ARRAY = 4,
  TOVREL_OBJECT = 5
} tovrel_type_t;

/* Largest string, array or object length a node can hold (24 bits). */
#define TOVREL_MAX_LENGTH 0xFFFFFFu
/* Never a node index. */
#define TOVREL_NO_NODE 0xFFFFFFFFu
/* Most nodes a document may hold. */
#define TOVREL_MAX_NODES 0xFFFFFFFDu

/* One value of a tree: 16 bytes, linked to its siblings by 32-bit index. */
typedef struct tovrel_node {
  uint32_t type_and_length; /* bits 0-7 type, bits 8-31 length */
  uint32_t next_sibling;    /* next child of the same container */
  union {
    double f64;      /* TOVREL_NUMBER */
    const char *str; /* TOVREL_STRING: NUL-terminated only when in the arena */
    bool b;          /* TOVREL_BOOL */
    __extension__ struct {
      uint32_t first_child; /* TOVREL_ARRAY, TOVREL_OBJECT */
      uint32_t last_child;  /* kept current only by the builder */
    };
  } val;
} tovrel_node_t;

typedef char tovrel_node_is_16_bytes[sizeof(tovrel_node_t) == 16 ? 1 : -1];

struct tovrel_doc;

/* Handle of one value: a document and a node index. The null handle has a
   null `doc` and index 0. */
typedef struct tovrel_val {
  struct tovrel_doc *doc;
  uint32_t node_idx;
} tovrel_val_t;

struct tovrel_arena_node;

/* A document owns its nodes, its string arena, its copy of the hooks and,
   when it made one, its private copy of the input. */
typedef struct tovrel_doc {
  tovrel_val_t root;
  tovrel_node_t *nodes;
  size_t node_count;
  size_t node_capacity;
  const char *original_json;
  size_t json_len;
  bool is_valid;
  tovrel_error_t error;
  size_t error_offset;
  struct tovrel_arena_node *head;
  size_t chunk_size;
  size_t chunk_used;
  char *current_chunk;
  tovrel_allocator_t alloc;
  bool is_static;
  char *owned_json;
} tovrel_doc_t;

static inline tovrel_val_t tovrel_make_null_handle(void) {
  tovrel_val_t v;
  v.doc = NULL;
  v.node_idx = 0;
  return v;
}

/* True for any handle but the null handle. */
static inline bool tovrel_valid(tovrel_val_t v) { return v.doc != NULL; }

static inline tovrel_type_t tovrel_node_type(const tovrel_node_t *n) {
  return (tovrel_type_t)(n->type_and_length & 0xFFu);
}

static inline uint32_t tovrel_node_length(const tovrel_node_t *n) {
  return n->type_and_length >> 8;
}

/* Lengths beyond 24 bits are stored as the largest one. */
static inline void tovrel_node_set_type_len(tovrel_node_t *n, tovrel_type_t type, size_t length) {
  uint32_t len24 = length > TOVREL_MAX_LENGTH ? TOVREL_MAX_LENGTH : (uint32_t)length;
  n->type_and_length = ((uint32_t)type & 0xFFu) | (len24 << 8);
}

#ifdef __cplusplus
}
#endif

#endif
