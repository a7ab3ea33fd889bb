// `tovrel get FILE POINTER`: writes the compact text of the value that the
// JSON Pointer designates in FILE, with a line feed after it.
#include <cstdio>
#include <cstdlib>

#include "cli.h"

int tovrel_cli_get(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovrel get FILE POINTER\n");
    return 2;
  }
  const char *path = argv[0];
  const char *pointer = argv[1];
  tovrel_doc_t *doc = tovrel_cli_read_json(path);
  if (!doc) return 1;
  int status = 1;
  tovrel_val_t value = tovrel_pointer_get(doc->root, pointer);
  char *text = value.doc ? tovrel_stringify_val(value) : nullptr;
  if (!value.doc) {
    std::fprintf(stderr, "%s: no value at '%s'\n", path, pointer);
  } else if (!text) {
    std::fprintf(stderr, "tovrel get: out of memory\n");
  } else if (std::printf("%s\n", text) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tovrel get: cannot write to standard output\n");
  } else {
    status = 0;
  }
  std::free(text);
  tovrel_doc_free(doc);
  return status;
}
