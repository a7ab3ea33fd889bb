// The long correct-rounding run: the number step against strtod over many
// random decimal texts crowded around midpoints between adjacent doubles,
// on every core. Usage: tovrel_rounding_long [COUNT [SEED]]
// (default 10,000,000 texts). Prints the mismatching texts, how many texts
// the fast layer declined, and "N passed, N failed".
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "../stage2/numbers_rounding.h"

int main(int argc, char **argv) {
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<uint64_t> failed{0}, declined{0};
  std::mutex print;
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; w++) {
    threads.emplace_back([&, w] {
      RoundingTextGenerator generator(seed * 1000003 + w);
      uint64_t my_declined = 0;
      for (uint64_t i = w; i < count; i += workers) {
        const std::string text = generator.next();
        const char *end = nullptr;
        double value = 0;
        my_declined += !tovrel_parse_fast_float(text.data(), text.data() + text.size(), &end, &value);
        if (!converts_like_strtod(text) && failed.fetch_add(1) < 50) {
          std::lock_guard<std::mutex> lock(print);
          std::printf("mismatch: %s\n", text.c_str());
        }
      }
      declined += my_declined;
    });
  }
  for (std::thread &t : threads) t.join();
  std::printf("fast layer declined %" PRIu64 " of %" PRIu64 " texts\n", declined.load(), count);
  std::printf("rounding: %" PRIu64 " passed, %" PRIu64 " failed\n", count - failed.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}
