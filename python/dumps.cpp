// tovrel.dumps: Python objects to JSON text, written exactly as
// json.dumps(obj, ensure_ascii=False) writes it with compact separators, or
// with `indent`. The text is built as UTF-8 (a lone surrogate as its
// three-byte form) in one buffer, then made into a str once.
#include "module_functions.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "float_repr.h"
#include "python_objects.h"

namespace {

// Containers (and calls of `default`) open at once at most; one more raises.
constexpr int max_depth = 1000;

// Bytes of output that grow as needed; small results stay on the stack.
class Output {
 public:
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() {
    if (data_ != local_) PyMem_Free(data_);
  }

  // Room for `extra` more bytes at end(); false with MemoryError set.
  bool reserve(size_t extra) {
    if (capacity_ - size_ >= extra) return true;
    if (extra > PY_SSIZE_T_MAX - size_) {
      PyErr_NoMemory();
      return false;
    }
    size_t capacity = capacity_ * 2;
    if (capacity < size_ + extra) capacity = size_ + extra;
    char *data = static_cast<char *>(data_ == local_ ? PyMem_Malloc(capacity) : PyMem_Realloc(data_, capacity));
    if (!data) {
      PyErr_NoMemory();
      return false;
    }
    if (data_ == local_) memcpy(data, local_, size_);
    data_ = data;
    capacity_ = capacity;
    return true;
  }

  char *end() { return data_ + size_; }
  void grow_to(char *end) { size_ = static_cast<size_t>(end - data_); }

  bool append(const char *text, size_t n) {
    if (!reserve(n)) return false;
    memcpy(data_ + size_, text, n);
    size_ += n;
    return true;
  }

  bool append(char c) {
    if (!reserve(1)) return false;
    data_[size_++] = c;
    return true;
  }

  const char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char local_[4096];
  char *data_ = local_;
  size_t size_ = 0;
  size_t capacity_ = sizeof local_;
};

// What json writes for the ASCII characters that need an escape; a zero
// second byte marks those written as \u00XX.
constexpr char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

inline bool needs_escape(uint32_t c) { return c < 0x20 || c == '"' || c == '\\'; }

inline char *write_escape(char *p, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '\\';
  const char letter = short_escape(c);
  if (letter) {
    *p++ = letter;
    return p;
  }
  memcpy(p, "u00", 3);
  p[3] = hex[c >> 4];
  p[4] = hex[c & 15];
  return p + 5;
}

// ASCII characters with their escapes, sixteen at a time while none needs
// one. Writes up to 15 bytes past what it returns.
char *write_ascii(char *p, const unsigned char *s, size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  size_t i = 0;
  while (i + 16 <= n) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), chunk);
    // Bytes equal to '"' or '\\', or at most 0x1F (max(b, 0x1F) == 0x1F).
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(chunk, last_control), last_control));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      p += 16;
      i += 16;
      continue;
    }
    const unsigned skip = static_cast<unsigned>(__builtin_ctz(mask));
    p = write_escape(p + skip, s[i + skip]);
    i += skip + 1;
  }
  for (; i < n; i++) {
    if (needs_escape(s[i])) {
      p = write_escape(p, s[i]);
    } else {
      *p++ = static_cast<char>(s[i]);
    }
  }
  return p;
}

