// Stage 2 and the read side: documents, the tree builder with its string
// and number steps, the parse entry points, accessors and JSON Pointer.
// Each area has its own header; this one gathers them.
#ifndef TOVREL_STAGE2_H
#define TOVREL_STAGE2_H

#include "tovrel_document.h"
#include "tovrel_string.h"
#include "tovrel_number.h"
#include "tovrel_tree_builder.h"
#include "tovrel_parse.h"
#include "tovrel_access.h"
#include "tovrel_pointer.h"

#endif
