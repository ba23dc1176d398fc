/*
 * Binds the quantize keyword from Python, turning None or one of the accepted names into a
 * Quantize value, and converts a setting back into its property value or into from_bytes keywords.
 * Errors name the accepted set.
 */
#include "quantize.h"

#include <string>

namespace zudarav::py {

namespace {

// Quantize::None has no name and yields null, so only Int8 and Int4 may be passed to callers that
// use the text.
const char* name_of(Quantize quantize) {
  switch (quantize) {
    case Quantize::Int8: return "int8";
    case Quantize::Int4: return "int4";
    case Quantize::None: break;
  }
  return nullptr;
}

// "None or 'int8'", "None, 'int8' or 'int4'".
std::string accepted_names(std::span<const Quantize> accepted) {
  // Example: kGraphCodes gives "None, 'int8' or 'int4'"; kExactCodes gives "None or 'int8'".
  std::string names = "None";
  for (size_t i = 0; i < accepted.size(); ++i) {
    names += i + 1 == accepted.size() ? " or '" : ", '";
    names += name_of(accepted[i]);
    names += "'";
  }
  return names;
}

}  // namespace

bool bound_quantize(PyObject* obj, std::span<const Quantize> accepted, Quantize* out) {
  *out = Quantize::None;
  // Omitted and None both leave the None setting.
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "quantize must be None or a str, not %.200s",
                 Py_TYPE(obj)->tp_name);
  } else {
    for (Quantize value : accepted) {
      if (PyUnicode_CompareWithASCIIString(obj, name_of(value)) == 0) {
        *out = value;
        return true;
      }
    }
    PyErr_Format(PyExc_ValueError, "quantize must be %s, got %R",
                 accepted_names(accepted).c_str(), obj);
  }
  // Reached after either TypeError or ValueError has been set.
  add_processing_note("quantize");
  return false;
}

PyObject* quantize_value(Quantize quantize) {
  if (quantize == Quantize::None) Py_RETURN_NONE;
  return PyUnicode_FromString(name_of(quantize));
}

PyObject* quantize_keywords(Quantize quantize) {
  // Null with no exception means the caller adds no keywords.
  if (quantize == Quantize::None) return nullptr;
  return Py_BuildValue("{ss}", "quantize", name_of(quantize));
}

}  // namespace zudarav::py
