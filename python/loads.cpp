// tovrel.loads: JSON text to Python objects, as json.loads gives them.
//
// The core's stage 1 indexes the text and its stage-2 walk checks the
// grammar, so the accepted texts, the error codes and the offsets are the
// core's own; the walk hands each value to the sink below, which builds the
// Python objects directly, with no node tree in between. Integers arrive
// as text, from which they are made exactly.
#include "module_functions.h"

#include <cstdlib>

#include "parse/parse.h"
#include "python_objects.h"

namespace {

// A stage-1 tape kept between calls, so that repeated loads reuse its
// memory. Objects made during a call can run arbitrary code (a finalizer
// started by the collector) that calls loads again; such a nested call gets
// a tape of its own.
class Tape {
 public:
  Tape() : shared_(!shared_busy_) {
    if (shared_) shared_busy_ = true;
    tape_ = shared_ ? shared_tape_ : tovrel_tape_t{};
    tape_.count = 0;
  }
  Tape(const Tape &) = delete;
  Tape &operator=(const Tape &) = delete;

  // Gives a large tape back to the system; keeps a shared one otherwise.
  ~Tape() {
    if (!shared_ || tape_.capacity > retained_entries) {
      tovrel_tape_free(&tape_);
      tape_ = tovrel_tape_t{};
    }
    if (shared_) {
      shared_tape_ = tape_;
      shared_busy_ = false;
    }
  }

  // Room for about `entries` entries to start with (stage 1 grows it); false
  // when there is none.
  bool reserve(size_t entries) {
    if (tape_.indices && tape_.capacity >= entries) return true;
    tovrel_tape_free(&tape_);
    tape_ = tovrel_tape_t{};
    return tovrel_tape_init(&tape_, entries, nullptr);
  }

  tovrel_tape_t *get() { return &tape_; }

 private:
  static constexpr size_t retained_entries = size_t{4} << 20;
  static inline tovrel_tape_t shared_tape_ = {};
  static inline bool shared_busy_ = false;

  bool shared_;
  tovrel_tape_t tape_;
};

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

// A stack kept between calls like the tape: a large array's elements all
// wait on it, so a stack made anew for each call would grow again, copy and
// fault in fresh pages every time. A nested call (from a finalizer) gets a
// stack of its own. The entries are plain data: whoever pushed references
// lets them go.
template <typename Entry>
class SharedStack {
 public:
  SharedStack() : shared_(!shared_busy_) {
    if (shared_) {
      shared_busy_ = true;
      base_ = shared_base_;
      capacity_ = shared_capacity_;
    }
  }
  SharedStack(const SharedStack &) = delete;
  SharedStack &operator=(const SharedStack &) = delete;

  // Gives a large block back to the system; keeps a shared one otherwise.
  ~SharedStack() {
    if (!shared_ || capacity_ > retained_entries) {
      PyMem_Free(base_);
      base_ = nullptr;
      capacity_ = 0;
    }
    if (shared_) {
      shared_base_ = base_;
      shared_capacity_ = capacity_;
      shared_busy_ = false;
    }
  }

  // Inlined into the walk, with the growth out of line and away from
  // `this`, so the stack's fields can stay in registers between values.
  [[gnu::always_inline]] bool reserve() {
    if (size_ < capacity_) return true;
    const Block block = grown(base_, capacity_);
    if (!block.base) return false;
    base_ = block.base;
    capacity_ = block.capacity;
    return true;
  }

  // After reserve(): there is room.
  [[gnu::always_inline]] void push(Entry value) { base_[size_++] = value; }

