// Python objects made from parsed JSON: strings, exact integers, floats, and
// whole node trees. Shared by `loads` (which builds from the values the
// stage-2 walk reports) and `Value.to_python()` (from a document's tree). Every function
// returns a new reference, or null with a Python exception set.
#ifndef TOVREL_PYTHON_OBJECTS_H
#define TOVREL_PYTHON_OBJECTS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "tovrel.h"

namespace python_objects {
// Each file that includes this keeps its own copy of everything below: the
// module's files are compiled for different instruction sets (loads as the
// core is, with AVX2), and the linker would otherwise keep one copy of each
// inline function for all of them, whichever file it came from. loads
// calling the legacy SSE copy of make_str took twice as long on text that
// is not ASCII.
namespace {

// True when none of the n bytes at s has its high bit set. The last eight
// (or four) bytes are read in one load that may overlap the ones before.
inline bool is_ascii(const char *s, size_t n) {
  uint64_t any = 0;
  if (n >= 8) {
    uint64_t word;
    for (size_t i = 0; i + 8 < n; i += 8) {
      memcpy(&word, s + i, 8);
      any |= word;
    }
    memcpy(&word, s + n - 8, 8);
    any |= word;
  } else if (n >= 4) {
    uint32_t first, last;
    memcpy(&first, s, 4);
    memcpy(&last, s + n - 4, 4);
    any = first | last;
  } else {
    for (size_t i = 0; i < n; i++) any |= static_cast<unsigned char>(s[i]);
  }
  return (any & 0x8080808080808080u) == 0;
}

// Decodes n bytes of valid UTF-8 into code units of one str kind.
template <typename Unit>
void decode_utf8(Unit *out, const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned lead = s[i];
    if (lead < 0x80) {
      *out++ = static_cast<Unit>(lead);
      i += 1;
    } else if (lead < 0xE0) {
      *out++ = static_cast<Unit>((lead & 0x1F) << 6 | (s[i + 1] & 0x3F));
      i += 2;
    } else if (lead < 0xF0) {
      *out++ = static_cast<Unit>((lead & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
      i += 3;
    } else {
      *out++ = static_cast<Unit>((lead & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 |
                                 (s[i + 3] & 0x3F));
      i += 4;
    }
  }
}

// A str from n bytes of UTF-8 that the parser has validated, so nothing is
// checked again. One pass counts the characters and finds the largest lead
// byte, which gives the str's kind: leads up to 0xC3 encode at most U+00FF,
// up to 0xEF at most U+FFFF. ASCII, the common case, is a plain copy.
inline PyObject *make_str(const char *text, size_t n) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  if (is_ascii(text, n)) {
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (str && n) memcpy(PyUnicode_DATA(str), s, n);
    return str;
  }
  size_t characters = 0;
  unsigned top = 0;
  for (size_t i = 0; i < n; i++) {
    characters += (s[i] & 0xC0) != 0x80;
    top = s[i] > top ? s[i] : top;
  }
  const Py_UCS4 maxchar = top < 0xC4 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
  PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(characters), maxchar);
  if (!str) return nullptr;
  void *data = PyUnicode_DATA(str);
  if (maxchar == 0xFF) {
    decode_utf8(static_cast<Py_UCS1 *>(data), s, n);
  } else if (maxchar == 0xFFFF) {
    decode_utf8(static_cast<Py_UCS2 *>(data), s, n);
  } else {
    decode_utf8(static_cast<Py_UCS4 *>(data), s, n);
  }
  return str;
}

// Object keys repeat across the objects of a document and across documents.
// Short ASCII keys are kept here with their hash computed, so a repeated key
// costs a lookup instead of a new str, and dict insertion skips hashing.
// Two-way set associative: a new key takes the first place of its set and
// moves the key there to the second, releasing the key that held it.
class KeyCache {
 public:
  static constexpr size_t longest = 64;

  // Callers check usable() first.
  PyObject *get(const char *s, size_t n) {
    if (n > longest) return make_str(s, n);
    const Words words = words_of(s, n);
    Entry *set = sets_[set_of(words, n)];
    for (int way = 0; way < 2; way++) {
      if (holds(set[way], s, n, words)) {
        Py_INCREF(set[way].key);
        return set[way].key;
      }
    }
    if (!is_ascii(s, n)) return make_str(s, n);
    PyObject *key = make_str(s, n);
    if (!key) return nullptr;
    if (PyObject_Hash(key) == -1) {
      Py_DECREF(key);
      return nullptr;
    }
    Py_XDECREF(set[1].key);
    Py_INCREF(key);
    set[1] = set[0];
    set[0] = {key, words, n};
    return key;
  }

  // The cache's strs belong to the main interpreter.
  static bool usable() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

 private:
  static constexpr size_t set_count = 1024;

  // Up to sixteen bytes of a key in two words: for a key of known length
  // they determine every byte of it, so comparing them compares the keys
  // without reaching the cached str's characters.
  struct Words {
    uint64_t head;
    uint64_t tail;
  };

  struct Entry {
    PyObject *key;
    Words words;
    size_t length;
  };

