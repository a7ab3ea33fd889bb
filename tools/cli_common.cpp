// File reading and error reporting shared by the subcommands.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "cli.h"

// Used only to name the input in messages; the path itself is passed on unchanged.
const char *tovrel_cli_display_name(const char *path) { return std::strcmp(path, "-") == 0 ? "<stdin>" : path; }

// An empty argument gives false without reading arg[1], because the first test already fails. A
// lone "-" is a file name, not an option.
bool tovrel_cli_is_option(const char *arg) { return arg[0] == '-' && arg[1] != '\0'; }

// Standard input read whole: it cannot be measured or read twice as a file can.
static bool tovrel_cli_read_stdin(std::string &out) {
  // 64 KiB is read at a time until fread returns 0.
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) out.append(chunk, n);
  // fread returns 0 both at end of input and on error; ferror separates the two, so a partial read
  // is not parsed.
  return !std::ferror(stdin);
}

tovrel_doc_t *tovrel_cli_load(const char *path) {
  tovrel_doc_t *doc = nullptr;
  if (std::strcmp(path, "-") == 0) {
    std::string text;
    // The text is copied into the document because `text` is destroyed when this branch ends. A
    // read error on stdin leaves doc null and takes the message below.
    if (tovrel_cli_read_stdin(text)) doc = tovrel_parse_copy(text.data(), text.size());
  } else {
    doc = tovrel_read_file(path);
  }
  if (!doc) std::fprintf(stderr, "%s: cannot read file\n", tovrel_cli_display_name(path));
  return doc;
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
  std::fprintf(stderr, "%s: %s at byte %zu (line %zu, column %zu)\n", tovrel_cli_display_name(path),
               tovrel_error_string(doc->error),
               doc->error_offset, line, column);
}

// The caller owns the returned document, and it is always valid. An invalid one is reported and
// freed here.
tovrel_doc_t *tovrel_cli_read_json(const char *path) {
  tovrel_doc_t *doc = tovrel_cli_load(path);
  if (!doc) return nullptr;
  if (!doc->is_valid) {
    tovrel_cli_report_parse_error(path, doc);
    tovrel_doc_free(doc);
    return nullptr;
  }
  return doc;
}

// Reads an indentation width: a whole number from 0 to INT_MAX.
static bool tovrel_cli_parse_indent(const char *text, int *indent) {
  char *end = nullptr;
  // errno is cleared first because strtol only sets it on failure, such as an out-of-range value.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // Rejects an empty string, trailing characters as in "3x", negatives, and values past INT_MAX.
  if (errno || end == text || *end || value < 0 || value > INT_MAX) return false;
  *indent = static_cast<int>(value);
  return true;
}

// Options may come before, between or after the files. A repeated option keeps its last value. A
// missing option argument, an unknown option, or a file count other than `file_count` gives false.
bool tovrel_cli_parse_write_args(int argc, char **argv, int file_count, tovrel_cli_write_args *args) {
  int files = 0;
  for (int i = 0; i < argc; i++) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--indent") == 0) {
      // `i` is advanced past the option's argument here, so the loop does not read it again as a
      // file.
      if (++i == argc || !tovrel_cli_parse_indent(argv[i], &args->indent)) return false;
    } else if (std::strcmp(arg, "-o") == 0) {
      if (++i == argc) return false;
      args->out = argv[i];
    } else if (tovrel_cli_is_option(arg)) {
      return false;
    } else if (files < file_count) {
      args->files[files++] = arg;
    } else {
      return false;
    }
  }
  return files == file_count;
}

// A failed close can be the first sign that buffered bytes never arrived.
static bool tovrel_cli_write_text(const char *path, const char *text) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  size_t length = std::strlen(text);
  bool ok = std::fwrite(text, 1, length, f) == length;
  // The fwrite result is saved first so fclose always runs. A close failure counts as a write
  // failure.
  return std::fclose(f) == 0 && ok;
}

int tovrel_cli_emit(const char *command, char *text, const char *out) {
  if (!text) {
    // A null `text` means the writer produced nothing, so nothing is written and no block needs
    // releasing.
    std::fprintf(stderr, "tovrel %s: cannot write the value (out of memory or nested too deeply)\n", command);
    return 1;
  }
  int status = 0;
  if (out) {
    if (!tovrel_cli_write_text(out, text)) {
      std::fprintf(stderr, "%s: cannot write file\n", out);
      status = 1;
    }
  } else if (std::printf("%s\n", text) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tovrel %s: cannot write to standard output\n", command);
    status = 1;
  }
  // Every path that received a block releases it here with std::free, whether the write worked or
  // not.
  std::free(text);
  return status;
}
