// The names module `_buildaid` looks up, interned at load.
#pragma once

#include "names.hpp"

// Lists, as X(identifier, "string"), the Python names that the building helpers look up; the
// struct below turns each entry into a member of names. Several strings are fixed by Python
// itself: a generator's frame is gi_frame, the frame's code and variables are f_code and f_locals,
// and the code object's variable names are in co_varnames and co_cellvars. Those must match the
// interpreter's spelling exactly. Elsewhere the identifier departs from the string: argvals is
// "_instruction_argvals", module_name is "__name__", and operator_ avoids a C++ keyword.
#define BUILDAID_NAMES(X)                       \
    X(Constr, "Constr")                         \
    X(ERROR_NOT_IN_MODEL, "ERROR_NOT_IN_MODEL") \
    X(GenConstr, "GenConstr")                   \
    X(Iterable, "Iterable")                     \
    X(MConstr, "MConstr")                       \
    X(MGenConstr, "MGenConstr")                 \
    X(MLinExpr, "MLinExpr")                     \
    X(MQConstr, "MQConstr")                     \
    X(MQuadExpr, "MQuadExpr")                   \
    X(MVar, "MVar")                             \
    X(QConstr, "QConstr")                       \
    X(QRX, "QRX")                               \
    X(QuorixError, "QuorixError")               \
    X(SOS, "SOS")                               \
    X(Var, "Var")                               \
    X(argmax, "argmax")                         \
    X(argvals, "_instruction_argvals")          \
    X(chain, "chain")                           \
    X(cindex, "__cindex__")                     \
    X(co_cellvars, "co_cellvars")               \
    X(co_varnames, "co_varnames")               \
    X(f_code, "f_code")                         \
    X(f_locals, "f_locals")                     \
    X(flat, "flat")                             \
    X(flatten, "flatten")                       \
    X(get, "get")                               \
    X(getCoeff, "getCoeff")                     \
    X(getConstant, "getConstant")               \
    X(getLinExpr, "getLinExpr")                 \
    X(getVar, "getVar")                         \
    X(gi_frame, "gi_frame")                     \
    X(index, "index")                           \
    X(indexed_data, "_indexed_data")            \
    X(is_compact, "_is_compact")                \
    X(isscalar, "_isscalar")                    \
    X(isstr, "_isstr")                          \
    X(item, "item")                             \
    X(itertools, "itertools")                   \
    X(keys, "keys")                             \
    X(kwargs, "kwargs")                         \
    X(learr, "_learr")                          \
    X(len, "len")                               \
    X(max, "max")                               \
    X(methodcaller, "methodcaller")             \
    X(module_name, "__name__")                  \
    X(normalize, "_normalize")                  \
    X(object, "object")                         \
    X(operator_, "operator")                    \
    X(otypes, "otypes")                         \
    X(owns, "_owns")                            \
    X(prod, "prod")                             \
    X(product, "product")                       \
    X(size, "size")                             \
    X(to_full, "_to_full")                      \
    X(tupledict, "tupledict")                   \
    X(values, "values")                         \
    X(vectorize, "vectorize")                   \
    X(zip, "zip")

namespace buildaid {
// To add a name, add an entry to the list and nothing here. Each list line but the last must end
// in a backslash, and a // comment inside the list would swallow the entries after it.
QX_NAMES_STRUCT(Names, BUILDAID_NAMES);
// Defined inline in the header so that each source file including it sees the same interned
// strings, not a copy of its own that the load would leave unfilled.
inline Names names;
}  // namespace buildaid
