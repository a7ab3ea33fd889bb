// `tovrel index FILE...`: structural index size and indexing throughput.
#include <chrono>
#include <cstdio>

#include "cli.h"

// Each FILE is read whole, indexed by stage 1 into its own tape and reported on one stdout line;
// the exit status is 2 with no files, 1 if any file is unreadable or not indexable, else 0.
int tovrel_cli_index(int argc, char **argv) {
  if (argc < 1) {
    std::fprintf(stderr, "usage: tovrel index FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 0; i < argc; i++) {
    std::string text;
    if (!tovrel_cli_read_file(argv[i], text)) {
      std::fprintf(stderr, "%s: cannot read file\n", argv[i]);
      status = 1;
      continue;
    }
    tovrel_tape_t tape;
    // Sizes the tape at text.size()/8 + 256 entries, e.g. 381 for a 1,000-byte file; a failed init
    // ends the whole run with 1 and skips the remaining files.
    if (!tovrel_tape_init(&tape, text.size() / 8 + 256, nullptr)) return 1;
    auto start = std::chrono::steady_clock::now();
    bool ok = tovrel_stage1_build_tape(text.data(), text.size(), &tape);
    // Only the stage-1 call is timed, so reading the file and setting up the tape are not counted.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Throughput is bytes per second over 1e9, e.g. 2,000,000 bytes in 0.001 s gives 2.00 GB/s; an
    // elapsed time of zero prints 0.00 instead of dividing by zero.
    std::printf("%s: %s, %zu bytes, %zu tape entries, %.2f GB/s\n", argv[i], ok ? "indexed" : "not indexable",
                text.size(), tape.count, seconds > 0 ? text.size() / seconds / 1e9 : 0.0);
    tovrel_tape_free(&tape);
    if (!ok) status = 1;
  }
  return status;
}
