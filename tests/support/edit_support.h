// Helpers of the builder, copy and merge patch tests: owned documents and a
// canonical text of any value, made by walking the node chains directly.
#ifndef TOVREL_TEST_BUILDER_SUPPORT_H
#define TOVREL_TEST_BUILDER_SUPPORT_H

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
// bytes below 0x20 as \u00XX. A chain that leaves the node array, or a
// container inside itself, shows as "<broken>", so a match also proves the
// tree walkable by its lengths. Any depth is walked without recursion.
class CanonicalText {
 public:
  std::string of(tovrel_val_t v) {
    if (!v.doc) return "<null handle>";
    std::string out;
    broken_ = false;
    write(v.doc, v.node_idx, out);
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

  // Writes a scalar, or opens a container; false when the node is broken.
  bool write_scalar(const tovrel_node_t &n, std::string &out) {
    switch (tovrel_node_type(&n)) {
      case TOVREL_NULL:
        out += "null";
        return true;
      case TOVREL_BOOL:
        out += n.val.b ? "true" : "false";
        return true;
      case TOVREL_NUMBER:
        out += number(n.val.f64);
        return true;
      case TOVREL_STRING:
        out += quoted(n.val.str, tovrel_node_length(&n));
        return true;
      default:
        broken_ = true;
        return false;
    }
  }

  // A container being written: the node of its next entry, the entries left
  // and whether one was written (a comma goes before the next).
  struct Open {
    uint32_t next;
    uint32_t left;
    bool object;
    bool any;
  };

  // Walks with a stack of its own, so that built trees of any depth print.
  void write(const tovrel_doc_t *doc, uint32_t value, std::string &out) {
    std::vector<Open> open;
    for (;;) {
      if (!in_range(doc, value)) return;
      const tovrel_node_t &n = doc->nodes[value];
      const tovrel_type_t type = tovrel_node_type(&n);
      if (type == TOVREL_ARRAY || type == TOVREL_OBJECT) {
        // A path holds no node twice, so one deeper than the nodes is a cycle.
        if (open.size() >= doc->node_count) {
          broken_ = true;
          return;
        }
        out += type == TOVREL_OBJECT ? '{' : '[';
        open.push_back(Open{n.val.first_child, tovrel_node_length(&n), type == TOVREL_OBJECT, false});
      } else if (!write_scalar(n, out)) {
        return;
      }
      while (!open.empty() && open.back().left == 0) {
        out += open.back().object ? '}' : ']';
        open.pop_back();
      }
      if (open.empty()) return;
      Open &top = open.back();
      if (top.any) out += ',';
      top.any = true;
      top.left--;
      value = top.next;
      if (top.object) {
        if (!in_range(doc, value)) return;
        const tovrel_node_t &k = doc->nodes[value];
        if (tovrel_node_type(&k) != TOVREL_STRING) {
          broken_ = true;
          return;
        }
        out += quoted(k.val.str, tovrel_node_length(&k)) + ":";
        value = k.next_sibling;
      }
      if (!in_range(doc, value)) return;
      top.next = doc->nodes[value].next_sibling;
    }
  }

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
