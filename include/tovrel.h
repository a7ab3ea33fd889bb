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

#include "tovrel_dom.h"
#include "tovrel_error.h"
#include "tovrel_tape.h"

#if defined(__GNUC__)
#define TOVREL_API __attribute__((visibility("default")))
#else
#define TOVREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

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