  // The first and the last eight bytes (overlapping for keys under 16
  // bytes); the first and last four for 4 to 7 bytes; the first, middle and
  // last byte below that.
  static Words words_of(const char *s, size_t n) {
    Words w{0, 0};
    if (n >= 8) {
      memcpy(&w.head, s, 8);
      memcpy(&w.tail, s + n - 8, 8);
    } else if (n >= 4) {
      uint32_t first, last;
      memcpy(&first, s, 4);
      memcpy(&last, s + n - 4, 4);
      w.head = first;
      w.tail = last;
    } else if (n > 0) {
      w.head = static_cast<unsigned char>(s[0]) | static_cast<unsigned char>(s[n / 2]) << 8 |
               static_cast<uint64_t>(static_cast<unsigned char>(s[n - 1])) << 16;
    }
    return w;
  }

  static bool holds(const Entry &entry, const char *s, size_t n, const Words &words) {
    return entry.key && entry.length == n && entry.words.head == words.head && entry.words.tail == words.tail &&
           (n <= 16 || memcmp(PyUnicode_DATA(entry.key), s, n) == 0);
  }

  // Each word is multiplied on its own before they are combined, since keys
  // often share their first eight bytes ("profile_..."); the fold and the
  // last multiplication carry every input bit into the top bits, which pick
  // the set.
  static size_t set_of(const Words &w, size_t n) {
    uint64_t h = (w.head * 0x9E3779B97F4A7C15u) ^ (w.tail * 0xC2B2AE3D27D4EB4Fu) ^ n;
    h = (h ^ (h >> 32)) * 0x9E3779B97F4A7C15u;
    return static_cast<size_t>(h >> 54) & (set_count - 1);
  }

  Entry sets_[set_count][2] = {};
};

inline KeyCache &key_cache() {
  static KeyCache cache;
  return cache;
}

// The int json gives for the integer text [p, p + length) (a valid JSON
// number with no fraction and no exponent), exact at any size; `magnitude`
// is its absolute value when it has at most 18 digits.
inline PyObject *exact_integer(const char *p, size_t length, uint64_t magnitude) {
  const bool negative = *p == '-';
  if (length - negative <= 18) {
    // PyLong_FromLong has a short path for ints of one internal digit
    // (under 2^30), most ints of a document; a long holds 18 digits here.
    static_assert(sizeof(long) == sizeof(long long));
    const auto v = static_cast<long>(magnitude);
    return PyLong_FromLong(negative ? -v : v);
  }
  char small[64];
  char *text = length < sizeof small ? small : static_cast<char *>(PyMem_Malloc(length + 1));
  if (!text) return PyErr_NoMemory();
  memcpy(text, p, length);
  text[length] = '\0';
  PyObject *number = PyLong_FromString(text, nullptr, 10);
  if (text != small) PyMem_Free(text);
  return number;
}

// Numbers as floats, straight from the tree, which keeps doubles only.
struct DoubleNumbers {
  PyObject *number(const tovrel_node_t &node) { return PyFloat_FromDouble(node.val.f64); }
};

// Converts the value at a node of a parsed tree and everything below it.
// Recursion is bounded by the parser's depth limit.
template <typename Numbers>
class TreeConverter {
 public:
  TreeConverter(const tovrel_node_t *nodes, Numbers numbers)
      : nodes_(nodes), numbers_(numbers), cache_keys_(KeyCache::usable()) {}

  PyObject *value(uint32_t index) {
    const tovrel_node_t &node = nodes_[index];
    switch (tovrel_node_type(&node)) {
      case TOVREL_NULL:
        Py_RETURN_NONE;
      case TOVREL_BOOL:
        if (node.val.b) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
      case TOVREL_NUMBER:
        return numbers_.number(node);
      case TOVREL_STRING:
        return make_str(node.val.str, tovrel_node_length(&node));
      case TOVREL_ARRAY:
        return array(node);
      case TOVREL_OBJECT:
        return object(node);
    }
    return nullptr;
  }

 private:
  PyObject *array(const tovrel_node_t &node) {
    const Py_ssize_t length = tovrel_node_length(&node);
    PyObject *list = PyList_New(length);
    if (!list) return nullptr;
    uint32_t child = node.val.first_child;
    for (Py_ssize_t i = 0; i < length; i++) {
      PyObject *element = value(child);
      if (!element) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, i, element);
      child = nodes_[child].next_sibling;
    }
    return list;
  }

  // Members are set in document order, so a repeated key keeps its first
  // position and takes its last value, as json does.
  PyObject *object(const tovrel_node_t &node) {
    const uint32_t length = tovrel_node_length(&node);
    PyObject *dict = _PyDict_NewPresized(length);
    if (!dict) return nullptr;
    uint32_t child = node.val.first_child;
    for (uint32_t i = 0; i < length; i++) {
      const tovrel_node_t &key_node = nodes_[child];
      const uint32_t key_length = tovrel_node_length(&key_node);
      PyObject *key = cache_keys_ ? key_cache().get(key_node.val.str, key_length)
                                  : make_str(key_node.val.str, key_length);
      child = key_node.next_sibling;
      PyObject *member = key ? value(child) : nullptr;
      const int failed = member ? PyDict_SetItem(dict, key, member) : -1;
      Py_XDECREF(key);
      Py_XDECREF(member);
      if (failed) {
        Py_DECREF(dict);
        return nullptr;
      }
      child = nodes_[child].next_sibling;
    }
    return dict;
  }

  const tovrel_node_t *nodes_;
  Numbers numbers_;
  bool cache_keys_;
};

}  // namespace
}  // namespace python_objects

#endif
