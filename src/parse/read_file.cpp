// Reading a whole file and parsing it; the document owns the bytes.

#include <cstdio>
#include "parse/parse.h"

extern "C" TOVREL_API tovrel_doc_t *tovrel_read_file_ex(const char *path, tovrel_allocator_t *alloc) {
  if (!path) return nullptr;
  FILE *f = fopen(path, "rb");
  if (!f) return nullptr;
  long end = -1;
  if (fseek(f, 0, SEEK_END) == 0) end = ftell(f);
  // A failed size query (-1) turns into a huge unsigned size and is refused too.
  const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(end));
  if (size > 0xFFFFFFFFu || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return nullptr;
  }
  char *buffer = static_cast<char *>(tovrel_alloc_bytes(alloc, (size_t)size + 1));
  if (!buffer) {
    fclose(f);
    return nullptr;
  }
  size_t got = fread(buffer, 1, (size_t)size, f);
  fclose(f);
  if (got != size) {
    tovrel_free_bytes(alloc, buffer);
    return nullptr;
  }
  buffer[size] = '\0';
  return tovrel_parse_owned_text(buffer, (size_t)size, alloc);
}

extern "C" TOVREL_API tovrel_doc_t *tovrel_read_file(const char *path) { return tovrel_read_file_ex(path, nullptr); }
