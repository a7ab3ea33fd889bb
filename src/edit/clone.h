// Deep copy inside the core, by node index; merge patch copies the values
// its patch brings in through it.
#ifndef TOVREL_EDIT_CLONE_H
#define TOVREL_EDIT_CLONE_H

#include "edit/node_builder.h"

// A copy in `dest` of the node `src_idx` of `src` with everything below it,
// linked nowhere; TOVREL_NO_NODE when not even its top node can be made.
// `src` may be `dest`.
uint32_t tovrel_clone_node(tovrel_doc_t *dest, const tovrel_doc_t *src, uint32_t src_idx);

#endif
