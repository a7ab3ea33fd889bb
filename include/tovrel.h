/* tovrel: a fast JSON library. Public interface; compiles as C99 and C++.
 *
 * Text becomes a document (tovrel_parse*), values are read through handles
 * (tovrel_get*, typed reads, iteration, JSON Pointer), written back as text
 * (tovrel_stringify*, tovrel_write_file*) and transformed (tovrel_clone_val,
 * tovrel_merge_patch). Failures are values: a parse records its outcome in
 * the document; every other function answers with null, the null handle,
 * false or a neutral value. Null handles and wrong types are accepted
 * everywhere. */
#ifndef TOVREL_H
#define TOVREL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__GNUC__)
#define TOVREL_API __attribute__((visibility("default")))
#else
#define TOVREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ------------------------------------------------------------ */

/* Outcome of a parse, stored in tovrel_doc_t.error. Values are stable. */
typedef enum tovrel_error {
  TOVREL_SUCCESS = 0,
  TOVREL_ERROR_OOM = 1,
  TOVREL_ERROR_EMPTY_INPUT = 2,
  /* Part of the vocabulary for callers; the parser reports an unterminated
     string as TOVREL_ERROR_UNEXPECTED_TOKEN at the end of the input. */
  TOVREL_ERROR_UNTERMINATED_STRING = 3,
  TOVREL_ERROR_INVALID_CONTROL_CHAR = 4,
  TOVREL_ERROR_INVALID_ESCAPE = 5,
  TOVREL_ERROR_INVALID_NUMBER = 6,
  TOVREL_ERROR_INVALID_KEYWORD = 7,
  TOVREL_ERROR_MAX_DEPTH = 8,
  TOVREL_ERROR_MISSING_COMMA = 9,
  TOVREL_ERROR_MISSING_COLON = 10,
  TOVREL_ERROR_TRAILING_COMMA = 11,
  TOVREL_ERROR_UNEXPECTED_TOKEN = 12,
  TOVREL_ERROR_UNCLOSED_CONTAINER = 13,
  /* Never stored by the parser: text after a complete root value is
     reported as TOVREL_ERROR_UNEXPECTED_TOKEN at that text. */
  TOVREL_ERROR_TRAILING_GARBAGE = 14,
  TOVREL_ERROR_INVALID_UTF8 = 15,
  TOVREL_ERROR_TOO_LARGE = 16
} tovrel_error_t;

/* Returns the constant message of `err`; "unknown error" for a value outside
   the enumeration. Never null, never to be freed. */
static inline const char *tovrel_error_string(tovrel_error_t err) {
  static const char *const messages[] = {
      "success",
      "out of memory",
      "empty input or whitespace only",
      "unterminated string (missing closing quote)",
      "invalid raw control character in string",
      "invalid escape sequence inside string",
      "invalid json number format",
      "invalid keyword (expected true, false, or null)",
      "nesting depth limit exceeded",
      "missing comma separator",
      "missing colon separator",
      "trailing comma is not allowed",
      "unexpected token",
      "unclosed container",
      "trailing garbage after root value",
      "invalid utf-8 sequence in string",
      "string or container size exceeds 24-bit maximum (16MB/16M elements)",
  };
  unsigned int index = (unsigned int)err;
  if (index >= sizeof(messages) / sizeof(messages[0])) return "unknown error";
  return messages[index];
}

/* ---- Allocator hooks -------------------------------------------------- */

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

/* ---- Values and documents ---------------------------------------------- */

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

/* ---- Structural tape ----------------------------------------------------
 * Input offsets of every token start, in input order. */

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

/* ---- Iteration state ---------------------------------------------------- */

/* Iterator over the members of an array or object. A plain value that owns
   nothing; valid while its document is. */
typedef struct tovrel_iter {
  tovrel_doc_t *doc;   /* null in an iterator that visits nothing */
  tovrel_val_t key;    /* current member's key (objects); null handle for arrays */
  tovrel_val_t value;  /* current element, or current member's value */
  uint32_t next_idx;   /* node of the next element, or of the next member's key */
  uint32_t end_idx;    /* members not yet visited (a count, not an index) */
  bool is_object;
  bool valid;          /* key and value describe a current member */
} tovrel_iter_t;

