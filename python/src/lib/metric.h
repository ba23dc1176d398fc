// The Metric class: three process-wide singleton members.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "distance/metric.h"

namespace zudarav::py {

// The Metric type, created on first use; nullptr with an exception on failure.
PyTypeObject* metric_type();
// A new reference to the singleton of `metric`, or nullptr on failure.
PyObject* metric_member(Metric metric);
// The engine value of a Metric instance.
Metric metric_value(PyObject* member);

}  // namespace zudarav::py
