// Module start-up: one execution step adds the version, the classes and
// __all__. Type objects are created once per process and shared by every
// later import of the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "classes.h"
#include "metric.h"

namespace zudarav::py {

namespace {

constexpr const char* kVersion = "0.1.1";

int add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return -1;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

int append_name(PyObject* list, const char* name) {
  PyObject* text = PyUnicode_FromString(name);
  if (text == nullptr) return -1;
  int status = PyList_Append(list, text);
  Py_DECREF(text);
  return status;
}

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// The classes in the order they are added; __all__ lists them in this
// order, then "__version__".
constexpr ClassEntry kClasses[] = {
    {"Metric", metric_type},
    {"FlatIndex", flat_index_type},
    {"ApproxIndex", approx_index_type},
    {"DiskIndex", disk_index_type},
    {"DiskIndexBuilder", disk_index_builder_type},
};

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  for (const ClassEntry& entry : kClasses) {
    if (add_type(module, entry.name, entry.type()) < 0) return -1;
  }
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  for (const ClassEntry& entry : kClasses) {
    if (append_name(all, entry.name) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  if (append_name(all, "__version__") < 0 ||
      PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zudarav",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zudarav::py

PyMODINIT_FUNC PyInit_zudarav(void) { return PyModuleDef_Init(&zudarav::py::module_def); }
