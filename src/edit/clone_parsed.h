// Deep copy of a subtree that still has the layout a parse gives it, in one
// pass over its nodes. Such a subtree occupies consecutive indexes in document
// order, so its copy is the same run of nodes with every link moved by one
// offset, each string copied to the destination's arena, and each container's
// last_child set as the builder keeps it. The pass proves the layout as it
// goes and declines whatever it cannot copy that way; the caller then walks
// the tree as for any other source.
#ifndef TOVREL_EDIT_CLONE_PARSED_H
#define TOVREL_EDIT_CLONE_PARSED_H

#include "edit/node_builder.h"

// The node count of the subtree of the non-empty container at `idx` if it
// has the layout a parse gives it: the indexes from `idx` up to its
// next_sibling, where the last node ends. 0 when its links say otherwise.
// Only the copy below proves the whole layout.
size_t tovrel_parsed_subtree_nodes(const tovrel_doc_t *src, uint32_t idx);

// Copies the container at `idx` of `src` and the `count` nodes of its
// subtree (tovrel_parsed_subtree_nodes) into `dest` as one run of nodes, when
// every node of the run is laid out as a parse lays it out, no object in it
// holds a key twice, and the destination has room: the copy's index. Else
// TOVREL_NO_NODE, with the destination's nodes as they were (arena bytes the
// attempt took stay in the arena, unused). `src` may be `dest`.
uint32_t tovrel_clone_parsed(tovrel_doc_t *dest, const tovrel_doc_t *src, uint32_t idx, size_t count);

#endif
