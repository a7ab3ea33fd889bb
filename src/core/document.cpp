#include "core/document.h"

extern "C" TOVREL_API void tovrel_doc_free(tovrel_doc_t *doc) {
  if (!doc) return;
  const tovrel_allocator_t alloc = doc->alloc;  // the record itself goes last
  if (doc->is_static) {
    if (doc->owned_json) tovrel_free_bytes(&alloc, doc->owned_json);
    return;
  }
  if (doc->nodes) tovrel_free_bytes(&alloc, doc->nodes);
  if (doc->owned_json) tovrel_free_bytes(&alloc, doc->owned_json);
  tovrel_arena_node_t *chunk = doc->head;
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
  if (alloc) doc->alloc = *alloc;
  doc->is_valid = true;
  if (!tovrel_doc_first_chunk(doc)) {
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
  doc->node_count = 1;
  doc->root.doc = doc;
  doc->root.node_idx = 0;
  tovrel_node_set_type_len(&doc->nodes[0], TOVREL_NULL, 0);
  doc->nodes[0].next_sibling = TOVREL_NO_NODE;
  return doc;
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_doc_new(void) { return tovrel_doc_new_ex(nullptr); }
