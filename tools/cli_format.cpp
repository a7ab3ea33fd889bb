// `tovrel format [--indent N] FILE [-o OUT]`: writes FILE's JSON again,
// compact or indented by N spaces per level, to standard output with a line
// feed after it, or to OUT exactly as the text is.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace {

int format_usage() {
  std::fprintf(stderr, "usage: tovrel format [--indent N] FILE [-o OUT]\n");
  return 2;
}

// Writes the document's text where the arguments say; the exit status.
int emit(const tovrel_cli_write_args &args, tovrel_doc_t *doc) {
  if (args.out) {
    if (tovrel_write_file_format(args.out, doc, args.indent)) return 0;
    std::fprintf(stderr, "%s: cannot write file\n", args.out);
    return 1;
  }
  char *text = tovrel_stringify_format(doc, args.indent);
  if (!text) {
    std::fprintf(stderr, "tovrel format: out of memory\n");
    return 1;
  }
  int status = 0;
  if (std::printf("%s\n", text) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tovrel format: cannot write to standard output\n");
    status = 1;
  }
  std::free(text);
  return status;
}

}  // namespace

int tovrel_cli_format(int argc, char **argv) {
  tovrel_cli_write_args args;
  if (!tovrel_cli_parse_write_args(argc, argv, 1, &args)) return format_usage();
  tovrel_doc_t *doc = tovrel_cli_read_json(args.files[0]);
  if (!doc) return 1;
  int status = emit(args, doc);
  tovrel_doc_free(doc);
  return status;
}
