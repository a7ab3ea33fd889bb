// `tovrel_index FILE...`: structural index size and stage-1 throughput of
// single runs, for a quick look; bench/stage1_bench.cpp is the measurement.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tovrel.h"

namespace {

// Reads the file in binary mode into out; returns false only when it cannot be opened, and then
// leaves out untouched.
bool read_whole_file(const char *path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  out = all.str();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tovrel_index FILE...\n");
    return 2;
  }
  // The exit status becomes 1 if any file cannot be read or indexed, else it stays 0; a failing
  // file does not stop the others.
  int status = 0;
  for (int i = 1; i < argc; i++) {
    std::string text;
    if (!read_whole_file(argv[i], text)) {
      std::fprintf(stderr, "%s: cannot read file\n", argv[i]);
      status = 1;
      continue;
    }
    tovrel_tape_t tape;
    // Tape capacity is one entry per 8 bytes plus 256, e.g. 1,256 for an 8,000-byte file; an
    // allocation failure ends the run at once.
    if (!tovrel_tape_init(&tape, text.size() / 8 + 256, nullptr)) return 1;
    auto start = std::chrono::steady_clock::now();
    bool ok = tovrel_stage1_build_tape(text.data(), text.size(), &tape);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A zero duration prints 0.00 GB/s instead of dividing by zero.
    std::printf("%s: %s, %zu bytes, %zu tape entries, %.2f GB/s\n", argv[i], ok ? "indexed" : "not indexable",
                text.size(), tape.count, seconds > 0 ? text.size() / seconds / 1e9 : 0.0);
    tovrel_tape_free(&tape);
    if (!ok) status = 1;
  }
  return status;
}
