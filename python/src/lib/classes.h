// The index classes' type objects, each created once per process on first
// use; nullptr with an exception set when creation fails.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zudarav::py {

PyTypeObject* flat_index_type();
PyTypeObject* approx_index_type();
PyTypeObject* disk_index_type();
PyTypeObject* disk_index_builder_type();

}  // namespace zudarav::py
