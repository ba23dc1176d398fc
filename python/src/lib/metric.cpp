/*
 * Exposes a three-member Python enum type, Metric, whose members are singletons made once when the
 * type is first requested and stored both as class attributes and in a static table. metric_type
 * builds the type on first call; metric_member hands out new references to the stored members;
 * metric_value reads the engine value back out of an instance. Each member's integer code indexes
 * both kSpellings and the members table, so the member stored as COSINE has code 1, prints as
 * Metric.COSINE, hashes to 1 and compares equal to 1. Pickling goes by attribute name, so copies
 * come back as the same object.
 */
#include "metric.h"

#include "binding.h"


namespace zudarav::py {

namespace {

// Instance layout: the standard object header followed by the engine value the member stands for.
struct PyMetric {
  PyObject_HEAD
  Metric metric;
};

// Python spellings by code.
constexpr const char* kSpellings[] = {"L2", "COSINE", "DOT"};

// The code must be a valid index into the three spellings.
const char* spelling(Metric metric) { return kSpellings[metric_code(metric)]; }

// Null until create_type succeeds, so a failed creation is retried on the next metric_type call.
PyTypeObject* type_object = nullptr;
// Created with the type and never released: the members are immortal in
// practice, so identity holds for the life of the process.
PyObject* members[3] = {nullptr, nullptr, nullptr};

PyObject* metric_repr(PyObject* self) {
  return PyUnicode_FromFormat("Metric.%s", spelling(metric_value(self)));
}

// Returns the bare code, which equals the hash of the same Python int, so a member and its code
// land on the same dict or set entry.
Py_hash_t metric_hash(PyObject* self) { return metric_code(metric_value(self)); }

PyObject* metric_int(PyObject* self) {
  return PyLong_FromUnsignedLong(metric_code(metric_value(self)));
}

// Equal to the same member and to its integer code; no ordering.
PyObject* metric_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering comparisons get NotImplemented, so Python raises TypeError for them.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long mine = metric_code(metric_value(self));
  long long theirs;
  if (PyObject_TypeCheck(other, type_object)) {
    theirs = metric_code(metric_value(other));
  } else {
    // Accepts ints and objects with __index__; a float such as 1.0 fails here, and NotImplemented
    // makes Python fall back to identity, so the result is False.
    PyObject* index = PyNumber_Index(other);
    if (index == nullptr) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    theirs = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // An int too large for long long is treated like a non-integer rather than raising.
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // Example: COSINE != 2 gives (1 == 2) == false, which is true.
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

PyObject* metric_reduce(PyObject* self, PyObject*) {
  PyObject* builtins = PyImport_ImportModule("builtins");
  if (builtins == nullptr) return nullptr;
  PyObject* getattr = PyObject_GetAttrString(builtins, "getattr");
  Py_DECREF(builtins);
  if (getattr == nullptr) return nullptr;
  // Builds (getattr, (Metric, "COSINE")); N hands over the getattr reference, O adds one to the
  // type.
  return Py_BuildValue("(N(Os))", getattr, reinterpret_cast<PyObject*>(type_object),
                       spelling(metric_value(self)));
}

PyMethodDef metric_methods[] = {
    {"__reduce__", metric_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickle by name, the way `enum.Enum` does.\n\n"
     "Unpickling looks the member up on the class, so it returns the very same\n"
     "object, and copy.copy / copy.deepcopy return the member itself."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot metric_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Distance metric enum.\n\n"
                    "Members: L2 (squared Euclidean distance), COSINE (one minus the cosine\n"
                    "similarity) and DOT (negated dot product). Smaller is nearer for all three.")},
    {Py_tp_repr, reinterpret_cast<void*>(metric_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(metric_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(metric_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(metric_int)},
    {Py_tp_methods, metric_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes Metric() raise, so the members made in create_type are the only
// instances.
PyType_Spec metric_spec = {
    "zudarav.Metric",
    sizeof(PyMetric),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    metric_slots,
};

PyObject* new_member(PyTypeObject* type, Metric metric) {
  PyObject* member = type->tp_alloc(type, 0);
  if (member != nullptr) reinterpret_cast<PyMetric*>(member)->metric = metric;
  return member;
}

// Creates the type with its three members as class attributes.
PyTypeObject* create_type() {
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&metric_spec));
  if (type == nullptr) return nullptr;
  PyObject* made[3] = {nullptr, nullptr, nullptr};
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
    uint32_t code = metric_code(metric);
    made[code] = new_member(type, metric);
    // The type is immutable to Python code, so its dict is filled directly.
    if (made[code] == nullptr || PyDict_SetItemString(type->tp_dict, kSpellings[code], made[code]) < 0) {
      // Members already placed in the dict keep a reference there and are released with the type.
      for (PyObject* m : made) Py_XDECREF(m);
      Py_DECREF(type);
      return nullptr;
    }
  }
  // Needed after writing tp_dict directly so attribute lookups do not serve stale cached results.
  PyType_Modified(type);
  // Published only once all three succeed, so members is either fully set or left all null.
  for (int code = 0; code < 3; ++code) members[code] = made[code];
  return type;
}

}  // namespace

PyTypeObject* metric_type() {
  // Every caller holds the interpreter lock, which makes this creation once-only.
  if (type_object == nullptr) type_object = create_type();
  return type_object;
}

PyObject* metric_member(Metric metric) {
  // The returned reference is new; the caller must release it.
  if (metric_type() == nullptr) return nullptr;
  PyObject* member = members[metric_code(metric)];
  Py_INCREF(member);
  return member;
}

// No type check: the argument must be a Metric instance.
Metric metric_value(PyObject* member) { return reinterpret_cast<PyMetric*>(member)->metric; }

}  // namespace zudarav::py
