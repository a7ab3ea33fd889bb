// tovrel.loads: JSON text to Python objects, as json.loads gives them.
//
// The core parses the text once into a block of memory this file provides
// (tovrel_parse_with_buffer), so the grammar, its error codes and offsets are
// the core's own. That block holds the stage-1 tape in front of the tree; the
// tape gives each number's text, from which integers are made exactly.
#include "module_functions.h"

#include <cstdlib>
#include <initializer_list>

#include "python_objects.h"

namespace {

// A block for tovrel_parse_with_buffer, kept between calls so that
// repeated loads reuse pages already mapped. Objects made during a call can
// run arbitrary code (a finalizer started by the collector) that calls
// loads again; such a nested call gets a block of its own.
class ParseBlock {
 public:
  ~ParseBlock() {
    release();
    std::free(data_);
  }
  ParseBlock(const ParseBlock &) = delete;
  ParseBlock &operator=(const ParseBlock &) = delete;

  // The shared block when it is free, else an empty one of this call's own.
  ParseBlock() : shared_(!shared_busy_) {
    if (shared_) shared_busy_ = true;
  }

  // Room for `size` bytes, or null.
  void *reserve(size_t size) {
    if (shared_) {
      if (shared_size_ < size) {
        std::free(shared_data_);
        shared_data_ = std::malloc(size);
        shared_size_ = shared_data_ ? size : 0;
      }
      return shared_data_;
    }
    if (size_ < size) {
      std::free(data_);
      data_ = std::malloc(size);
      size_ = data_ ? size : 0;
    }
    return data_;
  }

 private:
  // Gives back the shared block, keeping it unless it grew large.
  void release() {
    if (!shared_) return;
    if (shared_size_ > retained_limit) {
      std::free(shared_data_);
      shared_data_ = nullptr;
      shared_size_ = 0;
    }
    shared_busy_ = false;
    shared_ = false;
  }

  static constexpr size_t retained_limit = size_t{64} << 20;
  static inline void *shared_data_ = nullptr;
  static inline size_t shared_size_ = 0;
  static inline bool shared_busy_ = false;

  bool shared_;
  void *data_ = nullptr;
  size_t size_ = 0;
};

// Bytes tovrel_parse_with_buffer needs at most for `length` bytes of text:
// the record, one tape entry and one node per byte (each token starts at a
// distinct byte), and two bytes of arena per byte (an escaped string of n
// bytes takes at most n + 8 and is at least 5 bytes of text with its
// separator). A first guess for ordinary densities comes before it.
size_t worst_block_size(size_t length) { return 22 * length + 1024; }
size_t usual_block_size(size_t length) { return 6 * length + 65536; }

// The text as the caller gave it, viewed as UTF-8 bytes for the call.
class InputText {
 public:
  ~InputText() {
    if (view_.obj) PyBuffer_Release(&view_);
    Py_XDECREF(encoded_);
  }

  // False with TypeError (or an encoding failure) set.
  bool open(PyObject *data) {
    if (PyBytes_Check(data)) {
      text_ = PyBytes_AS_STRING(data);
      length_ = static_cast<size_t>(PyBytes_GET_SIZE(data));
      return true;
    }
    if (PyUnicode_Check(data)) return open_str(data);
    if (PyByteArray_Check(data) || PyMemoryView_Check(data)) {
      // A buffer export keeps a bytearray from being resized under the parse.
      if (PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) < 0) {
        view_.obj = nullptr;
        if (!PyErr_ExceptionMatches(PyExc_BufferError)) return false;
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "the JSON memoryview must be C-contiguous");
        return false;
      }
      text_ = static_cast<const char *>(view_.buf);
      length_ = static_cast<size_t>(view_.len);
      return true;
    }
    PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes, bytearray or memoryview, not %.200s",
                 Py_TYPE(data)->tp_name);
    return false;
  }

  const char *text() const { return text_; }
  size_t length() const { return length_; }
  bool is_str() const { return is_str_; }

 private:
  // The UTF-8 form a str caches. A str holding lone surrogates has none; it
  // is encoded with them kept, and the parser refuses them as invalid UTF-8.
  bool open_str(PyObject *data) {
    is_str_ = true;
    Py_ssize_t size = 0;
    text_ = PyUnicode_AsUTF8AndSize(data, &size);
    if (!text_) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
      PyErr_Clear();
      encoded_ = PyUnicode_AsEncodedString(data, "utf-8", "surrogatepass");
      if (!encoded_) return false;
      text_ = PyBytes_AS_STRING(encoded_);
      size = PyBytes_GET_SIZE(encoded_);
    }
    length_ = static_cast<size_t>(size);
    return true;
  }

  const char *text_ = nullptr;
  size_t length_ = 0;
  bool is_str_ = false;
  PyObject *encoded_ = nullptr;
  Py_buffer view_ = {};
};

// Characters of UTF-8 text before byte `offset`: every byte but the
// continuation bytes (10xxxxxx) starts one.
size_t characters_before(const char *text, size_t offset) {
  size_t count = 0;
  for (size_t i = 0; i < offset; i++) count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return count;
}

// Raises the module's JSONDecodeError for the core's error at byte `offset`.
PyObject *raise_decode_error(PyObject *module, PyObject *data, const InputText &input, tovrel_error_t error,
                             size_t offset) {
  if (error == TOVREL_ERROR_OOM) return PyErr_NoMemory();
  PyObject *type = PyObject_GetAttrString(module, "JSONDecodeError");
  if (!type) return nullptr;
  const size_t pos = input.is_str() ? characters_before(input.text(), offset) : offset;
  PyObject *exception = PyObject_CallFunction(type, "sOn", tovrel_error_string(error), data,
                                              static_cast<Py_ssize_t>(pos));
  if (exception) {
    PyErr_SetObject(type, exception);
    Py_DECREF(exception);
  }
  Py_DECREF(type);
  return nullptr;
}

// Parses into `block`; a document that ran out of room there is parsed
// again in a block of the largest size the text can need.
tovrel_doc_t *parse_into(ParseBlock &block, const char *text, size_t length) {
  if (length > 0xFFFFFFFFu) return tovrel_parse_with_buffer(text, length, block.reserve(1024), 1024);
  for (size_t size : {usual_block_size(length), worst_block_size(length)}) {
    void *memory = block.reserve(size);
    if (!memory) return nullptr;
    tovrel_doc_t *doc = tovrel_parse_with_buffer(text, length, memory, size);
    if (!doc || doc->is_valid || doc->error != TOVREL_ERROR_OOM) return doc;
  }
  return nullptr;
}

// The stage-1 tape that tovrel_parse_with_buffer lays out right after the
// document record.
const uint32_t *tape_of(const tovrel_doc_t *doc) { return reinterpret_cast<const uint32_t *>(doc + 1); }

}  // namespace

PyObject *tovrel_python_loads(PyObject *module, PyObject *data) {
  InputText input;
  if (!input.open(data)) return nullptr;
  ParseBlock block;
  tovrel_doc_t *doc = parse_into(block, input.text(), input.length());
  PyObject *result;
  if (!doc) {
    result = PyErr_NoMemory();
  } else if (!doc->is_valid) {
    result = raise_decode_error(module, data, input, doc->error, doc->error_offset);
  } else {
    python_objects::TapeNumbers numbers{input.text(), input.text() + input.length(), tape_of(doc)};
    python_objects::TreeConverter converter(doc->nodes, numbers);
    result = converter.value(doc->root.node_idx);
  }
  tovrel_doc_free(doc);
  return result;
}
