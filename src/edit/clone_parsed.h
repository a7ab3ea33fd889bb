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

// Merges the object at `patch` of `patch_doc`, a subtree of `count` nodes
// (tovrel_parsed_subtree_nodes), into the empty object at `obj` of `doc` by
// copying its members as one run, when merging member by member would give
// exactly that copy: no object in the patch holds a key twice or a member
// whose value is null (which a merge drops), and the patch does not hold the
// object. Else false, with `doc`'s nodes as they were. `patch_doc` may be
// `doc`.
bool tovrel_merge_parsed_into_empty(tovrel_doc_t *doc, uint32_t obj, const tovrel_doc_t *patch_doc, uint32_t patch,
                                    size_t count);

#endif
