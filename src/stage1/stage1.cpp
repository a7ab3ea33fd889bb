// Stage 1: the structural indexer. The vector backend does the work; this
// header is the one entry point the rest of the core sees.

#include "tovrel.h"
#include "stage1/indexer.h"

extern "C" TOVREL_API bool tovrel_stage1_build_tape(const char *json, size_t length, tovrel_tape_t *tape) {
  return tovrel_stage1_avx2(json, length, tape);
}
