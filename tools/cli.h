// Shared pieces of the `tovrel` command's subcommands.
#ifndef TOVREL_CLI_H
#define TOVREL_CLI_H

#include <string>

#include "tovrel.h"

// A subcommand gets the arguments after its name; returns the exit status.
using tovrel_cli_command = int (*)(int argc, char **argv);

// Reads a whole file into `out`; false when it cannot be read.
bool tovrel_cli_read_file(const char *path, std::string &out);

// Prints "FILE: MESSAGE at byte N (line L, column C)" for a failed parse to stderr.
void tovrel_cli_report_parse_error(const char *path, const tovrel_doc_t *doc);

// The valid document read from `path`, or null after saying on stderr why not.
tovrel_doc_t *tovrel_cli_read_json(const char *path);

// Reads an indentation width: a whole number from 0 to INT_MAX.
bool tovrel_cli_parse_indent(const char *text, int *indent);

int tovrel_cli_format(int argc, char **argv);
int tovrel_cli_get(int argc, char **argv);
int tovrel_cli_index(int argc, char **argv);
int tovrel_cli_merge_patch(int argc, char **argv);
int tovrel_cli_validate(int argc, char **argv);

#endif
