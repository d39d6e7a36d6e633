// The names module `_helpers` looks up, interned at load.
#pragma once

#include "names.hpp"

// Pairs identifiers with the Python strings used by the function helpers, and the struct below
// makes them members of names. The from_ entries drop the leading underscore of the string:
// names.from_log2 is "_from_log2", a different method name from "_from_log" and "_from_log10".
// ExprTree drops it too, since C++ reserves identifiers that begin with an underscore and a
// capital. Code must therefore not build the Python string from the identifier.
#define HELPERS_NAMES(X)                                     \
    X(ExprTree, "_ExprTree")                                 \
    X(LinExpr, "LinExpr")                                    \
    X(MLinExpr, "MLinExpr")                                  \
    X(MNLExpr, "MNLExpr")                                    \
    X(MQuadExpr, "MQuadExpr")                                \
    X(MVar, "MVar")                                          \
    X(NLExpr, "NLExpr")                                      \
    X(asanyarray, "asanyarray")                              \
    X(axis, "axis")                                          \
    X(coerce_to_exprtree, "_coerce_to_exprtree")             \
    X(coerce_to_exprtree_array, "_coerce_to_exprtree_array") \
    X(empty, "empty")                                        \
    X(from_cos, "_from_cos")                                 \
    X(from_exp, "_from_exp")                                 \
    X(from_log, "_from_log")                                 \
    X(from_log10, "_from_log10")                             \
    X(from_log2, "_from_log2")                               \
    X(from_logistic, "_from_logistic")                       \
    X(from_signpow, "_from_signpow")                         \
    X(from_sin, "_from_sin")                                 \
    X(from_sqrt, "_from_sqrt")                               \
    X(from_square, "_from_square")                           \
    X(from_tan, "_from_tan")                                 \
    X(from_tanh, "_from_tanh")                               \
    X(keys, "keys")                                          \
    X(quicksum, "quicksum")                                  \
    X(sum, "sum")                                            \
    X(tupledict, "tupledict")                                \
    X(tuplelist, "tuplelist")                                \
    X(values, "values")                                      \
    X(warn, "warn")                                          \
    X(warnings, "warnings")

namespace helpers {
// Expands the list inside the namespace helpers, which keeps this struct a different type from the
// Names of the other modules, although they share entries such as MVar.
QX_NAMES_STRUCT(Names, HELPERS_NAMES);
// The single instance for the module, empty of usable strings until the load has interned them.
inline Names names;
}  // namespace helpers
