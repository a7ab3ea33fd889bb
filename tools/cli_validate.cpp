// `tovrel validate FILE...`: exit status 0 only when every file is valid
// JSON; "-" reads standard input.
#include <cstdio>

#include "cli.h"

// Arguments are checked before any file is read: no files, or any argument that
// tovrel_cli_is_option accepts, gives the usage line and exit 2.
int tovrel_cli_validate(int argc, char **argv) {
  bool options_ok = argc >= 1;
  for (int i = 0; i < argc; i++) options_ok = options_ok && !tovrel_cli_is_option(argv[i]);
  if (!options_ok) {
    std::fprintf(stderr, "usage: tovrel validate FILE...\n");
    return 2;
  }
  int status = 0;
  // Every file is tried even after an earlier failure; a null load sets status 1 without printing
  // anything here.
  for (int i = 0; i < argc; i++) {
    tovrel_doc_t *doc = tovrel_cli_load(argv[i]);
    if (!doc) {
      status = 1;
      continue;
    }
    // A loaded document can still be invalid, so only is_valid separates success from a parse
    // error.
    if (doc->is_valid) {
      std::printf("%s: valid (%zu bytes, %zu values)\n", tovrel_cli_display_name(argv[i]), doc->json_len,
                  doc->node_count);
    } else {
      tovrel_cli_report_parse_error(argv[i], doc);
      status = 1;
    }
    tovrel_doc_free(doc);
  }
  return status;
}
