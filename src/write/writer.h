// Tree writer and file output: a value and its subtree as compact or
// indented JSON text, in a block the caller owns or in a file.
#ifndef TOVREL_WRITE_WRITER_H
#define TOVREL_WRITE_WRITER_H

#include <immintrin.h>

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
  tovrel_strbuf_append_c(sb, '\n');
  while (n > 0) {
    size_t chunk = n < tovrel_spaces.size() ? n : tovrel_spaces.size();
    tovrel_strbuf_append(sb, tovrel_spaces.data(), chunk);
    n -= chunk;
  }
}

// Writes a line feed and n spaces at `out`, in 32-byte stores that may run
// up to 31 bytes past the spaces; returns the end of the spaces.
static inline char *tovrel_write_indent(char *out, size_t n) {
  const __m256i spaces = _mm256_set1_epi8(' ');
  *out++ = '\n';
  for (size_t i = 0; i < n; i += 32) _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), spaces);
  return out + n;
}

// Every value is written with a comma after it. Closing a container puts
// its bracket (after a line feed and indentation when indenting) where the
// last comma was and a comma after the bracket; the root's comma is dropped
// at the end. The text held is then at most one byte longer than the final
// text, the byte the terminator takes anyway, so the buffer grows exactly
// when and as far as a writer of exact pieces would.

// Bytes an element may write besides its strings and its indentation: a
// line feed, a colon and a space, the room of the number formatter, a comma,
// and a 32-byte store past the spaces. A string value's block store past its
// room fits in the number formatter's room, and a key's in the value's room
// and the rest of the slack.
static constexpr size_t tovrel_element_slack = 4 + tovrel_number_room + 32;
static_assert(tovrel_string_overwrite <= tovrel_number_room);

// Bytes a closing bracket may write besides its indentation: a line feed,
// the bracket, a comma, and a 32-byte store past the spaces.
static constexpr size_t tovrel_close_slack = 3 + 32;

// The text of a value other than a number or a string at `out`, at most 6
// bytes: null or a boolean followed by a comma, an empty container and a
// comma, or an opening bracket. Returns the end. Unknown node types write
// only the comma.
static inline char *tovrel_write_fixed_text(char *out, const tovrel_node_t *value) {
  switch (tovrel_node_type(value)) {
    case TOVREL_NULL:
      memcpy(out, "null,", 5);
      return out + 5;
    case TOVREL_BOOL:
      if (value->val.b) {
        memcpy(out, "true,", 5);
        return out + 5;
      }
      memcpy(out, "false,", 6);
      return out + 6;
    case TOVREL_ARRAY:
      memcpy(out, "[],", 3);
      return out + (tovrel_node_length(value) ? 1 : 3);
    case TOVREL_OBJECT:
      memcpy(out, "{},", 3);
      return out + (tovrel_node_length(value) ? 1 : 3);
    default:
      *out = ',';
      return out + 1;
  }
}

// Largest element the path below writes in scratch before appending it.
static constexpr size_t tovrel_element_scratch = 512;

// Appends one element, taken when the worst case of the element does not
// fit. An element whose worst case fits the scratch is written there by the
// in-place writers and appended in one piece, which grows the buffer when
// and as far as its pieces one by one would: from the blocks the walk starts
// with, doubling always holds it. A larger one is appended piece by piece,
// each piece growing the buffer only as far as its own bytes need. Either
// way a text never takes a larger block than it needs.
template <bool Indented>
static __attribute__((noinline, cold)) void tovrel_append_element(tovrel_strbuf_t *sb, const tovrel_node_t *key,
                                                                  const tovrel_node_t *value, int indent,
                                                                  uint32_t level) {
  if (Indented && level) tovrel_strbuf_indent(sb, indent, static_cast<int>(level));
  const tovrel_type_t type = tovrel_node_type(value);
  const size_t key_len = key ? tovrel_node_length(key) : 0;
  const size_t value_len = type == TOVREL_STRING ? tovrel_node_length(value) : 0;
  if (tovrel_element_slack + tovrel_string_room(key_len) + tovrel_string_room(value_len) <= tovrel_element_scratch) {
    char scratch[tovrel_element_scratch];
    char *end = scratch;
    if (key) {
      end = tovrel_write_string(end, key->val.str, key_len);
      memcpy(end, ": ", 2);
      end += Indented ? 2 : 1;
    }
    if (type == TOVREL_NUMBER) {
      end += tovrel_format_number(value->val.f64, end);
      *end++ = ',';
    } else if (type == TOVREL_STRING) {
      end = tovrel_write_string(end, value->val.str, value_len);
      *end++ = ',';
    } else {
      end = tovrel_write_fixed_text(end, value);
    }
    tovrel_strbuf_append(sb, scratch, static_cast<size_t>(end - scratch));
    return;
  }
  if (key) {
    tovrel_stringify_string(sb, key->val.str, key_len);
    tovrel_strbuf_append(sb, ": ", Indented ? 2 : 1);
  }
  switch (type) {
    case TOVREL_NUMBER:
      tovrel_append_number(sb, value->val.f64);
      tovrel_strbuf_append_c(sb, ',');
      return;
    case TOVREL_STRING:
      tovrel_stringify_string(sb, value->val.str, value_len);
      tovrel_strbuf_append_c(sb, ',');
      return;
    default: {
      char text[8];
      size_t n = static_cast<size_t>(tovrel_write_fixed_text(text, value) - text);
      tovrel_strbuf_append(sb, text, n);
      return;
    }
  }
}

