// The one place where engine errors become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "base/error.h"

namespace zudarav::py {

// Raises the Python exception for an engine error; always returns nullptr.
PyObject* to_pyerr(const LumraError& error);

// Replaces the current exception with one of `type` saying `message`, whose
// __cause__ is the one replaced; always returns nullptr.
PyObject* raise_from_current(PyObject* type, const char* message);

}  // namespace zudarav::py