/* ---- Parsing -------------------------------------------------------------
 * Every non-null result is released with tovrel_doc_free, valid or not; the
 * outcome is in doc->is_valid, doc->error and doc->error_offset. */

/* Parses `length` bytes at `json` (need not be NUL-terminated). Strings
   without escapes point into `json`: keep it alive and unchanged while the
   document is used. Null only when the document cannot be allocated. */
TOVREL_API tovrel_doc_t *tovrel_parse(const char *json, size_t length);

/* As tovrel_parse, allocating through `alloc` (may be null). */
TOVREL_API tovrel_doc_t *tovrel_parse_ex(const char *json, size_t length, tovrel_allocator_t *alloc);

/* Parses a private copy of the text, so the caller's buffer may go at once.
   Null when `json` is null or the copy cannot be made. */
TOVREL_API tovrel_doc_t *tovrel_parse_copy(const char *json, size_t length);

/* As tovrel_parse_copy, allocating through `alloc` (may be null). */
TOVREL_API tovrel_doc_t *tovrel_parse_copy_ex(const char *json, size_t length, tovrel_allocator_t *alloc);

/* Parses with no heap use: the document, tape, nodes and arena are laid out
   in the caller's `buffer`. Null when the buffer cannot hold the document
   record; a too small buffer otherwise gives TOVREL_ERROR_OOM. Keep `json`
   and `buffer` alive while the document is used; tovrel_doc_free releases
   nothing of it. */
TOVREL_API tovrel_doc_t *tovrel_parse_with_buffer(const char *json, size_t length, void *buffer,
                                                  size_t buffer_size);

/* Reads the whole file at `path` and parses it; the document owns the bytes.
   Null when the file cannot be opened or read, exceeds 4 GiB - 1 bytes, or
   memory runs out. An empty file gives TOVREL_ERROR_EMPTY_INPUT. */
TOVREL_API tovrel_doc_t *tovrel_read_file(const char *path);

/* As tovrel_read_file, allocating through `alloc` (may be null). */
TOVREL_API tovrel_doc_t *tovrel_read_file_ex(const char *path, tovrel_allocator_t *alloc);

/* Appends to `tape` the offsets of every token start of json[0, length):
   quotes that open or close strings, structural characters outside strings
   and the first byte of each bare run. False when a push fails, the input
   ends inside a string, a control byte appears inside a string in a window
   scanned byte by byte, the tape ends up empty, or the input is 4 GiB or
   longer. */
TOVREL_API bool tovrel_stage1_build_tape(const char *json, size_t length, tovrel_tape_t *tape);

/* ---- Documents ---------------------------------------------------------- */

/* Returns a new, valid document whose root is null, or null. */
TOVREL_API tovrel_doc_t *tovrel_doc_new(void);

/* As tovrel_doc_new, allocating through `alloc` (copied; may be null). */
TOVREL_API tovrel_doc_t *tovrel_doc_new_ex(tovrel_allocator_t *alloc);

/* Releases a document and everything it owns. Null is accepted. */
TOVREL_API void tovrel_doc_free(tovrel_doc_t *doc);

/* ---- Lookup ------------------------------------------------------------- */

/* Value of the first member named by the NUL-terminated `key` (null: the
   empty key); the null handle when absent or not an object. */
TOVREL_API tovrel_val_t tovrel_get(tovrel_val_t obj_handle, const char *key);

/* Value of the first member whose key is exactly `key_len` bytes at `key`. */
TOVREL_API tovrel_val_t tovrel_get_len(tovrel_val_t obj_handle, const char *key, size_t key_len);

/* Element `index` of an array; the null handle when out of range. */
TOVREL_API tovrel_val_t tovrel_get_index(tovrel_val_t arr_handle, size_t index);

