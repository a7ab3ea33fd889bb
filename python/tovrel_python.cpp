// The Python module `tovrel`: parse JSON text or a file, report the outcome,
// and navigate the resulting values read-only; convert between JSON text and
// Python objects (loads, dumps and their file forms, in module_functions.h).
// Parsing is the core's; this file converts between Python objects and core
// handles, and turns failures into exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module_functions.h"
#include "python_objects.h"
#include "tovrel.h"

namespace py = pybind11;

namespace {

// Raises `type` with `message` kept whole. The standard translation goes
// through a C string, which would cut a message at a NUL byte taken from the
// caller's key, path or pointer; bytes arguments that are not UTF-8 are shown
// as backslash escapes instead of failing the decode.
[[noreturn]] void raise_with_message(PyObject *type, const std::string &message) {
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
  if (!text) throw py::error_already_set();
  py::set_error(type, text);
  throw py::error_already_set();
}

// Native record behind `Document`. It owns the core document and what the
// core parsed: strings without escapes point into that text, so the
// document must go first. Members are destroyed after the destructor body
// runs, which gives exactly that order. The text is the caller's own bytes
// object or str (its cached UTF-8 form), which never change, or a copy.
struct PyDocument {
  tovrel_doc_t *doc;
  bool own_doc;
  std::string json_copy;
  py::object source;

  PyDocument(tovrel_doc_t *d, bool own) : doc(d), own_doc(own) {}
  PyDocument(const PyDocument &) = delete;
  PyDocument &operator=(const PyDocument &) = delete;
  ~PyDocument() {
    if (doc && own_doc) tovrel_doc_free(doc);
  }

  bool is_valid() const { return doc && doc->is_valid; }
  const char *error() const { return doc ? tovrel_error_string(doc->error) : "empty document"; }
  size_t error_offset() const { return doc ? doc->error_offset : 0; }
};

// Native record behind `Value`: a core handle plus a strong reference to the
// Python `Document` it came from, which keeps the core document alive.
struct PyValue {
  py::object doc_ref;
  tovrel_val_t val;

  PyValue(const py::object &ref, tovrel_val_t v) : doc_ref(ref), val(v) {}

  tovrel_type_t get_type() const { return tovrel_get_type(val); }
  bool is_null() const { return tovrel_is_null(val); }
  size_t size() const { return tovrel_size(val); }

  bool get_bool() const {
    require(TOVREL_BOOL, "value is not a boolean");
    return tovrel_bool(val);
  }

  double get_num() const {
    require(TOVREL_NUMBER, "value is not a number");
    return tovrel_num(val);
  }

  int64_t get_int() const {
    require(TOVREL_NUMBER, "value is not a number");
    return tovrel_int(val);
  }

  // Exactly the node's bytes: strings may hold NUL bytes.
  py::str get_str() const {
    require(TOVREL_STRING, "value is not a string");
    return py::str(tovrel_str(val), tovrel_str_len(val));
  }

  PyValue get(const std::string &key) const {
    require(TOVREL_OBJECT, "value is not an object");
    tovrel_val_t found = tovrel_get_len(val, key.data(), key.size());
    if (!tovrel_valid(found)) raise_with_message(PyExc_KeyError, "key '" + key + "' not found");
    return child(found);
  }

  PyValue get_index(size_t index) const {
    require(TOVREL_ARRAY, "value is not an array");
    if (index >= size()) throw py::index_error("index out of range");
    return child(tovrel_get_index(val, index));
  }

  // Relative to this value. The resolver reads a C string, so a path holding
  // a NUL byte would be cut short and designate some other value; such a path
  // names a member the resolver cannot reach, and resolves to nothing.
  PyValue pointer(const std::string &path) const {
    tovrel_val_t found = tovrel_make_null_handle();
    if (path.find('\0') == std::string::npos) found = tovrel_pointer_get(val, path.c_str());
    if (!tovrel_valid(found)) {
      raise_with_message(PyExc_RuntimeError, "json pointer '" + path + "' could not be resolved");
    }
    return child(found);
  }

  bool contains(const std::string &key) const {
    return get_type() == TOVREL_OBJECT && tovrel_valid(tovrel_get_len(val, key.data(), key.size()));
  }

  std::vector<std::string> keys() const {
    require(TOVREL_OBJECT, "value is not an object");
    std::vector<std::string> names;
    names.reserve(size());
    for_each_member([&](const tovrel_iter_t &it) { names.push_back(key_text(it)); });
    return names;
  }

  // Empty for scalars: only containers have members to list.
  std::vector<PyValue> values() const {
    std::vector<PyValue> members;
    members.reserve(size());
    for_each_member([&](const tovrel_iter_t &it) { members.push_back(child(it.value)); });
    return members;
  }

