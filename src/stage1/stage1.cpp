// Stage 1: the structural indexer. The fast indexer does the work and hands
// the inputs it declines to the reference one.

#include "tovrel.h"
#include "stage1/fast_indexer.h"

constinit const tovrel_class_rows tovrel_stage1_class_rows = tovrel_class_row_values;

extern "C" TOVREL_API bool tovrel_stage1_build_tape(const char *json, size_t length, tovrel_tape_t *tape) {
  return tovrel_index_unmarked(json, length, tape);
}
