// Helpers of the builder, copy and merge patch tests: owned documents and a
// canonical text of any value, made by walking the node chains directly.
#ifndef TOVREL_TEST_BUILDER_SUPPORT_H
#define TOVREL_TEST_BUILDER_SUPPORT_H

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "edit/node_builder.h"

struct DocFree {
  void operator()(tovrel_doc_t *doc) const { tovrel_doc_free(doc); }
};
using DocPtr = std::unique_ptr<tovrel_doc_t, DocFree>;

// A document that owns a copy of `text`; null when the text is not valid JSON.
inline DocPtr parse_json(const std::string &text) {
  DocPtr doc(tovrel_parse_copy(text.data(), text.size()));
  if (doc && !doc->is_valid) doc.reset();
  return doc;
}

inline tovrel_val_t handle_of(tovrel_doc_t *doc, uint32_t idx) { return tovrel_val_t{doc, idx}; }

// Compact JSON with integers written without a fraction, -0.0 as "-0" and
// bytes below 0x20 as \u00XX. A chain that leaves the node array, or nesting
// beyond `max_depth`, shows as "<broken>", so a match also proves the tree
// walkable by its lengths.
class CanonicalText {
 public:
  explicit CanonicalText(size_t max_depth = 100000) : max_depth_(max_depth) {}

  std::string of(tovrel_val_t v) {
    if (!v.doc) return "<null handle>";
    std::string out;
    broken_ = false;
    write(v.doc, v.node_idx, 0, out);
    return broken_ ? "<broken>" : out;
  }

  static std::string number(double d) {
    char buf[40];
    if (d == 0 && std::signbit(d)) return "-0";
    if (std::nearbyint(d) == d && std::fabs(d) < 1e15) {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
    } else {
      std::snprintf(buf, sizeof buf, "%.17g", d);
    }
    return buf;
  }

  static std::string quoted(const char *s, size_t n) {
    std::string out = "\"";
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

 private:
  bool in_range(const tovrel_doc_t *doc, uint32_t idx) {
    if (idx < doc->node_count) return true;
    broken_ = true;
    return false;
  }

  void write(const tovrel_doc_t *doc, uint32_t idx, size_t depth, std::string &out) {
    if (broken_ || !in_range(doc, idx)) return;
    const tovrel_node_t &n = doc->nodes[idx];
    switch (tovrel_node_type(&n)) {
      case TOVREL_NULL:
        out += "null";
        return;
      case TOVREL_BOOL:
        out += n.val.b ? "true" : "false";
        return;
      case TOVREL_NUMBER:
        out += number(n.val.f64);
        return;
      case TOVREL_STRING:
        out += quoted(n.val.str, tovrel_node_length(&n));
        return;
      case TOVREL_ARRAY:
      case TOVREL_OBJECT:
        break;
      default:
        broken_ = true;
        return;
    }
    if (depth >= max_depth_) {
      broken_ = true;
      return;
    }
    const bool object = tovrel_node_type(&n) == TOVREL_OBJECT;
    out += object ? '{' : '[';
    uint32_t child = n.val.first_child;
    for (uint32_t i = 0; i < tovrel_node_length(&n) && !broken_; i++) {
      if (i) out += ',';
      if (object) {
        if (!in_range(doc, child)) return;
        const tovrel_node_t &k = doc->nodes[child];
        if (tovrel_node_type(&k) != TOVREL_STRING) {
          broken_ = true;
          return;
        }
        out += quoted(k.val.str, tovrel_node_length(&k)) + ":";
        child = k.next_sibling;
      }
      write(doc, child, depth + 1, out);
      if (!in_range(doc, child)) return;
      child = doc->nodes[child].next_sibling;
    }
    out += object ? '}' : ']';
  }

  size_t max_depth_;
  bool broken_ = false;
};

inline std::string canonical(tovrel_val_t v) { return CanonicalText().of(v); }

// The canonical form of a JSON text, taken from a fresh parse of it.
inline std::string canonical_json(const std::string &text) {
  DocPtr doc = parse_json(text);
  return doc ? canonical(doc->root) : "<invalid json>";
}

// The canonical form of what the writer makes of `v`, read back through the
// parser: equal to canonical(v) when the value is writable.
inline std::string written(tovrel_val_t v) {
  char *text = tovrel_stringify_val(v);
  if (!text) return "<not written>";
  std::string out = canonical_json(text);
  tovrel_free_bytes(&v.doc->alloc, text);
  return out;
}

#endif
