// A plain parse loop for profilers (perf, callgrind): parses one file a
// given number of times and prints the throughput, with nothing else in the
// process to blur the profile.
//
// Usage: tovrel_parse_profile FILE [ITERATIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "tovrel.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ITERATIONS]\n", argv[0]);
    return 2;
  }
  const std::string text = tovrel_bench::read_whole_file(argv[1]);
  const long iterations = argc > 2 ? std::atol(argv[2]) : 100;
  size_t nodes = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; i++) {
    tovrel_doc_t *doc = tovrel_parse(text.data(), text.size());
    if (!doc || !doc->is_valid) {
      std::fprintf(stderr, "%s: not parsed\n", argv[1]);
      return 1;
    }
    nodes = doc->node_count;
    tovrel_doc_free(doc);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%ld parses of %zu bytes (%zu nodes): %.0f MB/s\n", iterations, text.size(), nodes,
              static_cast<double>(text.size()) * static_cast<double>(iterations) / elapsed.count() / 1e6);
  return 0;
}
