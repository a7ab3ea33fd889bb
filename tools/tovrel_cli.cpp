// The `tovrel` command: index a JSON file and report how fast.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tovrel.h"

namespace {

bool read_whole_file(const char *path, std::string &out) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

int usage() {
  std::fprintf(stderr, "usage: tovrel index FILE...\n");
  return 2;
}

// Prints each file's structural index size and indexing throughput.
int cmd_index(int argc, char **argv) {
  int status = 0;
  for (int i = 0; i < argc; i++) {
    std::string text;
    if (!read_whole_file(argv[i], text)) {
      std::fprintf(stderr, "%s: cannot read file\n", argv[i]);
      status = 1;
      continue;
    }
    tovrel_tape_t tape;
    if (!tovrel_tape_init(&tape, text.size() / 8 + 256, nullptr)) return 1;
    auto start = std::chrono::steady_clock::now();
    bool ok = tovrel_stage1_build_tape(text.data(), text.size(), &tape);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %s, %zu bytes, %zu tape entries, %.2f GB/s\n", argv[i],
                ok ? "indexed" : "not indexable", text.size(), tape.count,
                seconds > 0 ? text.size() / seconds / 1e9 : 0.0);
    tovrel_tape_free(&tape);
    if (!ok) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  if (std::strcmp(argv[1], "index") == 0) return cmd_index(argc - 2, argv + 2);
  return usage();
}