  // Numbers become floats: the tree keeps doubles only.
  py::object to_python() const {
    python_objects::TreeConverter converter(val.doc->nodes, python_objects::DoubleNumbers{});
    PyObject *converted = converter.value(val.node_idx);
    if (!converted) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(converted);
  }

  std::vector<std::pair<std::string, PyValue>> items() const {
    require(TOVREL_OBJECT, "value is not an object");
    std::vector<std::pair<std::string, PyValue>> members;
    members.reserve(size());
    for_each_member(
        [&](const tovrel_iter_t &it) { members.emplace_back(key_text(it), child(it.value)); });
    return members;
  }

private:
  void require(tovrel_type_t type, const char *message) const {
    if (get_type() != type) throw std::runtime_error(message);
  }

  PyValue child(tovrel_val_t v) const { return PyValue(doc_ref, v); }

  static std::string key_text(const tovrel_iter_t &it) {
    return std::string(tovrel_str(it.key), tovrel_str_len(it.key));
  }

  // Visits the members of an array or object in document order; nothing for
  // any other value.
  template <typename Visit>
  void for_each_member(Visit &&visit) const {
    tovrel_iter_t it = tovrel_iter_init(val);
    while (tovrel_iter_next(&it)) visit(it);
  }
};

// The record and its reference count are one allocation. bytes and str are
// immutable, so the core parses their bytes in place; a bytearray may change
// after the call and is copied. A str with lone surrogates has no UTF-8
// form and is refused like any other argument type.
std::shared_ptr<PyDocument> parse_text(const py::object &json) {
  auto record = std::make_shared<PyDocument>(nullptr, true);
  const char *text = nullptr;
  Py_ssize_t length = 0;
  PyObject *arg = json.ptr();
  if (PyBytes_Check(arg)) {
    text = PyBytes_AS_STRING(arg);
    length = PyBytes_GET_SIZE(arg);
    record->source = json;
  } else if (PyUnicode_Check(arg)) {
    text = PyUnicode_AsUTF8AndSize(arg, &length);
    if (!text) {
      PyErr_Clear();
      throw py::type_error("parse(): a str argument must be encodable as UTF-8");
    }
    record->source = json;
  } else if (PyByteArray_Check(arg)) {
    record->json_copy.assign(PyByteArray_AS_STRING(arg), static_cast<size_t>(PyByteArray_GET_SIZE(arg)));
    text = record->json_copy.data();
    length = static_cast<Py_ssize_t>(record->json_copy.size());
  } else {
    throw py::type_error(std::string("parse(): the JSON text must be str, bytes or bytearray, not ") +
                         Py_TYPE(arg)->tp_name);
  }
  record->doc = tovrel_parse(text, static_cast<size_t>(length));
  if (!record->doc) throw std::runtime_error("failed to allocate document");
  return record;
}

// A path holding a NUL byte names no file; passing it on as a C string would
// open the file named by its first part instead.
std::shared_ptr<PyDocument> read_json_file(const std::string &path) {
  auto record = std::make_shared<PyDocument>(nullptr, true);
  if (path.find('\0') == std::string::npos) record->doc = tovrel_read_file(path.c_str());
  if (!record->doc) raise_with_message(PyExc_RuntimeError, "failed to read or parse file: " + path);
  return record;
}

// Takes the Python object, not just the record: the Value must refer to it.
PyValue document_root(const py::object &self) {
  const auto &record = self.cast<const PyDocument &>();
  if (!record.is_valid()) throw std::runtime_error("invalid document");
  return PyValue(self, record.doc->root);
}

void register_type(py::module_ &m) {
  py::enum_<tovrel_type_t>(m, "Type", "Type of a JSON value.")
      .value("NULL", TOVREL_NULL)
      .value("BOOL", TOVREL_BOOL)
      .value("NUMBER", TOVREL_NUMBER)
      .value("STRING", TOVREL_STRING)
      .value("ARRAY", TOVREL_ARRAY)
      .value("OBJECT", TOVREL_OBJECT)
      .export_values();
}

void register_document(py::module_ &m) {
  py::class_<PyDocument, std::shared_ptr<PyDocument>>(
      m, "Document", "Outcome of a parse: validity, error message and offset, and the root value.")
      .def_property_readonly("is_valid", &PyDocument::is_valid, "True when the text was valid JSON.")
      .def_property_readonly("error", &PyDocument::error, "Error message; \"success\" when valid.")
      .def_property_readonly("error_offset", &PyDocument::error_offset,
                             "Byte offset of the error in the UTF-8 text; 0 when valid.")
      .def_property_readonly("root", &document_root,
                             "Root value; RuntimeError when the document is not valid.");
}

void register_value(py::module_ &m) {
  py::class_<PyValue>(m, "Value", "A read-only view of one JSON value of a document.")
      .def_property_readonly("type", &PyValue::get_type, "Type of the value.")
      .def_property_readonly("is_null", &PyValue::is_null, "True for JSON null.")
      .def("get_bool", &PyValue::get_bool, "The boolean; RuntimeError for other types.")
      .def("get_num", &PyValue::get_num, "The number as a float; RuntimeError for other types.")
      .def("get_int", &PyValue::get_int,
           "The number truncated toward zero to 64 bits (the smallest 64-bit integer when out of "
           "range); RuntimeError for other types.")
      .def("get_str", &PyValue::get_str, "The string; RuntimeError for other types.")
      .def("size", &PyValue::size, "Members of an object, elements of an array, else 0.")
      .def("get", &PyValue::get, "Value of the first member with this key.")
      .def("get_index", &PyValue::get_index, "Element at this position of an array.")
      .def("pointer", &PyValue::pointer, "Value designated by a JSON Pointer relative to this one.")
      .def("__len__", &PyValue::size)
      .def("__getitem__", &PyValue::get)
      .def("__getitem__", &PyValue::get_index)
      .def("__contains__", &PyValue::contains)
      .def("keys", &PyValue::keys, "Keys of an object in document order, duplicates included.")
      .def("values", &PyValue::values, "Values of an object or elements of an array; [] otherwise.")
      .def("items", &PyValue::items, "(key, value) pairs of an object in document order.")
      .def("to_python", &PyValue::to_python,
           "The value and everything below it as dict, list, str, float, bool and None.");
}

// Defined in Python: the exception must subclass json's, and the file forms
// are a read or a write around loads and dumps.
constexpr const char *python_definitions = R"py(
import json as _json


class JSONDecodeError(_json.JSONDecodeError):
    """Raised by loads and load for text that is not valid JSON.

    A subclass of json.JSONDecodeError (so of ValueError) with the same
    attributes: msg, doc (the input as given), pos (a character index into a
    str, a byte offset into anything else), lineno and colno.
    """

