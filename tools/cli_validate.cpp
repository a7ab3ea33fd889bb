// `tovrel validate FILE...`: exit status 0 only when every file is valid JSON.
#include <cstdio>

#include "cli.h"

int tovrel_cli_validate(int argc, char **argv) {
  if (argc < 1) {
    std::fprintf(stderr, "usage: tovrel validate FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 0; i < argc; i++) {
    tovrel_doc_t *doc = tovrel_read_file(argv[i]);
    if (!doc) {
      std::fprintf(stderr, "%s: cannot read file\n", argv[i]);
      status = 1;
      continue;
    }
    if (doc->is_valid) {
      std::printf("%s: valid (%zu bytes, %zu values)\n", argv[i], doc->json_len, doc->node_count);
    } else {
      tovrel_cli_report_parse_error(argv[i], doc);
      status = 1;
    }
    tovrel_doc_free(doc);
  }
  return status;
}
