// Shared pieces of the `tovrel` command's subcommands.
#ifndef TOVREL_CLI_H
#define TOVREL_CLI_H

#include "tovrel.h"

// A subcommand gets the arguments after its name; returns the exit status.
using tovrel_cli_command = int (*)(int argc, char **argv);

// The name messages use for `path`: "<stdin>" for "-".
const char *tovrel_cli_display_name(const char *path);

// True for an argument that looks like an option: it starts with '-' and is
// not "-" itself (which names standard input).
bool tovrel_cli_is_option(const char *arg);

// The document parsed from `path` ("-": standard input), valid or not; null
// after saying on stderr that the input cannot be read.
tovrel_doc_t *tovrel_cli_load(const char *path);

// Prints "FILE: MESSAGE at byte N (line L, column C)" for a failed parse to stderr.
void tovrel_cli_report_parse_error(const char *path, const tovrel_doc_t *doc);

// The valid document read from `path` ("-": standard input), or null after
// saying on stderr why not.
tovrel_doc_t *tovrel_cli_read_json(const char *path);

// The arguments of the commands that write JSON: input files, then
// `--indent N` and `-o OUT` anywhere among them.
struct tovrel_cli_write_args {
  const char *files[2] = {nullptr, nullptr};
  const char *out = nullptr;  // null: standard output
  int indent = 0;             // 0: compact
};

// Writes `text` (a block from the output functions, or null when they
// failed) to standard output with a line feed after it, or to `out` exactly
// as it is, then releases it. Returns the exit status; `command` names the
// command in messages.
int tovrel_cli_emit(const char *command, char *text, const char *out);

// Fills `args` with exactly `file_count` files (1 or 2) and the options;
// false when the arguments do not fit that shape.
bool tovrel_cli_parse_write_args(int argc, char **argv, int file_count, tovrel_cli_write_args *args);

int tovrel_cli_format(int argc, char **argv);
int tovrel_cli_get(int argc, char **argv);
int tovrel_cli_merge_patch(int argc, char **argv);
int tovrel_cli_validate(int argc, char **argv);

#endif