    def __init__(self, msg, doc, pos):
        if isinstance(doc, str):
            super().__init__(msg, doc, pos)
            return
        text = bytes(doc)
        lineno = text.count(b"\n", 0, pos) + 1
        colno = pos - text.rfind(b"\n", 0, pos)
        ValueError.__init__(self, "%s: line %d column %d (byte %d)" % (msg, lineno, colno, pos))
        self.msg = msg
        self.doc = doc
        self.pos = pos
        self.lineno = lineno
        self.colno = colno


def load(fp, /):
    """Reads the whole file object (text or binary) and returns loads() of it."""
    return loads(fp.read())


def dump(obj, fp, /, **kw):
    """Writes dumps(obj, **kw) to the text file object fp."""
    fp.write(dumps(obj, **kw))


del _json
)py";

void register_conversions(py::module_ &m) {
  static PyMethodDef functions[] = {
      {"loads", tovrel_python_loads, METH_O,
       "loads(data, /)\n--\n\nThe Python objects of the JSON text data (str, bytes, bytearray or a "
       "C-contiguous memoryview of UTF-8), as json.loads gives them. JSONDecodeError for invalid text."},
      {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tovrel_python_dumps)),
       METH_FASTCALL | METH_KEYWORDS,
       "dumps(obj, /, *, indent=None, default=None)\n--\n\nThe JSON text of obj as a str, as "
       "json.dumps(obj, ensure_ascii=False) writes it: compact separators without indent. default(o) "
       "replaces objects of other types."},
      {nullptr, nullptr, 0, nullptr}};
  if (PyModule_AddFunctions(m.ptr(), functions) < 0) throw py::error_already_set();
  py::exec(python_definitions, m.attr("__dict__"));
}

}  // namespace

// Sub-interpreters may import the module as long as they share the main
// interpreter lock: every call runs with that lock held.
PYBIND11_MODULE(tovrel, m, py::multiple_interpreters::shared_gil()) {
  m.doc() =
      "tovrel: high performance JSON parser\n\n"
      "Read-only access from Python to the tovrel core library, through these bindings";
  register_type(m);
  register_document(m);
  register_value(m);
  m.def("parse", &parse_text,
        "Parses JSON text given as str (as UTF-8), bytes or bytearray. Invalid text gives a "
        "Document that reports the error.");
  m.def("read_file", &read_json_file,
        "Reads and parses the file at a path given as str, bytes or bytearray.");
  register_conversions(m);
}
