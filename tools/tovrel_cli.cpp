// The `tovrel` command: one subcommand per file, dispatched by name.
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace {

struct Subcommand {
  const char *name;
  tovrel_cli_command run;
  const char *usage;
};

const Subcommand kSubcommands[] = {
    {"validate", tovrel_cli_validate, "validate FILE...        report whether each file is valid JSON"},
    {"index", tovrel_cli_index, "index FILE...           structural index size and speed"},
    {"format", tovrel_cli_format, "format [--indent N] FILE [-o OUT]  write the JSON again, compact or indented"},
    {"get", tovrel_cli_get, "get FILE POINTER        compact text of the value a JSON Pointer designates"},
    {"merge-patch", tovrel_cli_merge_patch, "merge-patch TARGET PATCH [--indent N] [-o OUT]  apply a JSON merge patch"},
};

int usage() {
  std::fprintf(stderr, "usage: tovrel COMMAND ARGS...\n");
  for (const Subcommand &s : kSubcommands) std::fprintf(stderr, "  tovrel %s\n", s.usage);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  for (const Subcommand &s : kSubcommands) {
    if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 2, argv + 2);
  }
  return usage();
}
