/* Test helper, preloaded into a Python process that imports the module: it
   interposes malloc and calloc so that a test can make the core's next
   document-record allocations fail on demand. Only blocks that the module
   asks for and that hold a document record and room for nodes are refused,
   so the interpreter's and the C library's own allocations in between (a
   FILE of fopen, say) are unaffected. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

#include "tovrel.h"

/* glibc's own allocators; reaching them through dlsym would itself allocate. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t nmemb, size_t size);

/* Interposed; they call glibc's except while refusals are armed. */
void *malloc(size_t size);
void *calloc(size_t nmemb, size_t size);

static int refusals_left;

/* Makes the next `count` documents' allocations return null. Called from
   the tests through ctypes. */
__attribute__((visibility("default"))) void tovrel_test_refuse_doc_allocs(int count) {
  refusals_left = count;
}

/* True for the size of a block that starts with a document record: a short
   text's record with its node array or with one node's room, or a longer
   text's record alone. */
static int is_record_block(size_t size) {
  return size >= sizeof(tovrel_doc_t) && (size - sizeof(tovrel_doc_t)) % sizeof(tovrel_node_t) == 0;
}

/* True for a block of a record alone, whose refusal leaves no document. */
static int is_record_alone(size_t size) {
  return size == sizeof(tovrel_doc_t) || size == sizeof(tovrel_doc_t) + sizeof(tovrel_node_t);
}

/* True when `caller` lies in the extension module (tovrel.*.so). dladdr
   does not allocate. */
static int is_module_code(void *caller) {
  Dl_info info;
  if (!dladdr(caller, &info) || !info.dli_fname) return 0;
  const char *slash = strrchr(info.dli_fname, '/');
  return strncmp(slash ? slash + 1 : info.dli_fname, "tovrel.", 7) == 0;
}

/* True when a block of `size` bytes that `caller` asks for is to be refused.
   A refused record with its nodes is tried again as the record alone, and
   that refusal is the one spent: the document is then not made at all. */
static int refuse(size_t size, void *caller) {
  if (refusals_left <= 0 || !is_record_block(size) || !is_module_code(caller)) return 0;
  if (is_record_alone(size)) refusals_left--;
  return 1;
}

void *malloc(size_t size) { return refuse(size, __builtin_return_address(0)) ? NULL : __libc_malloc(size); }

void *calloc(size_t nmemb, size_t size) {
  return refuse(nmemb * size, __builtin_return_address(0)) ? NULL : __libc_calloc(nmemb, size);
}
