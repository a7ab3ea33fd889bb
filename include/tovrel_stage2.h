// Stage 2 and the read side: documents, the tree builder, number and string
// steps, accessors, JSON Pointer and the parse entry points. Each area has
// its own header; this one gathers them.
#ifndef TOVREL_STAGE2_H
#define TOVREL_STAGE2_H

#include "tovrel_document.h"

#endif