// Replaces the last comma by the closing bracket of a container at `level`
// and a comma, piece by piece.
template <bool Indented>
static __attribute__((noinline, cold)) void tovrel_append_close(tovrel_strbuf_t *sb, char bracket, int indent,
                                                                uint32_t level) {
  sb->len--;
  if (Indented) tovrel_strbuf_indent(sb, indent, static_cast<int>(level));
  tovrel_strbuf_append_c(sb, bracket);
  tovrel_strbuf_append_c(sb, ',');
}

// An open container's parent: the container node itself, whose next
// sibling is the parent's next value, and the parent's state.
typedef struct tovrel_write_frame {
  const tovrel_node_t *container;
  uint32_t left;
  bool object;
} tovrel_write_frame_t;

// The state of the walk below: the value at hand with its key inside an
// object, the values after it in its container, and the open containers
// around it.
typedef struct tovrel_write_walk {
  const tovrel_node_t *nodes;
  const tovrel_node_t *key;  // the value's key inside an object
  const tovrel_node_t *value;
  uint32_t left;             // values after `value` in its container
  uint32_t depth;
  bool object;               // whether that container is an object
  tovrel_write_frame_t stack[tovrel_write_max_level];
} tovrel_write_walk_t;

// Moves the walk into the non-empty container `value` of `length` entries;
// false when its values would lie deeper than the writer goes.
static inline __attribute__((always_inline)) bool tovrel_walk_enter(tovrel_write_walk_t *w, bool object,
                                                                   uint32_t length) {
  if (w->depth >= tovrel_write_max_level) return false;
  w->stack[w->depth++] = tovrel_write_frame_t{w->value, w->left, w->object};
  w->object = object;
  w->left = length - 1;
  const tovrel_node_t *child = &w->nodes[w->value->val.first_child];
  w->key = object ? child : nullptr;
  w->value = object ? &w->nodes[child->next_sibling] : child;
  return true;
}

