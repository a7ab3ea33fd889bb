// Tree writer and file output: a value and its subtree as compact or
// indented JSON text, in a block the caller owns or in a file.
#ifndef TOVREL_WRITE_WRITER_H
#define TOVREL_WRITE_WRITER_H

#include <array>
#include <cstdint>
#include <cstdio>

#include "write/number_writer.h"
#include "write/strbuf.h"

// Deepest nesting level the writer writes. The parser accepts 1,000 nested
// containers, whose innermost values sit at level 1,000, so every parsed
// document is written exactly. Only a built tree can reach further, and its
// text is refused rather than cut short.
static constexpr int tovrel_write_max_level = 1000;

// Indentation is copied from this block in chunks of at most 64 spaces.
static constexpr std::array<char, 64> tovrel_make_spaces() {
  std::array<char, 64> block{};
  for (char &c : block) c = ' ';
  return block;
}
static constexpr std::array<char, 64> tovrel_spaces = tovrel_make_spaces();

// Appends a line feed and indent * level spaces; nothing when indent <= 0.
static inline void tovrel_strbuf_indent(tovrel_strbuf_t *sb, int indent, int level) {
  if (indent <= 0) return;
  size_t n = static_cast<size_t>(indent) * static_cast<size_t>(level);
  if (n < SIZE_MAX - 1 && tovrel_strbuf_has_room(sb, n + 1)) {
    char *out = sb->buf + sb->len;
    out[0] = '\n';
    memset(out + 1, ' ', n);
    sb->len += n + 1;
    return;
  }
  tovrel_strbuf_append_c(sb, '\n');
  while (n > 0) {
    size_t chunk = n < tovrel_spaces.size() ? n : tovrel_spaces.size();
    tovrel_strbuf_append(sb, tovrel_spaces.data(), chunk);
    n -= chunk;
  }
}

template <bool Indented>
static bool tovrel_write_array(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                               int indent, int level);
template <bool Indented>
static bool tovrel_write_object(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                                int indent, int level);

// Appends one value at nesting `level`. Scalars are written here, inline in
// their container's loop; containers recurse. False when some value under it
// lies deeper than the writer goes, which abandons the walk. A refused
// growth does not stop the walk: the buffer turns every later append into a
// no-op and the failure is seen once, at the end.
template <bool Indented>
static inline __attribute__((always_inline)) bool tovrel_write_value(tovrel_strbuf_t *sb,
                                                                     const tovrel_node_t *nodes,
                                                                     const tovrel_node_t *node, int indent,
                                                                     int level) {
  switch (tovrel_node_type(node)) {
    case TOVREL_NULL:
      tovrel_strbuf_append(sb, "null", 4);
      return true;
    case TOVREL_BOOL:
      if (node->val.b) {
        tovrel_strbuf_append(sb, "true", 4);
      } else {
        tovrel_strbuf_append(sb, "false", 5);
      }
      return true;
    case TOVREL_NUMBER:
      tovrel_append_number(sb, node->val.f64);
      return true;
    case TOVREL_STRING:
      tovrel_stringify_string(sb, node->val.str, tovrel_node_length(node));
      return true;
    case TOVREL_ARRAY:
      return tovrel_write_array<Indented>(sb, nodes, node, indent, level);
    case TOVREL_OBJECT:
      return tovrel_write_object<Indented>(sb, nodes, node, indent, level);
    default:
      return true;
  }
}

// Elements are chained from first_child through next_sibling; the chain has
// no terminator, so the length decides where it ends.
template <bool Indented>
static bool tovrel_write_array(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                               int indent, int level) {
  uint32_t count = tovrel_node_length(node);
  if (count == 0) {
    tovrel_strbuf_append(sb, "[]", 2);
    return true;
  }
  if (level >= tovrel_write_max_level) return false;
  tovrel_strbuf_append_c(sb, '[');
  const tovrel_node_t *child = &nodes[node->val.first_child];
  for (uint32_t i = 1;; i++) {
    if (Indented) tovrel_strbuf_indent(sb, indent, level + 1);
    if (!tovrel_write_value<Indented>(sb, nodes, child, indent, level + 1)) return false;
    if (i == count) break;
    tovrel_strbuf_append_c(sb, ',');
    child = &nodes[child->next_sibling];
  }
  if (Indented) tovrel_strbuf_indent(sb, indent, level);
  tovrel_strbuf_append_c(sb, ']');
  return true;
}