// Code units of one str kind as UTF-8, escapes included.
template <typename Unit>
char *write_utf8(char *p, const Unit *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const uint32_t c = s[i];
    if (c < 0x80) {
      if (needs_escape(c)) {
        p = write_escape(p, static_cast<unsigned char>(c));
      } else {
        *p++ = static_cast<char>(c);
      }
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return p;
}

// A 64-bit integer in decimal; returns the end.
char *write_int(char *p, long long value) {
  unsigned long long magnitude = static_cast<unsigned long long>(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  char digits[20];
  char *start = float_repr::write_digits_backward(magnitude, digits + sizeof digits);
  const size_t n = static_cast<size_t>(digits + sizeof digits - start);
  memcpy(p, start, n);
  return p + n;
}

class Writer {
 public:
  Writer(PyObject *default_fn, const char *indent, size_t indent_length, bool pretty)
      : default_(default_fn), indent_(indent), indent_length_(indent_length), pretty_(pretty) {}

  // `depth`: containers open around `o`.
  bool value(PyObject *o, int depth) {
    if (o == Py_None) return out_.append("null", 4);
    if (o == Py_True) return out_.append("true", 4);
    if (o == Py_False) return out_.append("false", 5);
    PyTypeObject *type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return string(o);
    if (type == &PyLong_Type) return integer(o);
    if (type == &PyFloat_Type) return real(o);
    if (type == &PyList_Type || type == &PyTuple_Type) return sequence(o, depth);
    if (type == &PyDict_Type) return mapping(o, depth);
    // Subclasses, in the order json tests for them.
    if (PyUnicode_Check(o)) return string(o);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return real(o);
    if (PyList_Check(o) || PyTuple_Check(o)) return sequence(o, depth);
    if (PyDict_Check(o)) return mapping(o, depth);
    return converted(o, depth);
  }

  // The text as a str: copied when ASCII, else decoded.
  PyObject *result() {
    if (non_ascii_) {
      return PyUnicode_DecodeUTF8(out_.data(), static_cast<Py_ssize_t>(out_.size()), "surrogatepass");
    }
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(out_.size()), 127);
    if (text) memcpy(PyUnicode_DATA(text), out_.data(), out_.size());
    return text;
  }

  void mark_non_ascii() { non_ascii_ = true; }

 private:
  bool string(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) return false;
#endif
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    if (n > (PY_SSIZE_T_MAX - 32) / 6) {
      PyErr_NoMemory();
      return false;
    }
    // Six bytes a character at most (an escape), the quotes, and the
    // sixteen-byte stores of write_ascii.
    if (!out_.reserve(6 * n + 18)) return false;
    char *p = out_.end();
    *p++ = '"';
    const void *data = PyUnicode_DATA(s);
    if (PyUnicode_IS_ASCII(s)) {
      p = write_ascii(p, static_cast<const unsigned char *>(data), n);
    } else {
      non_ascii_ = true;
      switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
          p = write_utf8(p, static_cast<const Py_UCS1 *>(data), n);
          break;
        case PyUnicode_2BYTE_KIND:
          p = write_utf8(p, static_cast<const Py_UCS2 *>(data), n);
          break;
        default:
          p = write_utf8(p, static_cast<const Py_UCS4 *>(data), n);
          break;
      }
    }
    *p++ = '"';
    out_.grow_to(p);
    return true;
  }

  // int and its subclasses as int's own repr writes them.
  bool integer(PyObject *o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) return false;
      if (!out_.reserve(20)) return false;
      out_.grow_to(write_int(out_.end(), v));
      return true;
    }
    PyObject *text = PyLong_Type.tp_repr(o);
    if (!text) return false;
    const bool ok = out_.append(static_cast<const char *>(PyUnicode_DATA(text)),
                                static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    Py_DECREF(text);
    return ok;
  }

  bool real(PyObject *o) {
    const double v = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(v)) {
      PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
      return false;
    }
    if (!out_.reserve(float_repr::max_length)) return false;
    out_.grow_to(out_.end() + float_repr::write(v, out_.end()));
    return true;
  }

  // Refuses a container already open (a cycle) or one level too many.
  bool enter(PyObject *o, int depth) {
    if (depth >= max_depth) {
      PyErr_SetString(PyExc_ValueError, "nesting depth limit exceeded");
      return false;
    }
    for (int i = 0; i < depth; i++) {
      if (open_[i] == o) {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        return false;
      }
    }
    open_[depth] = o;
    return true;
  }

  bool newline(int depth) {
    if (!out_.reserve(1 + indent_length_ * static_cast<size_t>(depth))) return false;
    char *p = out_.end();
    *p++ = '\n';
    for (int i = 0; i < depth; i++) {
      memcpy(p, indent_, indent_length_);
      p += indent_length_;
    }
    out_.grow_to(p);
    return true;
  }

  // The separator before the member or element at `index`.
  bool separator(Py_ssize_t index, int depth) {
    if (index > 0 && !out_.append(',')) return false;
    return !pretty_ || newline(depth);
  }

  bool close(char bracket, int depth) {
    if (pretty_ && !newline(depth)) return false;
    return out_.append(bracket);
  }

  // A list or tuple. Elements are held while written: `default` may change
  // the list, so its length is read again at each step.
  bool sequence(PyObject *o, int depth) {
    const bool is_list = PyList_Check(o);
    auto length = [&] { return is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o); };
    if (length() == 0) return out_.append("[]", 2);
    if (!enter(o, depth) || !out_.append('[')) return false;
    for (Py_ssize_t i = 0; i < length(); i++) {
      if (!separator(i, depth + 1)) return false;
      PyObject *item = is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      Py_INCREF(item);
      const bool ok = value(item, depth + 1);
      Py_DECREF(item);
      if (!ok) return false;
    }
    return close(']', depth);
  }

  // A dict. A subclass is read through its items(), as json reads it.
  bool mapping(PyObject *o, int depth) {
    if (PyDict_GET_SIZE(o) == 0) return out_.append("{}", 2);
    if (!enter(o, depth) || !out_.append('{')) return false;
    if (PyDict_CheckExact(o)) {
      Py_ssize_t position = 0;
      Py_ssize_t index = 0;
      PyObject *key;
      PyObject *member;
      while (PyDict_Next(o, &position, &key, &member)) {
        if (!pair(key, member, index++, depth)) return false;
      }
    } else {
      PyObject *items = PyMapping_Items(o);
      if (!items) return false;
      bool ok = true;
      for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); i++) {
        PyObject *item = PyList_GET_ITEM(items, i);
        ok = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2;
        if (!ok) {
          PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
        } else {
          ok = pair(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), i, depth);
        }
      }
      Py_DECREF(items);
      if (!ok) return false;
    }
    return close('}', depth);
  }

  bool pair(PyObject *key, PyObject *member, Py_ssize_t index, int depth) {
    Py_INCREF(key);
    Py_INCREF(member);
    bool ok = separator(index, depth + 1) && key_text(key) &&
              (pretty_ ? out_.append(": ", 2) : out_.append(':')) && value(member, depth + 1);
    Py_DECREF(key);
    Py_DECREF(member);
    return ok;
  }

  // Keys that are not str are converted as json converts them.
  bool key_text(PyObject *key) {
    if (PyUnicode_Check(key)) return string(key);
    if (!PyFloat_Check(key) && key != Py_True && key != Py_False && key != Py_None && !PyLong_Check(key)) {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.200s",
                   Py_TYPE(key)->tp_name);
      return false;
    }
    if (!out_.append('"')) return false;
    bool ok;
    if (PyFloat_Check(key)) {
      ok = real(key);
    } else if (key == Py_True || key == Py_False || key == Py_None) {
      ok = value(key, 0);
    } else {
      ok = integer(key);
    }
    return ok && out_.append('"');
  }

  // Anything else goes through `default`, whose result is written in its
  // place; the object counts as open while it is, so a result that leads
  // back to it is a cycle.
  bool converted(PyObject *o, int depth) {
    if (!default_) {
      PyObject *name = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(o)), "__name__");
      if (name) {
        PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name);
        Py_DECREF(name);
      }
      return false;
    }
    if (!enter(o, depth)) return false;
    PyObject *replacement = PyObject_CallOneArg(default_, o);
    if (!replacement) return false;
    const bool ok = value(replacement, depth + 1);
    Py_DECREF(replacement);
    return ok;
  }

  Output out_;
  PyObject *default_;
  const char *indent_;
  size_t indent_length_;
  bool pretty_;
  bool non_ascii_ = false;
  PyObject *open_[max_depth];
};

