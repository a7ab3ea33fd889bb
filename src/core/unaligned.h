// Loads of 4 and 8 bytes from any address, in the machine's (little-endian)
// order; memcpy compiles to one plain load.
#ifndef TOVREL_CORE_UNALIGNED_H
#define TOVREL_CORE_UNALIGNED_H

#include <cstdint>
#include <cstring>

static inline uint64_t tovrel_load_u64(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

static inline uint32_t tovrel_load_u32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#endif