/* Resolves an RFC 6901 JSON Pointer relative to `root`; the null handle when
   it designates nothing. A tilde not followed by 0 or 1 is literal. */
TOVREL_API tovrel_val_t tovrel_pointer_get(tovrel_val_t root, const char *path);

/* ---- Typed reads ----------------------------------------------------------
 * Wrong types and the null handle give 0, 0.0, false or null. */

/* First byte of a string; not necessarily NUL-terminated: read
   tovrel_str_len bytes (strings may hold NUL). Valid while the document and
   the text it was parsed from are. */
TOVREL_API const char *tovrel_str(tovrel_val_t handle);
/* Byte length of a string. */
TOVREL_API size_t tovrel_str_len(tovrel_val_t handle);
/* The number, a double. */
TOVREL_API double tovrel_num(tovrel_val_t handle);
/* The number truncated toward zero; INT64_MIN when out of range or not finite. */
TOVREL_API int64_t tovrel_int(tovrel_val_t handle);
/* The boolean. */
TOVREL_API bool tovrel_bool(tovrel_val_t handle);
/* True for a JSON null and for the null handle (test handle.doc to tell them apart). */
TOVREL_API bool tovrel_is_null(tovrel_val_t handle);
/* The value's type; TOVREL_NULL for the null handle. */
TOVREL_API tovrel_type_t tovrel_get_type(tovrel_val_t handle);
/* Elements of an array, members of an object, 0 otherwise. */
TOVREL_API size_t tovrel_size(tovrel_val_t handle);

/* ---- Iteration ---------------------------------------------------------- */

/* An iterator before the first member of an array or object; one that
   visits nothing for any other handle. */
TOVREL_API tovrel_iter_t tovrel_iter_init(tovrel_val_t handle);

/* Steps to the next member; false at the end. */
TOVREL_API bool tovrel_iter_next(tovrel_iter_t *iter);

/* ---- Output --------------------------------------------------------------
 * Text results are NUL-terminated blocks owned by the caller, released with
 * the document's release rule (its free_fn, else free). An indent of 0 or
 * less writes compact text; a positive one puts each member on its own line,
 * indented by that many spaces per level. Numbers are written so that they
 * read back to the same double; infinities and NaN are written as null.
 * Values nested deeper than 1,000 levels (only built trees have them) are
 * not written: the text functions return NULL and the file functions false. */

/* The compact text of the document's root; NULL for a null or failed document. */
TOVREL_API char *tovrel_stringify(tovrel_doc_t *doc);
/* The text of the document's root with `indent_spaces` per level. */
TOVREL_API char *tovrel_stringify_format(tovrel_doc_t *doc, int indent_spaces);
/* The compact text of one value and everything below it; NULL for the null handle. */
TOVREL_API char *tovrel_stringify_val(tovrel_val_t val);
/* The text of one value with `indent_spaces` per level. */
TOVREL_API char *tovrel_stringify_val_format(tovrel_val_t val, int indent_spaces);
/* Writes the document's compact text to `path` (created or truncated), with
   no trailing line feed. True only when all of it reached the file, the
   close included; on false no complete file should be assumed. */
TOVREL_API bool tovrel_write_file(const char *path, tovrel_doc_t *doc);
/* As tovrel_write_file, with `indent_spaces` per level. */
TOVREL_API bool tovrel_write_file_format(const char *path, tovrel_doc_t *doc, int indent_spaces);

/* ---- Transforming ------------------------------------------------------- */

/* Deep-copies `src_val` into `dest_doc` (which may be its own document);
   the copy is not linked anywhere. */
TOVREL_API tovrel_val_t tovrel_clone_val(tovrel_doc_t *dest_doc, tovrel_val_t src_val);

/* Applies an RFC 7396 merge patch to `target` in its document; returns the
   merged value's handle. */
TOVREL_API tovrel_val_t tovrel_merge_patch(tovrel_val_t target, tovrel_val_t patch);

#ifdef __cplusplus
}
#endif

#endif
