/* Test helper, preloaded into a Python process that imports the module: it
   interposes malloc and calloc so that a test can make the core's next
   document-record allocations fail on demand. Only blocks of exactly one
   document record are refused, so the interpreter's own allocations in
   between are unaffected. */
#include <stddef.h>

#include "tovrel.h"

/* glibc's own allocators; reaching them through dlsym would itself allocate. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t nmemb, size_t size);

/* Interposed; they call glibc's except while refusals are armed. */
void *malloc(size_t size);
void *calloc(size_t nmemb, size_t size);

static int refusals_left;

/* Makes the next `count` allocations of one document record return null.
   Called from the tests through ctypes. */
__attribute__((visibility("default"))) void tovrel_test_refuse_doc_allocs(int count) {
  refusals_left = count;
}

/* True, and one refusal spent, when a block of `size` bytes is to be refused. */
static int refuse(size_t size) {
  if (refusals_left > 0 && size == sizeof(tovrel_doc_t)) {
    refusals_left--;
    return 1;
  }
  return 0;
}

void *malloc(size_t size) { return refuse(size) ? NULL : __libc_malloc(size); }

void *calloc(size_t nmemb, size_t size) { return refuse(nmemb * size) ? NULL : __libc_calloc(nmemb, size); }
