// Stage 1: the structural indexer. The vector backend does the work; this
// header is the one entry point the rest of the core sees.
#ifndef TOVREL_STAGE1_H
#define TOVREL_STAGE1_H

#include "tovrel.h"
#include "tovrel_backends/tovrel_avx2.h"

#ifdef TOVREL_BUILDING_LIBRARY
extern "C" TOVREL_API bool tovrel_stage1_build_tape(const char *json, size_t length, tovrel_tape_t *tape) {
  return tovrel_stage1_avx2(json, length, tape);
}
#endif

#endif
