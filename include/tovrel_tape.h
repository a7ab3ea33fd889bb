/* The structural tape: input offsets of every token start, in input order. */
#ifndef TOVREL_TAPE_H
#define TOVREL_TAPE_H

#include "tovrel_dom.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tovrel_tape {
  uint32_t *indices;
  size_t count;
  size_t capacity;
  bool is_static;             /* the array is the caller's: never grown or released */
  tovrel_allocator_t *alloc;  /* hooks for growth and release; null when static */
} tovrel_tape_t;

/* Allocates room for `capacity` entries through `alloc`. */
static inline bool tovrel_tape_init(tovrel_tape_t *tape, size_t capacity, tovrel_allocator_t *alloc) {
  if (capacity > SIZE_MAX / sizeof(uint32_t)) return false;
  uint32_t *indices = (uint32_t *)tovrel_alloc_bytes(alloc, capacity * sizeof(uint32_t));
  if (!indices) return false;
  tape->indices = indices;
  tape->count = 0;
  tape->capacity = capacity;
  tape->is_static = false;
  tape->alloc = alloc;
  return true;
}

/* Uses the caller's array of `capacity` entries; such a tape never grows. */
static inline void tovrel_tape_init_static(tovrel_tape_t *tape, uint32_t *buffer, size_t capacity) {
  tape->indices = buffer;
  tape->count = 0;
  tape->capacity = capacity;
  tape->is_static = true;
  tape->alloc = NULL;
}

/* Doubles the array (64 entries when empty). False when static, on overflow
   or when the hooks refuse; the tape is then unchanged. */
static inline bool tovrel_tape_grow(tovrel_tape_t *tape) {
  if (tape->is_static) return false;
  size_t new_capacity = tape->capacity ? tape->capacity * 2 : 64;
  if (new_capacity > SIZE_MAX / sizeof(uint32_t) || new_capacity < tape->capacity) return false;
  uint32_t *indices = (uint32_t *)tovrel_realloc(tape->alloc, tape->indices,
                                                 tape->capacity * sizeof(uint32_t),
                                                 new_capacity * sizeof(uint32_t));
  if (!indices) return false;
  tape->indices = indices;
  tape->capacity = new_capacity;
  return true;
}

/* Appends one offset, growing a heap tape when full. */
static inline bool tovrel_tape_push(tovrel_tape_t *tape, uint32_t index) {
  if (tape->count >= tape->capacity && !tovrel_tape_grow(tape)) return false;
  tape->indices[tape->count++] = index;
  return true;
}

/* Releases a heap tape's array; a static tape is left alone. */
static inline void tovrel_tape_free(tovrel_tape_t *tape) {
  if (tape->indices && !tape->is_static) tovrel_free_bytes(tape->alloc, tape->indices);
}

#ifdef __cplusplus
}
#endif

#endif
