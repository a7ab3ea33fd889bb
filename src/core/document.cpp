/*
 * Creates and releases documents. A new document asks for its record and a 16-node array in one
 * block, falling back to a separate array, then gets its first arena chunk and a null root at node
 * 0. Freeing releases the separate array, the owned text and each arena chunk, then the record.
 */
#include "core/document.h"

extern "C" TOVREL_API void tovrel_doc_free(tovrel_doc_t *doc) {
  if (!doc) return;
  const tovrel_allocator_t alloc = doc->alloc;  // the record itself goes last
  if (doc->is_static) {
    if (doc->owned_json) tovrel_free_bytes(&alloc, doc->owned_json);
    return;
  }
  // An array at doc + 1 shares the record's block and goes with it.
  if (doc->nodes && !tovrel_nodes_in_record(doc)) tovrel_free_bytes(&alloc, doc->nodes);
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
  const size_t initial_nodes = 16;
  tovrel_doc_t *doc = tovrel_doc_alloc_with_nodes(alloc, initial_nodes);
  if (!doc) return nullptr;
  if (!doc->nodes) {
    doc->nodes = static_cast<tovrel_node_t *>(tovrel_alloc_bytes(&doc->alloc, initial_nodes * sizeof(tovrel_node_t)));
    doc->node_capacity = initial_nodes;
  }
  // The record was zeroed, so tovrel_doc_free can handle whatever is still null here.
  if (!doc->nodes || !tovrel_doc_first_chunk(doc)) {
    tovrel_doc_free(doc);
    return nullptr;
  }
  doc->is_valid = true;
  doc->node_count = 1;
  doc->root.doc = doc;
  doc->root.node_idx = 0;
  tovrel_node_set_type_len(&doc->nodes[0], TOVREL_NULL, 0);
  doc->nodes[0].next_sibling = TOVREL_NO_NODE;
  return doc;
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_doc_new(void) { return tovrel_doc_new_ex(nullptr); }
