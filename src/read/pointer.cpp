/*
 * Resolves a JSON Pointer string against a value, one slash-separated token at a time. Each token
 * is unescaped into a buffer and applied through tovrel_pointer_step. The first failed step ends
 * the walk with a null handle. The empty path returns the root itself.
 */
#include "read/pointer.h"

extern "C" TOVREL_API tovrel_val_t tovrel_pointer_get(tovrel_val_t root, const char *path) {
  if (!root.doc || !path) return tovrel_make_null_handle();
  if (path[0] == '\0') return root;
  if (path[0] != '/') return tovrel_make_null_handle();
  const tovrel_allocator_t *alloc = &root.doc->alloc;
  tovrel_val_t current = root;
  const char *p = path;
  while (*p == '/') {
    const char *token = p + 1;
    const char *slash = strchr(token, '/');
    const size_t len = slash ? (size_t)(slash - token) : strlen(token);
    // Tokens up to 255 bytes are unescaped on the stack; longer ones on the heap.
    char unescaped[256];
    const bool needs_free = len > 255;
    char *buffer = needs_free ? static_cast<char *>(tovrel_alloc_bytes(alloc, len + 1)) : unescaped;
    if (!buffer) return tovrel_make_null_handle();
    tovrel_pointer_unescape(token, len, buffer);
    current = tovrel_pointer_step(current, buffer);
    if (needs_free) tovrel_free_bytes(alloc, buffer);
    if (!current.doc) return current;
    // p stops at the next slash or at the NUL, which ends the loop: "/a//b" gives a, then the
    // empty token, then b.
    p = token + len;
  }
  return current;
}
