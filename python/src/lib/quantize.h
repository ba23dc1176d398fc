// The keyword-only `quantize` of the indexes that can keep codes beside
// their floats: its binding, its property value and how a pickle carries it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "binding.h"
#include "codes/quantize.h"

namespace zudarav::py {

// The codes the exact indexes can keep.
inline constexpr Quantize kExactCodes[] = {Quantize::Int8};

// The codes a graph index can walk on.
inline constexpr Quantize kGraphCodes[] = {Quantize::Int8, Quantize::Int4};

// What ApproxIndex's constructor, `load` and `from_bytes` say of `quantize`.
inline constexpr Param kGraphQuantizeParam{
    "quantize", "None",
    "None walks the graph on the floats; \"int8\" (a byte a dimension)\n"
    "or \"int4\" (half a byte) also keeps a code of every vector, with a scale\n"
    "and offset of its own, and searches walk on the codes and score the\n"
    "final beam on the floats: every distance returned is exact, and the\n"
    "walk reads a quarter or an eighth of the bytes. The graph, the file,\n"
    "`to_bytes` and the vectors stored do not change; files do not record\n"
    "it (see the `quantize` property)."};

// What the exact indexes' docstrings say of `quantize`.
inline constexpr Param kExactQuantizeParam{
    "quantize", "None",
    "None keeps the floats alone; \"int8\" also keeps an 8-bit\n"
    "code of every row (a quarter of its floats' bytes), from which a search\n"
    "rules rows out before it scores the rest on the floats. The answers are\n"
    "the same, bit for bit; large indexes answer sooner. Files, `to_bytes` and\n"
    "the vectors stored do not change."};

// What DiskIndex.open's docstring says of it.
inline constexpr Param kDiskQuantizeParam{
    "quantize", "None",
    "None reads the mapped floats alone; \"int8\" also codes every\n"
    "row on the pass that checks the file and keeps the codes in memory (a\n"
    "quarter of the floats' bytes, freed by `close`), from which a search rules\n"
    "rows out before it scores the rest on the floats. The answers are the\n"
    "same, bit for bit; large files answer sooner."};

// `quantize` as given: omitted or None means Quantize::None, otherwise one of
// the names of `accepted`. Raises TypeError for what is not a str and
// ValueError naming the accepted values (both noted as while processing
// 'quantize').
bool bound_quantize(PyObject* obj, std::span<const Quantize> accepted, Quantize* out);
// The `quantize` property: None or the setting's name.
PyObject* quantize_value(Quantize quantize);
// What from_bytes must be told for a pickled copy to keep its setting: a new
// dict {"quantize": name}, or nullptr (no exception) for None.
PyObject* quantize_keywords(Quantize quantize);

}  // namespace zudarav::py
