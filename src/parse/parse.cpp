#include "parse/parse.h"

// A short text is indexed on the stack before its document exists.
static tovrel_doc_t *tovrel_parse_short_text(const char *json, size_t length, const tovrel_allocator_t *alloc) {
  tovrel_tape_t tape;
  uint32_t entries[tovrel_short_text_tape_entries];
  tovrel_tape_init_static(&tape, entries, tovrel_short_text_tape_entries);
  tovrel_string_facts facts;
  if (!tovrel_index(json, length, &tape, &facts)) return tovrel_stage1_failed_doc(json, length, alloc, TOVREL_SUCCESS);
  tovrel_doc_t *doc = tovrel_indexed_doc(json, length, alloc, tape.count);
  if (doc) tovrel_stage2_build_for(facts, doc, json, &tape);
  return doc;
}

// A longer text is indexed into a heap tape, which gives back its unused
// entries before the document takes the node array.
static tovrel_doc_t *tovrel_parse_long_text(const char *json, size_t length, tovrel_allocator_t *alloc) {
  tovrel_tape_t tape;
  if (!tovrel_tape_init(&tape, length < 2048 ? 256 : length / 8, alloc)) {
    return tovrel_treeless_doc(json, length, alloc, TOVREL_ERROR_OOM);
  }
  tovrel_string_facts facts;
  bool out_of_memory;
  if (!tovrel_index_heap_tape(json, length, &tape, &facts, &out_of_memory)) {
    tovrel_tape_free(&tape);
    return tovrel_stage1_failed_doc(json, length, alloc, out_of_memory ? TOVREL_ERROR_OOM : TOVREL_SUCCESS);
  }
  tovrel_tape_trim(&tape);
  tovrel_doc_t *doc = tovrel_indexed_doc(json, length, alloc, tape.count);
  if (doc) tovrel_stage2_build_for(facts, doc, json, &tape);
  tovrel_tape_free(&tape);
  return doc;
}

// No arena chunk yet: the first string that needs one (an escaped string
// here, or a later edit) takes it. A parse of a text without escapes then
// neither holds nor releases those 64 KiB, whose release could make the C
// library hand memory back and fault it in again on every parse.
extern "C" TOVREL_API tovrel_doc_t *tovrel_parse_ex(const char *json, size_t length, tovrel_allocator_t *alloc) {
  if (length <= tovrel_short_text_limit) return tovrel_parse_short_text(json, length, alloc);
  // Offsets are 32-bit: longer inputs are refused before a byte is read.
  if (length > 0xFFFFFFFFu) return tovrel_treeless_doc(json, length, alloc, TOVREL_ERROR_TOO_LARGE);
  return tovrel_parse_long_text(json, length, alloc);
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_parse(const char *json, size_t length) {
  return tovrel_parse_ex(json, length, nullptr);
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_parse_copy_ex(const char *json, size_t length,
                                                         tovrel_allocator_t *alloc) {
  if (!json || length == SIZE_MAX) return nullptr;
  char *copy = static_cast<char *>(tovrel_alloc_bytes(alloc, length + 1));
  if (!copy) return nullptr;
  memcpy(copy, json, length);
  copy[length] = '\0';
  return tovrel_parse_owned_text(copy, length, alloc);
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_parse_copy(const char *json, size_t length) {
  return tovrel_parse_copy_ex(json, length, nullptr);
}

// Layout of the caller's block, front to back: alignment padding, the
// document record, the tape entries stage 1 wrote, padding to 8, the node
// array (count + 1 nodes), an arena chunk header and the arena's data.
extern "C" TOVREL_API tovrel_doc_t *tovrel_parse_with_buffer(const char *json, size_t length, void *buffer,
                                                             size_t buffer_size) {
  char *base = static_cast<char *>(buffer);
  size_t offset = tovrel_align8(base, 0);
  if (offset > buffer_size || buffer_size - offset < sizeof(tovrel_doc_t)) return nullptr;
  tovrel_doc_t *doc = reinterpret_cast<tovrel_doc_t *>(base + offset);
  tovrel_doc_clear_record(doc);
  doc->is_static = true;
  doc->original_json = json;
  doc->json_len = length;
  offset += sizeof(tovrel_doc_t);
  if (length > 0xFFFFFFFFu) {
    doc->error = TOVREL_ERROR_TOO_LARGE;
    return doc;
  }
  if (buffer_size - offset < sizeof(uint32_t)) {
    doc->error = TOVREL_ERROR_OOM;
    return doc;
  }
  tovrel_tape_t tape;
  tovrel_tape_init_static(&tape, reinterpret_cast<uint32_t *>(base + offset),
                          (buffer_size - offset) / sizeof(uint32_t));
  tovrel_string_facts facts;
  if (!tovrel_index(json, length, &tape, &facts)) {
    if (tape.count == tape.capacity) doc->error = TOVREL_ERROR_OOM;
    tovrel_record_stage1_failure(doc, json, length);
    return doc;
  }
  offset = tovrel_align8(base, offset + tape.count * sizeof(uint32_t));
  size_t nodes_bytes = (tape.count + 1) * sizeof(tovrel_node_t);
  if (offset > buffer_size || buffer_size - offset < nodes_bytes) {
    doc->is_valid = false;
    doc->error = TOVREL_ERROR_OOM;
    return doc;
  }
  doc->nodes = reinterpret_cast<tovrel_node_t *>(base + offset);
  doc->node_capacity = tape.count + 1;
  offset += nodes_bytes;
  if (buffer_size - offset >= sizeof(tovrel_arena_node_t)) {
    tovrel_arena_link(doc, base + offset, buffer_size - offset);
  }
  tovrel_stage2_build_for(facts, doc, json, &tape);
  return doc;
}
