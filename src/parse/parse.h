// Parse entry points: set up the document and the tape, run both stages,
// and turn a stage-1 failure into an error code and offset.
#ifndef TOVREL_PARSE_PARSE_H
#define TOVREL_PARSE_PARSE_H

#include "stage1/fast_indexer.h"
#include "stage1/indexer.h"
#include "stage2/tree_sink.h"

// A short text (see tovrel_short_text_limit) is indexed into a tape on the
// stack, which spares a short parse two calls to the hooks. It never fills
// up: a text has at most one entry per byte, and the fast indexer writes at
// most 64 slots past its last entry.
inline constexpr size_t tovrel_short_text_tape_entries = tovrel_short_text_limit + 64;

// Stage 1 cannot say why it failed; blank input is the one failure with its
// own code, every other one is an unexpected token at the end of the input.
static inline void tovrel_record_stage1_failure(tovrel_doc_t *doc, const char *json, size_t length) {
  doc->is_valid = false;
  doc->error_offset = length;
  if (doc->error == TOVREL_SUCCESS) {
    doc->error = tovrel_is_all_whitespace(json, json + length) ? TOVREL_ERROR_EMPTY_INPUT
                                                                 : TOVREL_ERROR_UNEXPECTED_TOKEN;
  }
}

// Indexes json[0, length) into the heap `tape`. Stage 1 cannot say why it
// failed, and a tape that ended up full may have been refused its growth:
// such a run is repeated on a tape grown here, where the growth is refused
// again (out of memory) or the run ends with room to spare (a fault of the
// text).
static inline bool tovrel_index_heap_tape(const char *json, size_t length, tovrel_tape_t *tape,
                                          tovrel_string_facts *facts, bool *out_of_memory) {
  *out_of_memory = false;
  while (!tovrel_index(json, length, tape, facts)) {
    if (tape->count < tape->capacity) return false;
    if (!tovrel_tape_grow(tape)) {
      *out_of_memory = true;
      return false;
    }
    tape->count = 0;
  }
  return true;
}

// Gives the heap tape's unused entries back before stage 2 takes the node
// array, which is held beside the tape: growth by doubling can leave half the
// tape empty. Only a resize in place pays, so with hooks that have no
// realloc_fn (a resize would copy) the tape stays as it is, as it does when
// the shrink is refused.
static inline void tovrel_tape_trim(tovrel_tape_t *tape) {
  const tovrel_allocator_t *alloc = tape->alloc;
  if (tape->is_static || tape->count == 0 || tape->count == tape->capacity) return;
  if (alloc && alloc->malloc_fn && !alloc->realloc_fn) return;
  void *indices = tovrel_realloc(alloc, tape->indices, tape->capacity * sizeof(uint32_t),
                                 tape->count * sizeof(uint32_t));
  if (!indices) return;
  tape->indices = static_cast<uint32_t *>(indices);
  tape->capacity = tape->count;
}

// The document of json[0, length) when it gets no tree: the record alone,
// with `error` recorded. Null when the record is refused.
static inline tovrel_doc_t *tovrel_treeless_doc(const char *json, size_t length, const tovrel_allocator_t *alloc,
                                                tovrel_error_t error) {
  tovrel_doc_t *doc = tovrel_doc_alloc_record(alloc, length);
  if (!doc) return nullptr;
  doc->original_json = json;
  doc->json_len = length;
  doc->error = error;
  return doc;
}

// The document of a text that stage 1 refused; `error` is TOVREL_ERROR_OOM
// when its tape could not grow, else TOVREL_SUCCESS.
static inline tovrel_doc_t *tovrel_stage1_failed_doc(const char *json, size_t length, const tovrel_allocator_t *alloc,
                                                     tovrel_error_t error) {
  tovrel_doc_t *doc = tovrel_treeless_doc(json, length, alloc, error);
  if (doc) tovrel_record_stage1_failure(doc, json, length);
  return doc;
}

// The document of json[0, length) once stage 1 has put `tape_count` entries
// on its tape, made only now: a short text's record comes with the node
// array a walk of them starts with, in one block. Null when the record is
// refused; without nodes for a longer text, or when only the shared block
// is refused, and stage 2 then asks for them on their own.
static inline tovrel_doc_t *tovrel_indexed_doc(const char *json, size_t length, const tovrel_allocator_t *alloc,
                                               size_t tape_count) {
  tovrel_doc_t *doc = length <= tovrel_short_text_limit
                          ? tovrel_doc_alloc_with_nodes(alloc, tovrel_parsed_node_capacity(tape_count))
                          : tovrel_doc_alloc_record(alloc, length);
  if (!doc) return nullptr;
  doc->original_json = json;
  doc->json_len = length;
  return doc;
}

// The offset from `base` of the first 8-byte aligned address at or after base + offset.
static inline size_t tovrel_align8(const char *base, size_t offset) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(base) + offset;
  return offset + (((address + 7) & ~uintptr_t{7}) - address);
}

// Parses `text` (length bytes and a NUL, from `alloc`) and hands it to the
// document, which then owns it; released here when no document comes back.
static inline tovrel_doc_t *tovrel_parse_owned_text(char *text, size_t length, tovrel_allocator_t *alloc) {
  tovrel_doc_t *doc = tovrel_parse_ex(text, length, alloc);
  if (!doc) {
    tovrel_free_bytes(alloc, text);
    return nullptr;
  }
  doc->owned_json = text;
  doc->original_json = text;
  return doc;
}

#endif
