// File reading and error reporting shared by the subcommands.
#include <cstdio>

#include "cli.h"

bool tovrel_cli_read_file(const char *path, std::string &out) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

void tovrel_cli_report_parse_error(const char *path, const tovrel_doc_t *doc) {
  // Lines and columns count from 1; a column counts bytes.
  size_t line = 1, column = 1;
  for (size_t i = 0; i < doc->error_offset && i < doc->json_len; i++) {
    if (doc->original_json[i] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  std::fprintf(stderr, "%s: %s at byte %zu (line %zu, column %zu)\n", path, tovrel_error_string(doc->error),
               doc->error_offset, line, column);
}
