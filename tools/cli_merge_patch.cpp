// `tovrel merge-patch TARGET PATCH [--indent N] [-o OUT]`: applies the merge
// patch in PATCH to the value in TARGET and writes the result, to standard
// output with a line feed after it, or to OUT exactly as the text is.
#include <cstdio>

#include "cli.h"

namespace {

int merge_patch_usage() {
  std::fprintf(stderr, "usage: tovrel merge-patch TARGET PATCH [--indent N] [-o OUT]\n");
  return 2;
}

}  // namespace

int tovrel_cli_merge_patch(int argc, char **argv) {
  tovrel_cli_write_args args;
  if (!tovrel_cli_parse_write_args(argc, argv, 2, &args)) return merge_patch_usage();
  tovrel_doc_t *target = tovrel_cli_read_json(args.files[0]);
  if (!target) return 1;
  tovrel_doc_t *patch = tovrel_cli_read_json(args.files[1]);
  if (!patch) {
    tovrel_doc_free(target);
    return 1;
  }
  tovrel_val_t result = tovrel_merge_patch(target->root, patch->root);
  tovrel_doc_free(patch);
  int status = 1;
  if (result.doc) {
    status = tovrel_cli_emit("merge-patch", tovrel_stringify_val_format(result, args.indent), args.out);
  } else {
    std::fprintf(stderr, "tovrel merge-patch: out of memory\n");
  }
  tovrel_doc_free(target);
  return status;
}
