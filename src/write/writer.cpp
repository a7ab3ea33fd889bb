#include "write/writer.h"

extern "C" TOVREL_API char *tovrel_stringify_val_format(tovrel_val_t val, int indent_spaces) {
  size_t length;
  return tovrel_stringify_text(val, indent_spaces, &length);
}

extern "C" TOVREL_API char *tovrel_stringify_val(tovrel_val_t val) { return tovrel_stringify_val_format(val, 0); }

extern "C" TOVREL_API char *tovrel_stringify_format(tovrel_doc_t *doc, int indent_spaces) {
  if (!doc || !doc->is_valid) return nullptr;
  return tovrel_stringify_val_format(doc->root, indent_spaces);
}

extern "C" TOVREL_API char *tovrel_stringify(tovrel_doc_t *doc) { return tovrel_stringify_format(doc, 0); }

extern "C" TOVREL_API bool tovrel_write_file_format(const char *path, tovrel_doc_t *doc, int indent_spaces) {
  return tovrel_write_text_file(path, doc, indent_spaces);
}

extern "C" TOVREL_API bool tovrel_write_file(const char *path, tovrel_doc_t *doc) {
  return tovrel_write_file_format(path, doc, 0);
}
