// Shared pieces of the fuzz targets: plain trees (the model the library is
// compared against), read from documents through the public interface only,
// compared exactly and written as JSON text; and the way a target reports a
// fault: the input, what was expected, what came, then abort, which libFuzzer
// turns into a kept crash input.
#ifndef TOVREL_FUZZ_SUPPORT_H
#define TOVREL_FUZZ_SUPPORT_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovrel.h"

struct FuzzDocFree {
  void operator()(tovrel_doc_t *doc) const { tovrel_doc_free(doc); }
};
using FuzzDoc = std::unique_ptr<tovrel_doc_t, FuzzDocFree>;

struct FuzzMember;

// A JSON value as plain data. Objects keep every member in order, duplicate
// keys included, as a parsed document does.
struct FuzzValue {
  tovrel_type_t type = TOVREL_NULL;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<FuzzValue> items;
  std::vector<FuzzMember> members;
};

struct FuzzMember {
  std::string key;
  FuzzValue value;
};

inline FuzzValue fuzz_null() { return FuzzValue{}; }

inline FuzzValue fuzz_object() {
  FuzzValue v;
  v.type = TOVREL_OBJECT;
  return v;
}

// Numbers compare by their bits, so -0 differs from 0.
inline bool fuzz_equal(const FuzzValue &a, const FuzzValue &b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case TOVREL_NULL:
      return true;
    case TOVREL_BOOL:
      return a.boolean == b.boolean;
    case TOVREL_NUMBER:
      return std::memcmp(&a.number, &b.number, sizeof(double)) == 0;
    case TOVREL_STRING:
      return a.string == b.string;
    case TOVREL_ARRAY:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); i++) {
        if (!fuzz_equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case TOVREL_OBJECT:
      if (a.members.size() != b.members.size()) return false;
      for (size_t i = 0; i < a.members.size(); i++) {
        if (a.members[i].key != b.members[i].key || !fuzz_equal(a.members[i].value, b.members[i].value)) return false;
      }
      return true;
  }
  return false;
}

[[noreturn]] inline void fuzz_fault(const std::string &what, const std::string &expected,
                                    const std::string &actual) {
  std::fprintf(stderr, "FAULT: %s\n  expected: %s\n  actual:   %s\n", what.c_str(), expected.c_str(),
               actual.c_str());
  std::abort();
}

// The value behind `handle`, read with the accessors and the iterator. A
// container whose iteration disagrees with its size is a fault.
inline FuzzValue fuzz_read(tovrel_val_t handle) {
  FuzzValue v;
  v.type = tovrel_get_type(handle);
  switch (v.type) {
    case TOVREL_NULL:
      break;
    case TOVREL_BOOL:
      v.boolean = tovrel_bool(handle);
      break;
    case TOVREL_NUMBER:
      v.number = tovrel_num(handle);
      break;
    case TOVREL_STRING:
      v.string.assign(tovrel_str(handle), tovrel_str_len(handle));
      break;
    case TOVREL_ARRAY:
    case TOVREL_OBJECT: {
      tovrel_iter_t it = tovrel_iter_init(handle);
      while (tovrel_iter_next(&it)) {
        if (v.type == TOVREL_ARRAY) {
          v.items.push_back(fuzz_read(it.value));
        } else {
          v.members.push_back(FuzzMember{std::string(tovrel_str(it.key), tovrel_str_len(it.key)),
                                         fuzz_read(it.value)});
        }
      }
      const size_t visited = v.type == TOVREL_ARRAY ? v.items.size() : v.members.size();
      if (visited != tovrel_size(handle)) {
        fuzz_fault("iteration visits as many members as tovrel_size says", std::to_string(tovrel_size(handle)),
                   std::to_string(visited));
      }
      break;
    }
  }
  return v;
}

// Shortest text that reads back to the same double, whatever the locale.
inline std::string fuzz_number_text(double d) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, result.ptr);
}

inline void fuzz_append_string(std::string &out, const std::string &s) {
  out += '"';
  for (unsigned char c : s) {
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
  out += '"';
}

// Compact JSON text of a plain tree (non-finite numbers as null, -0 as -0).
inline void fuzz_append_text(std::string &out, const FuzzValue &v) {
  switch (v.type) {
    case TOVREL_NULL:
      out += "null";
      return;
    case TOVREL_BOOL:
      out += v.boolean ? "true" : "false";
      return;
    case TOVREL_NUMBER:
      out += std::isfinite(v.number) ? fuzz_number_text(v.number) : "null";
      return;
    case TOVREL_STRING:
      fuzz_append_string(out, v.string);
      return;
    case TOVREL_ARRAY:
      out += '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) out += ',';
        fuzz_append_text(out, v.items[i]);
      }
      out += ']';
      return;
    case TOVREL_OBJECT:
      out += '{';
      for (size_t i = 0; i < v.members.size(); i++) {
        if (i) out += ',';
        fuzz_append_string(out, v.members[i].key);
        out += ':';
        fuzz_append_text(out, v.members[i].value);
      }
      out += '}';
      return;
  }
}

inline std::string fuzz_text(const FuzzValue &v) {
  std::string out;
  fuzz_append_text(out, v);
  return out;
}

// The input as a C string literal body, for fault reports.
inline std::string fuzz_quote_bytes(const std::string &bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A fixed function of the input (FNV-1a), for choices that must repeat
// when the input is replayed.
inline uint64_t fuzz_hash(const std::string &bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

#endif