// Writes the value `root` and everything under it, without recursion: the
// open containers are a fixed stack of tovrel_write_max_level frames, so a
// tree of any depth costs the same native stack. Each element checks for
// room once, for its worst case; when that does not fit it is appended on
// its own instead (tovrel_append_element). A scalar is written by the same
// switch that opens a container, so that each value's type is tested once.
// False when a value lies deeper than the writer goes or a growth was
// refused. Kept out of line and on a 64-byte boundary: where the linker
// happened to place this loop moved indented writing by up to 15 % between
// builds of the same code.
template <bool Indented>
static __attribute__((noinline, aligned(64))) bool tovrel_write_tree(tovrel_strbuf_t *sb, const tovrel_node_t *nodes,
                                                                    const tovrel_node_t *root, int indent) {
  tovrel_write_walk_t w;
  w.nodes = nodes;
  w.key = nullptr;
  w.value = root;
  w.left = 0;
  w.depth = 0;
  w.object = false;
  const size_t unit = Indented ? static_cast<size_t>(indent) : 0;
  char *out = sb->buf + sb->len;
  char *limit = sb->buf + sb->cap - 1;  // the spare byte stays free
  for (;;) {
    const tovrel_node_t *value = w.value;
    const tovrel_type_t type = tovrel_node_type(value);
    const uint32_t length = tovrel_node_length(value);
    size_t spaces = unit * w.depth;
    if (!Indented && type == TOVREL_NUMBER && !w.object && tovrel_element_slack <= static_cast<size_t>(limit - out)) {
      // A run of numbers in an array, the bulk of numeric documents: each
      // number after the first needs only its type and its room tested.
      // Compact writing only: in the indented loop the extra branch cost the
      // documents of strings and objects more than the runs gained.
      for (;;) {
        out += tovrel_format_number(value->val.f64, out);
        *out++ = ',';
        if (w.left == 0) break;
        const tovrel_node_t *next = &nodes[value->next_sibling];
        if (tovrel_node_type(next) != TOVREL_NUMBER) break;
        if (tovrel_element_slack > static_cast<size_t>(limit - out)) break;
        value = next;
        w.left--;
      }
      w.value = value;
    } else {
      const tovrel_node_t *key = w.key;
      size_t key_len = w.object ? tovrel_node_length(key) : 0;
      size_t value_len = type == TOVREL_STRING ? length : 0;
      size_t room = tovrel_element_slack + spaces + tovrel_string_room(key_len) + tovrel_string_room(value_len);
      if (room <= static_cast<size_t>(limit - out)) {
        if (Indented && w.depth) out = tovrel_write_indent(out, spaces);
        if (w.object) {
          out = tovrel_write_string(out, key->val.str, key_len);
          memcpy(out, ": ", 2);
          out += Indented ? 2 : 1;
        }
        switch (type) {
          case TOVREL_NULL:
            memcpy(out, "null,", 5);
            out += 5;
            break;
          case TOVREL_BOOL:
            if (value->val.b) {
              memcpy(out, "true,", 5);
              out += 5;
            } else {
              memcpy(out, "false,", 6);
              out += 6;
            }
            break;
          case TOVREL_NUMBER:
            // Small integers in place only when compact: in the indented
            // loop that cost the documents without them more than it gained.
            out = Indented ? out + tovrel_format_number(value->val.f64, out) : tovrel_write_number(out, value->val.f64);
            *out++ = ',';
            break;
          case TOVREL_STRING:
            out = tovrel_write_string(out, value->val.str, length);
            *out++ = ',';
            break;
          case TOVREL_ARRAY:
            memcpy(out, "[],", 3);
            if (length == 0) {
              out += 3;
              break;
            }
            out += 1;
            if (!tovrel_walk_enter(&w, false, length)) return false;
            continue;
          case TOVREL_OBJECT:
            memcpy(out, "{},", 3);
            if (length == 0) {
              out += 3;
              break;
            }
            out += 1;
            if (!tovrel_walk_enter(&w, true, length)) return false;
            continue;
          default:
            *out++ = ',';
            break;
        }
      } else {
        sb->len = static_cast<size_t>(out - sb->buf);
        tovrel_append_element<Indented>(sb, w.object ? key : nullptr, value, indent, w.depth);
        if (sb->oom) return false;
        out = sb->buf + sb->len;
        limit = sb->buf + sb->cap - 1;
        if ((type == TOVREL_ARRAY || type == TOVREL_OBJECT) && length) {
          if (!tovrel_walk_enter(&w, type == TOVREL_OBJECT, length)) return false;
          continue;
        }
      }
    }

    while (w.left == 0) {
      if (w.depth == 0) {
        sb->len = static_cast<size_t>(out - sb->buf) - 1;
        return true;
      }
      w.depth--;
      char bracket = w.object ? '}' : ']';
      size_t close_spaces = unit * w.depth;
      if (tovrel_close_slack + close_spaces <= static_cast<size_t>(limit - out)) {
        out--;
        if (Indented) out = tovrel_write_indent(out, close_spaces);
        out[0] = bracket;
        out[1] = ',';
        out += 2;
      } else {
        sb->len = static_cast<size_t>(out - sb->buf);
        tovrel_append_close<Indented>(sb, bracket, indent, w.depth);
        if (sb->oom) return false;
        out = sb->buf + sb->len;
        limit = sb->buf + sb->cap - 1;
      }
      w.value = w.stack[w.depth].container;
      w.left = w.stack[w.depth].left;
      w.object = w.stack[w.depth].object;
    }
    w.left--;
    const tovrel_node_t *next = &nodes[w.value->next_sibling];
    w.key = w.object ? next : nullptr;
    w.value = w.object ? &nodes[next->next_sibling] : next;
  }
}

