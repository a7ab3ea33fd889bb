// JSON Merge Patch (RFC 7396).
#ifndef TOVREL_MERGE_PATCH_H
#define TOVREL_MERGE_PATCH_H

#include "tovrel_stage2.h"

#endif
