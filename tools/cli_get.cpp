// `tovrel get FILE POINTER`: writes the compact text of the value that the
// JSON Pointer designates in FILE ("-": standard input), with a line feed
// after it.
#include <cstdio>

#include "cli.h"

int tovrel_cli_get(int argc, char **argv) {
  if (argc != 2 || tovrel_cli_is_option(argv[0])) {
    std::fprintf(stderr, "usage: tovrel get FILE POINTER\n");
    return 2;
  }
  const char *path = argv[0];
  const char *pointer = argv[1];
  tovrel_doc_t *doc = tovrel_cli_read_json(path);
  if (!doc) return 1;
  int status = 1;
  tovrel_val_t value = tovrel_pointer_get(doc->root, pointer);
  if (value.doc) {
    status = tovrel_cli_emit("get", tovrel_stringify_val(value), nullptr);
  } else {
    std::fprintf(stderr, "%s: no value at '%s'\n", tovrel_cli_display_name(path), pointer);
  }
  tovrel_doc_free(doc);
  return status;
}