// Keys and values alternate in one chain: a key's next_sibling is its value,
// the value's next_sibling the next key. Keys are written as strings without
// looking at their node type.
template <bool Indented>
static bool tovrel_write_object(tovrel_strbuf_t *sb, const tovrel_node_t *nodes, const tovrel_node_t *node,
                                int indent, int level) {
  uint32_t count = tovrel_node_length(node);
  if (count == 0) {
    tovrel_strbuf_append(sb, "{}", 2);
    return true;
  }
  if (level >= tovrel_write_max_level) return false;
  tovrel_strbuf_append_c(sb, '{');
  const tovrel_node_t *key = &nodes[node->val.first_child];
  for (uint32_t i = 1;; i++) {
    if (Indented) tovrel_strbuf_indent(sb, indent, level + 1);
    tovrel_stringify_string(sb, key->val.str, tovrel_node_length(key));
    if (Indented) {
      tovrel_strbuf_append(sb, ": ", 2);
    } else {
      tovrel_strbuf_append_c(sb, ':');
    }
    const tovrel_node_t *value = &nodes[key->next_sibling];
    if (!tovrel_write_value<Indented>(sb, nodes, value, indent, level + 1)) return false;
    if (i == count) break;
    tovrel_strbuf_append_c(sb, ',');
    key = &nodes[value->next_sibling];
  }
  if (Indented) tovrel_strbuf_indent(sb, indent, level);
  tovrel_strbuf_append_c(sb, '}');
  return true;
}

// Appends the text of `val` and everything under it, indented by `indent`
// spaces per level when indent > 0, compact otherwise. False when a value
// lies deeper than the writer goes.
static inline bool tovrel_stringify_node(tovrel_strbuf_t *sb, tovrel_val_t val, int indent, int level) {
  const tovrel_node_t *nodes = val.doc->nodes;
  const tovrel_node_t *node = &nodes[val.node_idx];
  if (indent > 0) return tovrel_write_value<true>(sb, nodes, node, indent, level);
  return tovrel_write_value<false>(sb, nodes, node, indent, level);
}

// First capacity of the output: the source text's length (or 16 bytes per
// node for a built document), half as much again when indenting, at least
// 2048 bytes. Most documents then never reallocate.
static inline size_t tovrel_initial_text_capacity(const tovrel_doc_t *doc, int indent_spaces) {
  size_t cap = doc->json_len ? doc->json_len : doc->node_count * sizeof(tovrel_node_t);
  if (indent_spaces > 0) cap += cap / 2;
  return cap < tovrel_strbuf_first_cap ? tovrel_strbuf_first_cap : cap;
}

// The NUL-terminated text of `val` in a block from its document's hooks,
// with its length (terminator excluded) in *length. Null for the null
// handle, an index outside the document, a value deeper than the writer
// goes, or a refused allocation (the partial block is then released).
static inline char *tovrel_stringify_text(tovrel_val_t val, int indent_spaces, size_t *length) {
  tovrel_doc_t *doc = val.doc;
  if (!doc || val.node_idx >= doc->node_count) return nullptr;
  tovrel_strbuf_t sb;
  sb.len = 0;
  sb.cap = tovrel_initial_text_capacity(doc, indent_spaces);
  sb.alloc = &doc->alloc;
  sb.oom = false;
  sb.buf = static_cast<char *>(tovrel_alloc_bytes(&doc->alloc, sb.cap));
  if (!sb.buf) return nullptr;
  bool written = tovrel_stringify_node(&sb, val, indent_spaces, 0);
  if (written) tovrel_strbuf_append_c(&sb, '\0');
  if (!written || sb.oom) {
    tovrel_free_bytes(&doc->alloc, sb.buf);
    return nullptr;
  }
  *length = sb.len - 1;
  return sb.buf;
}

// Writes the document's text to `path` ("wb": created or truncated; no
// terminator, no trailing line feed). True only when every byte was written
// and the file closed cleanly; no file is touched when there is no text.
static inline bool tovrel_write_text_file(const char *path, tovrel_doc_t *doc, int indent_spaces) {
  if (!path || !doc || !doc->is_valid) return false;
  size_t length = 0;
  char *text = tovrel_stringify_text(doc->root, indent_spaces, &length);
  if (!text) return false;
  bool ok = false;
  FILE *file = fopen(path, "wb");
  if (file) {
    ok = fwrite(text, 1, length, file) == length;
    // Buffered bytes reach the file only at the close, so its failure
    // (a full disk, say) is a failed write too.
    if (fclose(file) != 0) ok = false;
  }
  tovrel_free_bytes(&doc->alloc, text);
  return ok;
}

#endif
