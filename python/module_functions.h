// The module's functions written against the CPython interface directly:
// they are called per document, where a binding layer's dispatch would be a
// large share of the time for small texts.
#ifndef TOVREL_PYTHON_MODULE_FUNCTIONS_H
#define TOVREL_PYTHON_MODULE_FUNCTIONS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// loads(data, /): METH_O.
PyObject *tovrel_python_loads(PyObject *module, PyObject *data);

// dumps(obj, /, *, indent=None, default=None): METH_FASTCALL | METH_KEYWORDS.
PyObject *tovrel_python_dumps(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

#endif
