// `tovrel format [--indent N] FILE [-o OUT]`: writes FILE's JSON again,
// compact or indented by N spaces per level, to standard output with a line
// feed after it, or to OUT exactly as the text is.
#include <cstdio>

#include "cli.h"

namespace {

int format_usage() {
  std::fprintf(stderr, "usage: tovrel format [--indent N] FILE [-o OUT]\n");
  return 2;
}

}  // namespace

int tovrel_cli_format(int argc, char **argv) {
  tovrel_cli_write_args args;
  if (!tovrel_cli_parse_write_args(argc, argv, 1, &args)) return format_usage();
  tovrel_doc_t *doc = tovrel_cli_read_json(args.files[0]);
  if (!doc) return 1;
  int status = tovrel_cli_emit("format", tovrel_stringify_format(doc, args.indent), args.out);
  tovrel_doc_free(doc);
  return status;
}
