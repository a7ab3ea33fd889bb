/* A plain C99 program against the public header and the shared library. */
#include <stdio.h>
#include <string.h>

#include "tovrel.h"

int main(void) {
  static const char text[] = "[1, \"two\", {\"three\": true}]";
  tovrel_tape_t tape;
  tovrel_doc_t *doc = tovrel_doc_new();
  if (!doc || !doc->is_valid) return 1;
  if (strcmp(tovrel_error_string(TOVREL_ERROR_MISSING_COMMA), "missing comma separator") != 0) return 2;
  if (!tovrel_tape_init(&tape, 4, &doc->alloc)) return 3;
  if (!tovrel_stage1_build_tape(text, sizeof text - 1, &tape) || tape.count != 13) return 4;
  tovrel_tape_free(&tape);
  tovrel_doc_free(doc);
  puts("c smoke: ok");
  return 0;
}
