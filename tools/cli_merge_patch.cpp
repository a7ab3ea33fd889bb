// `tovrel merge-patch TARGET PATCH [--indent N] [-o OUT]`: applies the merge
// patch in PATCH to the value in TARGET and writes the result, to standard
// output with a line feed after it, or to OUT exactly as the text is.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace {

int merge_patch_usage() {
  std::fprintf(stderr, "usage: tovrel merge-patch TARGET PATCH [--indent N] [-o OUT]\n");
  return 2;
}

// A failed close can be the first sign that buffered bytes never arrived.
bool write_text(const char *path, const char *text) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  size_t length = std::strlen(text);
  bool ok = std::fwrite(text, 1, length, f) == length;
  return std::fclose(f) == 0 && ok;
}

int emit(const tovrel_cli_write_args &args, tovrel_val_t result) {
  char *text = tovrel_stringify_val_format(result, args.indent);
  if (!text) {
    std::fprintf(stderr, "tovrel merge-patch: cannot write the result (out of memory or nested too deeply)\n");
    return 1;
  }
  int status = 0;
  if (args.out) {
    if (!write_text(args.out, text)) {
      std::fprintf(stderr, "%s: cannot write file\n", args.out);
      status = 1;
    }
  } else if (std::printf("%s\n", text) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tovrel merge-patch: cannot write to standard output\n");
    status = 1;
  }
  std::free(text);
  return status;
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
    status = emit(args, result);
  } else {
    std::fprintf(stderr, "tovrel merge-patch: out of memory\n");
  }
  tovrel_doc_free(target);
  return status;
}
