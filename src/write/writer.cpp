#include "write/writer.h"

// Each entry point calls the writer itself rather than the entry point it
// specialises: exported functions may be interposed, so calls between them
// are never inlined, and a chain of them costs a small text a noticeable
// share of its time.

extern "C" TOVREL_API char *tovrel_stringify_val_format(tovrel_val_t val, int indent_spaces) {
  size_t length;
  return tovrel_stringify_text(val, indent_spaces, &length);
}

extern "C" TOVREL_API char *tovrel_stringify_val(tovrel_val_t val) {
  size_t length;
  return tovrel_stringify_text(val, 0, &length);
}

extern "C" TOVREL_API char *tovrel_stringify_format(tovrel_doc_t *doc, int indent_spaces) {
  if (!doc || !doc->is_valid) return nullptr;
  size_t length;
  return tovrel_stringify_text(doc->root, indent_spaces, &length);
}

extern "C" TOVREL_API char *tovrel_stringify(tovrel_doc_t *doc) {
  if (!doc || !doc->is_valid) return nullptr;
  size_t length;
  return tovrel_stringify_text(doc->root, 0, &length);
}

extern "C" TOVREL_API bool tovrel_write_file_format(const char *path, tovrel_doc_t *doc, int indent_spaces) {
  return tovrel_write_text_file(path, doc, indent_spaces);
}

extern "C" TOVREL_API bool tovrel_write_file(const char *path, tovrel_doc_t *doc) {
  return tovrel_write_text_file(path, doc, 0);
}
