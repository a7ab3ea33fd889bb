// The `tovrel` command: one subcommand per file, dispatched by name.
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace {

// One row per subcommand: the name matched against argv[1], the handler that runs it, and its help
// line.
struct Subcommand {
  const char *name;
  tovrel_cli_command run;
  const char *usage;  // the line after "tovrel " in the usage text
};

// The order here is the order of the help lines, and the lookup in main takes the first exact
// match.
const Subcommand kSubcommands[] = {
    {"validate", tovrel_cli_validate, "validate FILE...        report whether each file is valid JSON"},
    {"format", tovrel_cli_format, "format [--indent N] FILE [-o OUT]  write the JSON again, compact or indented"},
    {"get", tovrel_cli_get, "get FILE POINTER        compact text of the value a JSON Pointer designates"},
    {"merge-patch", tovrel_cli_merge_patch, "merge-patch TARGET PATCH [--indent N] [-o OUT]  apply a JSON merge patch"},
};

// Help goes to stdout when it was asked for and to stderr after a usage error, so only requested
// help lands in standard output.
void print_usage(FILE *to) {
  std::fprintf(to, "usage: tovrel COMMAND ARGS...\n");
  for (const Subcommand &s : kSubcommands) std::fprintf(to, "  tovrel %s\n", s.usage);
  std::fprintf(to,
               "  tovrel --help | -h       this text\n"
               "  tovrel --version         the library's version\n"
               "A FILE of \"-\" reads standard input.\n");
}

}  // namespace

// Handlers get only the arguments after the subcommand name, e.g. `tovrel get a.json /x` calls
// tovrel_cli_get with argc 2 and argv {"a.json", "/x"}, and their return value becomes the exit
// status.
int main(int argc, char **argv) {
  if (argc < 2) {
    print_usage(stderr);
    return 2;
  }
  const char *command = argv[1];
  // The help and version flags are only recognized as the first argument; after a subcommand name
  // they pass to the handler.
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    print_usage(stdout);
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::printf("tovrel %s\n", TOVREL_VERSION);
    return 0;
  }
  for (const Subcommand &s : kSubcommands) {
    if (std::strcmp(command, s.name) == 0) return s.run(argc - 2, argv + 2);
  }
  // An unknown command gets the usage text on stderr and exit 2, the same code as a missing
  // command.
  print_usage(stderr);
  return 2;
}
