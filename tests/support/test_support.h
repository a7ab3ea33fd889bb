// Shared helpers of the core tests: counting and failing allocator hooks,
// exact-size buffers and guard-page buffers.
#ifndef TOVREL_TEST_SUPPORT_H
#define TOVREL_TEST_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tovrel.h"

// Hooks that count calls and bytes, remember live blocks and can refuse the
// k-th allocation (malloc or realloc, counted together from 1), or every
// malloc of a size `refuse_size` picks.
struct CountingAllocator {
  size_t mallocs = 0, reallocs = 0, frees = 0;
  size_t live_bytes = 0, peak_bytes = 0;
  size_t fail_at = 0;  // 0: never fail
  size_t attempts = 0;
  std::function<bool(size_t)> refuse_size;
  size_t refused_by_size = 0;
  std::vector<std::pair<void *, size_t>> live;
  std::vector<size_t> first_sizes;  // sizes of the first allocations, in order
  tovrel_allocator_t hooks{};

  CountingAllocator() {
    hooks.malloc_fn = &CountingAllocator::do_malloc;
    hooks.realloc_fn = &CountingAllocator::do_realloc;
    hooks.free_fn = &CountingAllocator::do_free;
    hooks.user_data = this;
  }
  CountingAllocator(const CountingAllocator &) = delete;

  size_t live_blocks() const { return live.size(); }

  void forget(void *p) {
    for (size_t i = 0; i < live.size(); i++) {
      if (live[i].first == p) {
        live_bytes -= live[i].second;
        live.erase(live.begin() + (long)i);
        return;
      }
    }
    std::abort();  // releasing a block these hooks never gave out
  }
  void remember(void *p, size_t n) {
    live.emplace_back(p, n);
    live_bytes += n;
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  }
  bool refuse() { return fail_at != 0 && ++attempts == fail_at; }

  static void *do_malloc(size_t n, void *ud) {
    auto *self = static_cast<CountingAllocator *>(ud);
    if (self->refuse()) return nullptr;
    if (self->refuse_size && self->refuse_size(n)) {
      self->refused_by_size++;
      return nullptr;
    }
    self->mallocs++;
    if (self->first_sizes.size() < 16) self->first_sizes.push_back(n);
    void *p = std::malloc(n ? n : 1);
    self->remember(p, n);
    return p;
  }
  static void *do_realloc(void *old, size_t n, void *ud) {
    auto *self = static_cast<CountingAllocator *>(ud);
    if (self->refuse()) return nullptr;
    self->reallocs++;
    if (old) self->forget(old);
    void *p = std::realloc(old, n ? n : 1);
    self->remember(p, n);
    return p;
  }
  static void do_free(void *p, void *ud) {
    auto *self = static_cast<CountingAllocator *>(ud);
    if (!p) return;
    self->frees++;
    self->forget(p);
    std::free(p);
  }
};

// A copy of `text` in a heap block of exactly its size, so that reading one
// byte past it is caught by AddressSanitizer.
struct ExactBuffer {
  std::vector<char> storage;
  explicit ExactBuffer(const std::string &text) : storage(text.begin(), text.end()) {}
  const char *data() const { return storage.empty() ? nullptr : storage.data(); }
  size_t size() const { return storage.size(); }
};

// Which side of `text` a GuardedBuffer protects.
enum class GuardSide { after, before };

// `text` placed so that its last byte is the last byte before a protected
// page (or, with GuardSide::before, its first byte the first one after
// one): any read past the end (or before the start) faults.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(const std::string &text, GuardSide side = GuardSide::after) {
    page_ = (size_t)sysconf(_SC_PAGESIZE);
    pages_ = (text.size() + page_ - 1) / page_ + 1;
    base_ = static_cast<char *>(mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (side == GuardSide::after) {
      mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
      data_ = base_ + (pages_ - 1) * page_ - text.size();
    } else {
      mprotect(base_, page_, PROT_NONE);
      data_ = base_ + page_;
    }
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  }
  ~GuardedBuffer() { munmap(base_, pages_ * page_); }
  GuardedBuffer(const GuardedBuffer &) = delete;
  const char *data() const { return data_; }

 private:
  size_t page_ = 0, pages_ = 0;
  char *base_ = nullptr;
  char *data_ = nullptr;
};

#endif
