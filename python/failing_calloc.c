/* Test helper, preloaded into a Python process that imports the module: it
   interposes calloc so that a test can make the core's next document-record
   allocations fail on demand. Only blocks of exactly one document record are
   refused, so the interpreter's own allocations in between are unaffected. */
#include <stddef.h>

#include "tovrel.h"

/* glibc's own calloc; reaching it through dlsym would itself allocate. */
extern void *__libc_calloc(size_t nmemb, size_t size);

/* Interposed calloc; calls glibc's calloc except while refusals are armed. */
void *calloc(size_t nmemb, size_t size);

static int refusals_left;

/* Makes the next `count` callocs of one document record return null. Called
   from the tests through ctypes. */
__attribute__((visibility("default"))) void tovrel_test_refuse_doc_callocs(int count) {
  refusals_left = count;
}

void *calloc(size_t nmemb, size_t size) {
  if (refusals_left > 0 && nmemb * size == sizeof(tovrel_doc_t)) {
    refusals_left--;
    return NULL;
  }
  return __libc_calloc(nmemb, size);
}
