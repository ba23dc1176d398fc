/*
 * Argument binding and docstring building for the extension's methods. bind fills an array with
 * one borrowed object per Signature parameter, in parameter order, from either vectorcall arrays
 * or a tuple and dict. Any count, duplicate or unknown-keyword error is raised with messages
 * shaped like Python's own. documented and fastcall_method turn the same Signature into a text
 * signature plus per-parameter notes, stored in strings that live for the whole process. The
 * remaining helpers serve GC types and attach "while processing" notes to pending exceptions.
 */
#include "binding.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace zudarav::py {

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // Examples: one name gives 'a'; two give 'a' and 'b'; three give 'a', 'b', and 'c'.
    if (i > 0) text += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) text += "and ";
    text += "'" + std::string(names[i]) + "'";
  }
  return text;
}

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  const int max = sig.positional;
  // Example: kNew, with required 1 and positional 6, given 7 arguments, reports "takes from 1 to 6
  // positional arguments but 7 were given".
  std::string takes = sig.required < max
                          ? "from " + std::to_string(sig.required) + " to " + std::to_string(max)
                          : std::to_string(max);
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given",
               sig.callable, takes.c_str(), max == 1 ? "" : "s", given,
               given == 1 ? "was" : "were");
  return false;
}

// Shared core: positional values, then keyword names with their values.
bool bind_core(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
               PyObject* const* kwvalues, PyObject* const* kwkeys, Py_ssize_t nkw,
               PyObject** out) {
  const int count = static_cast<int>(sig.params.size());
  const Param* params = sig.params.begin();
  if (nargs > sig.positional) return too_many_positional(sig, nargs);
  // Every slot is reset first, so a parameter not supplied by position reads null until a keyword
  // fills it.
  for (int i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = kwkeys[k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.callable);
      return false;
    }
    int index = -1;
    for (int i = 0; i < count; ++i) {
      // The match is exact against the ASCII parameter names. A key matching none is reported as
      // unexpected.
      if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) index = i;
    }
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   sig.callable, key);
      return false;
    }
    // A keyword naming a parameter already filled, by position or by an earlier keyword, is a
    // TypeError.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.callable,
                   params[index].name);
      return false;
    }
    out[index] = kwvalues[k];
  }
  std::vector<const char*> missing;
  // Only the first `required` parameters are checked. Every missing one is listed in a single
  // message.
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(params[i].name);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                 sig.callable, missing.size(), missing.size() == 1 ? "" : "s",
                 quoted_list(missing).c_str());
    return false;
  }
  return true;
}

// "name(" for a callable spelled "Class.name", "Class(" for its __new__.
std::string signature_head(const Signature& sig, bool as_init) {
  const std::string callable = sig.callable;
  const size_t dot = callable.find('.');
  std::string name = callable.substr(dot + 1);
  // Examples: "ApproxIndex.__new__" becomes "ApproxIndex(", or "__init__($self" when as_init is
  // true. "ApproxIndex.add" becomes "add($self", and the static load becomes "load(".
  if (name == "__new__") name = as_init ? "__init__" : callable.substr(0, dot);
  const bool takes_self = !sig.is_static && name != callable.substr(0, dot);
  return name + (takes_self ? "($self" : "(");
}

std::string text_signature(const Signature& sig, bool as_init) {
  std::string text = signature_head(sig, as_init);
  // After "($self" the first parameter already needs a ", " separator. After a bare "(" it does
  // not.
  bool first = text.back() == '(';
  int i = 0;
  for (const Param& param : sig.params) {
    text += first ? "" : ", ";
    first = false;
    // The marker goes before the first parameter past the positional count, so kNew's prune and
    // quantize come out as "*, prune='nearest', ...".
    if (i++ == sig.positional) text += "*, ";
    text += param.name;
    if (param.shown_default != nullptr) text += std::string("=") + param.shown_default;
  }
  return text + ")";
}

// Method tables point at their docstrings for as long as the process runs.
const char* kept_for_good(std::string text) {
  static std::deque<std::string> kept;
  // A deque never moves its existing elements on emplace_back, so every pointer handed out earlier
  // stays valid.
  return kept.emplace_back(std::move(text)).c_str();
}

}  // namespace

const char* documented(const Signature& sig, const char* body, bool as_init) {
  std::string doc = text_signature(sig, as_init) + "\n--\n\n" + body;
  for (const Param& param : sig.params) {
    if (param.doc == nullptr) continue;
    // Each documented parameter follows a blank line unless the text so far already ends in a
    // newline.
    if (doc.back() != '\n') doc += "\n\n";
    doc += std::string("`") + param.name + "`: " + param.doc;
  }
  return kept_for_good(std::move(doc));
}

PyMethodDef fastcall_method(const Signature& sig, FastcallFn fn, const char* body,
                            int extra_flags) {
  // Requires a dot in sig.callable. The Python-visible name is the part after the first dot.
  const char* name = std::strchr(sig.callable, '.') + 1;
  // The function pointer is cast through a generic function pointer type on its way to
  // PyCFunction.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_FASTCALL | METH_KEYWORDS | extra_flags, documented(sig, body)};
}

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
  // PyVectorcall_NARGS strips the offset flag bit. Keyword values sit in args right after the
  // positional ones, in kwnames order.
  nargs = PyVectorcall_NARGS(nargs);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* const* keys = kwnames ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  return bind_core(sig, args, nargs, args + nargs, keys, nkw, out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  std::vector<PyObject*> keys, values;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next yields borrowed references in dict order, so the keys and values are collected
    // without changing reference counts.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      keys.push_back(key);
      values.push_back(value);
    }
  }
  return bind_core(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), values.data(),
                   keys.data(), static_cast<Py_ssize_t>(keys.size()), out);
}

int traverse_type_only(PyObject* self, visitproc visit, void* arg) {
  // A heap type's instances must visit their type so the GC can see that reference.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int clear_nothing(PyObject*) { return 0; }

void add_processing_note(const char* param) {
  PyObject *type, *value, *traceback;
  // Requires a pending exception. The exception is fetched and normalized so that add_note can be
  // called on a real exception instance.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
  PyObject* added = note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
  Py_XDECREF(note);
  if (added == nullptr) {
    // The original failure matters more than a note that could not be added.
    PyErr_Clear();
  }
  Py_XDECREF(added);
  // PyErr_Restore takes over the three fetched references, so the original exception is pending
  // again, with the note if adding it succeeded.
  PyErr_Restore(type, value, traceback);
}

}  // namespace zudarav::py