// The `indent` argument as json takes it: a number of spaces (none when
// negative) or a str used as it is. Null with TypeError set otherwise; the
// result is UTF-8 bytes.
PyObject *indent_bytes(PyObject *indent) {
  if (PyLong_Check(indent)) {
    const Py_ssize_t spaces = PyLong_AsSsize_t(indent);
    if (spaces == -1 && PyErr_Occurred()) return nullptr;
    PyObject *text = PyBytes_FromStringAndSize(nullptr, spaces > 0 ? spaces : 0);
    if (text) memset(PyBytes_AS_STRING(text), ' ', static_cast<size_t>(PyBytes_GET_SIZE(text)));
    return text;
  }
  if (PyUnicode_Check(indent)) return PyUnicode_AsEncodedString(indent, "utf-8", "surrogatepass");
  PyErr_Format(PyExc_TypeError, "indent must be None, an int or a str, not %.200s", Py_TYPE(indent)->tp_name);
  return nullptr;
}

// Keyword arguments of dumps: `indent` and `default`, nothing else.
bool read_keywords(PyObject *const *values, PyObject *names, PyObject **indent, PyObject **default_fn) {
  const Py_ssize_t count = names ? PyTuple_GET_SIZE(names) : 0;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *name = PyTuple_GET_ITEM(names, i);
    if (PyUnicode_CompareWithASCIIString(name, "indent") == 0) {
      *indent = values[i];
    } else if (PyUnicode_CompareWithASCIIString(name, "default") == 0) {
      *default_fn = values[i];
    } else {
      PyErr_Format(PyExc_TypeError, "dumps() got an unexpected keyword argument '%U'", name);
      return false;
    }
  }
  return true;
}

}  // namespace

PyObject *tovrel_python_dumps(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "dumps() takes exactly 1 positional argument (%zd given)", nargs);
    return nullptr;
  }
  PyObject *indent = Py_None;
  PyObject *default_fn = Py_None;
  if (!read_keywords(args + nargs, kwnames, &indent, &default_fn)) return nullptr;
  PyObject *indent_text = nullptr;
  if (indent != Py_None) {
    indent_text = indent_bytes(indent);
    if (!indent_text) return nullptr;
  }
  Writer writer(default_fn == Py_None ? nullptr : default_fn,
                indent_text ? PyBytes_AS_STRING(indent_text) : nullptr,
                indent_text ? static_cast<size_t>(PyBytes_GET_SIZE(indent_text)) : 0, indent_text != nullptr);
  if (indent_text && !python_objects::is_ascii(PyBytes_AS_STRING(indent_text),
                                               static_cast<size_t>(PyBytes_GET_SIZE(indent_text)))) {
    writer.mark_non_ascii();
  }
  PyObject *result = writer.value(args[0], 0) ? writer.result() : nullptr;
  Py_XDECREF(indent_text);
  return result;
}