// Appends the text of `val` and everything under it, indented by `indent`
// spaces per level when indent > 0, compact otherwise. False when a value
// lies deeper than the writer goes or a growth was refused.
static inline bool tovrel_stringify_node(tovrel_strbuf_t *sb, tovrel_val_t val, int indent) {
  const tovrel_node_t *nodes = val.doc->nodes;
  const tovrel_node_t *node = &nodes[val.node_idx];
  if (indent > 0) return tovrel_write_tree<true>(sb, nodes, node, indent);
  return tovrel_write_tree<false>(sb, nodes, node, indent);
}

// First capacity of the output: the source text's length (or 16 bytes per
// node for a built document), half as much again when indenting, at least
// 2048 bytes. Most documents then never reallocate.
static inline size_t tovrel_initial_text_capacity(const tovrel_doc_t *doc, int indent_spaces) {
  size_t cap = doc->json_len ? doc->json_len : doc->node_count * sizeof(tovrel_node_t);
  if (indent_spaces > 0) cap += cap / 2;
  return cap < tovrel_strbuf_first_cap ? tovrel_strbuf_first_cap : cap;
}

// Writes the text of `val` and its terminator into `sb`; false, with the
// block released unless it is the caller's scratch, when a value lies
// deeper than the writer goes or a growth was refused.
static inline bool tovrel_write_terminated(tovrel_strbuf_t *sb, tovrel_val_t val, int indent_spaces) {
  bool written = tovrel_stringify_node(sb, val, indent_spaces);
  if (written) tovrel_strbuf_append_c(sb, '\0');
  if (written && !sb->oom) return true;
  if (!sb->borrowed) tovrel_free_bytes(sb->alloc, sb->buf);
  return false;
}

// A text that would start in the smallest first block is written in scratch
// on the stack instead, growing into the hooks' blocks as a heap one would;
// when it fits the scratch it is copied into a block of its exact size,
// which is cheaper to take and give back, and never larger. Out of line, so
// that larger texts keep the plain frame.
static __attribute__((noinline)) char *tovrel_stringify_small_text(tovrel_val_t val, int indent_spaces,
                                                                  size_t *length) {
  char scratch[tovrel_strbuf_first_cap];
  tovrel_strbuf_t sb;
  sb.buf = scratch;
  sb.len = 0;
  sb.cap = sizeof scratch;
  sb.alloc = &val.doc->alloc;
  sb.oom = false;
  sb.borrowed = true;
  if (!tovrel_write_terminated(&sb, val, indent_spaces)) return nullptr;
  if (sb.borrowed) {
    char *text = static_cast<char *>(tovrel_alloc_bytes(sb.alloc, sb.len));
    if (!text) return nullptr;
    memcpy(text, scratch, sb.len);
    sb.buf = text;
  }
  *length = sb.len - 1;
  return sb.buf;
}

// The NUL-terminated text of `val` in a block from its document's hooks,
// with its length (terminator excluded) in *length. Null for the null
// handle, an index outside the document, a value deeper than the writer
// goes, or a refused allocation (the partial block is then released).
static inline char *tovrel_stringify_text(tovrel_val_t val, int indent_spaces, size_t *length) {
  tovrel_doc_t *doc = val.doc;
  if (!doc || val.node_idx >= doc->node_count) return nullptr;
  size_t cap = tovrel_initial_text_capacity(doc, indent_spaces);
  if (cap == tovrel_strbuf_first_cap) return tovrel_stringify_small_text(val, indent_spaces, length);
  tovrel_strbuf_t sb;
  sb.len = 0;
  sb.cap = cap;
  sb.alloc = &doc->alloc;
  sb.oom = false;
  sb.borrowed = false;
  sb.buf = static_cast<char *>(tovrel_alloc_bytes(&doc->alloc, sb.cap));
  if (!sb.buf) return nullptr;
  if (!tovrel_write_terminated(&sb, val, indent_spaces)) return nullptr;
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