  // The last `count` entries, which the caller takes over with drop().
  Entry *top(size_t count) { return base_ + size_ - count; }
  void drop(size_t count) { size_ -= count; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t first_entries = 256;
  static constexpr size_t retained_entries = size_t{1} << 17;
  static inline Entry *shared_base_ = nullptr;
  static inline size_t shared_capacity_ = 0;
  static inline bool shared_busy_ = false;

  struct Block {
    Entry *base;
    size_t capacity;
  };

  // The stack's block doubled (its entries kept), or a null base when there
  // is no memory, with the old block still held.
  [[gnu::noinline]] static Block grown(Entry *base, size_t capacity) {
    const size_t doubled = capacity ? capacity * 2 : first_entries;
    auto *block = static_cast<Entry *>(PyMem_Realloc(base, doubled * sizeof(Entry)));
    return {block, doubled};
  }

  bool shared_;
  Entry *base_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Builds Python objects from the values the stage-2 walk reports. Values
// wait on the stack until their container closes; the container then takes
// the last `count` values (an object's keys and values alternating) off it.
// A float waits as its double, on a stack of its own, with a null entry
// holding its place among the values: its object is made when its
// container closes, in a short loop, so that the walk calls no allocator
// for it and keeps its own state in registers. What is left on the stacks
// after a failure is released with the sink.
class PythonSink {
 public:
  PythonSink() : cache_keys_(python_objects::KeyCache::usable()) {}
  PythonSink(const PythonSink &) = delete;
  PythonSink &operator=(const PythonSink &) = delete;
  ~PythonSink() {
    release(stack_.top(stack_.size()), stack_.size());
    PyMem_Free(scratch_);
  }

  [[gnu::always_inline]] bool reserve() { return stack_.reserve(); }

  // Decoded strings are converted as soon as they are reported, so one
  // scratch block serves them all.
  char *string_buffer(size_t size) {
    if (size > scratch_size_) {
      char *scratch = static_cast<char *>(PyMem_Realloc(scratch_, size));
      if (!scratch) return nullptr;
      scratch_ = scratch;
      scratch_size_ = size;
    }
    return scratch_;
  }

  bool string(const char *bytes, uint32_t len, bool is_key) {
    return push(is_key && cache_keys_ ? python_objects::key_cache().get(bytes, len)
                                      : python_objects::make_str(bytes, len));
  }

  // Integers come as text, so that ints of any size are exact; every other
  // number is a float, the core's correctly rounded double.
  static constexpr bool takes_integers = true;
  bool integer(const char *text, size_t len, uint64_t magnitude) {
    return push(python_objects::exact_integer(text, len, magnitude));
  }
  [[gnu::always_inline]] bool number(const char *, size_t, double value) {
    if (!floats_.reserve()) return false;
    floats_.push(value);
    stack_.push(nullptr);
    return true;
  }

  bool boolean(bool value) { return push(Py_NewRef(value ? Py_True : Py_False)); }
  bool null() { return push(Py_NewRef(Py_None)); }
  bool begin_container(bool) { return true; }

  bool end_container(bool is_object, uint32_t count) {
    return is_object ? end_object(count) : end_array(count);
  }

  // The root value, once the walk succeeded: a new reference, or null with
  // the Python exception set.
  PyObject *take_root() {
    PyObject *root = *stack_.top(1);
    stack_.drop(1);
    return root ? root : take_float();
  }

 private:
  // Called after reserve(), so there is room.
  [[gnu::always_inline]] bool push(PyObject *value) {
    if (!value) return false;
    stack_.push(value);
    return true;
  }

  // Lets go of the references among `count` values (floats hold none).
  static void release(PyObject **values, size_t count) {
    for (size_t i = 0; i < count; i++) Py_XDECREF(values[i]);
  }

  // The float object of the oldest double among the last `waiting` ones.
  PyObject *make_float(size_t waiting) { return PyFloat_FromDouble(*floats_.top(waiting)); }

  // The float object of the last double, taken off its stack.
  PyObject *take_float() {
    PyObject *value = make_float(1);
    floats_.drop(1);
    return value;
  }

  // Floats among every `step`-th of the `count` values at `values`.
  static size_t waiting_floats(PyObject *const *values, size_t count, size_t step) {
    size_t floats = 0;
    for (size_t i = 0; i < count; i += step) floats += values[i] == nullptr;
    return floats;
  }

  // The list takes over the references of its elements. Should a float
  // fail to be made, the list lets go of the elements it holds and the
  // rest are released here.
  bool end_array(uint32_t count) {
    PyObject *list = PyList_New(count);
    if (!list) return false;
    PyObject **elements = stack_.top(count);
    size_t floats = waiting_floats(elements, count, 1);
    const size_t taken = floats;
    bool complete = true;
    // Element by element: a block copy of a short list would read the
    // stack in wider loads than the pushes stored, which waits for them.
    for (uint32_t i = 0; i < count; i++) {
      PyObject *element = elements[i] ? elements[i] : make_float(floats--);
      if (!element) {
        release(elements + i + 1, count - i - 1);
        complete = false;
        break;
      }
      PyList_SET_ITEM(list, i, element);
    }
    stack_.drop(count);
    floats_.drop(taken);
    if (!complete) {
      Py_DECREF(list);
      return false;
    }
    stack_.push(list);
    return true;
  }

  // Members are set in document order, so a repeated key keeps its first
  // position and takes its last value, as json does.
  bool end_object(uint32_t count) {
    PyObject *dict = _PyDict_NewPresized(count);
    if (!dict) return false;
    const size_t entries = 2 * size_t{count};
    PyObject **members = stack_.top(entries);
    size_t floats = waiting_floats(members + 1, entries, 2);
    const size_t taken = floats;
    bool complete = true;
    // Each member's references are let go right after the dict took its
    // own, while the objects are still at hand.
    for (size_t i = 0; i < entries; i += 2) {
      PyObject *value = members[i + 1] ? members[i + 1] : make_float(floats--);
      if (!value || PyDict_SetItem(dict, members[i], value) < 0) {
        Py_DECREF(members[i]);
        Py_XDECREF(value);
        release(members + i + 2, entries - i - 2);
        complete = false;
        break;
      }
      Py_DECREF(members[i]);
      Py_DECREF(value);
    }
    stack_.drop(entries);
    floats_.drop(taken);
    if (!complete) {
      Py_DECREF(dict);
      return false;
    }
    stack_.push(dict);
    return true;
  }

  SharedStack<PyObject *> stack_;
  SharedStack<double> floats_;
  char *scratch_ = nullptr;
  size_t scratch_size_ = 0;
  bool cache_keys_;
};

// Stage 1 into `tape`, with what it proved about the strings in `facts`;
// false with the error and offset the core's parse records when it fails.
bool index_text(Tape &tape, const char *text, size_t length, tovrel_string_facts *facts,
                tovrel_stage2_outcome *failure) {
  if (length > 0xFFFFFFFFu) {
    *failure = {TOVREL_ERROR_TOO_LARGE, 0};
    return false;
  }
  if (!tape.reserve(length < 2048 ? 256 : length / 8)) {
    *failure = {TOVREL_ERROR_OOM, 0};
    return false;
  }
  bool out_of_memory;
  if (tovrel_index_heap_tape(text, length, tape.get(), facts, &out_of_memory)) return true;
  tovrel_doc_t doc = {};
  if (out_of_memory) doc.error = TOVREL_ERROR_OOM;
  tovrel_record_stage1_failure(&doc, text, length);
  *failure = {doc.error, doc.error_offset};
  return false;
}

// One walk in a function of its own. The walk is always inlined, for the
// tree sink whose fields then stay in registers; three copies of it inlined
// into walk_for made this sink's loop slower.
template <tovrel_string_facts Facts, tovrel_tape_end End = tovrel_tape_end::any>
[[gnu::noinline]] tovrel_stage2_outcome walk_with(PythonSink &sink, const char *text, size_t length,
                                                  const tovrel_tape_t *tape) {
  return tovrel_stage2_walk<PythonSink, Facts, End>(sink, text, length, tape);
}

// The walk for a tape with `Facts`, by the variant for its last token.
template <tovrel_string_facts Facts>
tovrel_stage2_outcome walk_by_end(PythonSink &sink, const char *text, size_t length, const tovrel_tape_t *tape) {
  if (tovrel_tape_closes<Facts>(text, tape)) {
    return walk_with<Facts, tovrel_tape_end::closes>(sink, text, length, tape);
  }
  return walk_with<Facts>(sink, text, length, tape);
}

// The walk with string checks the indexer's proof has settled left out.
tovrel_stage2_outcome walk_for(tovrel_string_facts facts, PythonSink &sink, const char *text, size_t length,
                               const tovrel_tape_t *tape) {
  switch (facts) {
    case tovrel_string_facts::no_backslash:
      return walk_by_end<tovrel_string_facts::no_backslash>(sink, text, length, tape);
    case tovrel_string_facts::marked:
      return walk_by_end<tovrel_string_facts::marked>(sink, text, length, tape);
    case tovrel_string_facts::none:
      break;
  }
  return walk_with<tovrel_string_facts::none>(sink, text, length, tape);
}

}  // namespace

PyObject *tovrel_python_loads(PyObject *module, PyObject *data) {
  InputText input;
  if (!input.open(data)) return nullptr;
  Tape tape;
  tovrel_string_facts facts;
  tovrel_stage2_outcome outcome;
  if (!index_text(tape, input.text(), input.length(), &facts, &outcome)) {
    return raise_decode_error(module, data, input, outcome.error, outcome.offset);
  }
  PythonSink sink;
  outcome = walk_for(facts, sink, input.text(), input.length(), tape.get());
  if (outcome.error == TOVREL_SUCCESS) return sink.take_root();
  // The sink refused a value: its Python exception stands.
  if (outcome.error == TOVREL_ERROR_OOM && PyErr_Occurred()) return nullptr;
  return raise_decode_error(module, data, input, outcome.error, outcome.offset);
}
