// The names module `_arrayform` looks up, interned at load.
#pragma once

#include "names.hpp"

// Pairs each C++ identifier with the Python string it stands for, in the form X(identifier,
// "string"). The list generates nothing by itself: QX_NAMES_STRUCT expands it into the struct
// Names, and code then writes names.item or names.setAttr where a Python string object is wanted.
// The string is what Python sees, so a misspelt one still compiles and fails at the lookup. The
// two often differ: names.vararr is "_vararr" and names.version is "__version__". Entries are
// sorted by identifier, capitals first.
#define ARRAYFORM_NAMES(X)                              \
    X(Constr, "Constr")                                 \
    X(ERROR_INVALID_ARGUMENT, "ERROR_INVALID_ARGUMENT") \
    X(Error, "Error")                                   \
    X(GenConstr, "GenConstr")                           \
    X(GenExpr, "GenExpr")                               \
    X(Iterable, "Iterable")                             \
    X(MConstr, "MConstr")                               \
    X(MGenConstr, "MGenConstr")                         \
    X(MQConstr, "MQConstr")                             \
    X(MVar, "MVar")                                     \
    X(NOT_IN_MODEL, "NOT_IN_MODEL")                     \
    X(NumpyVersion, "NumpyVersion")                     \
    X(QConstr, "QConstr")                               \
    X(QRX, "QRX")                                       \
    X(QuorixError, "QuorixError")                       \
    X(Var, "Var")                                       \
    X(any, "any")                                       \
    X(array, "array")                                   \
    X(asarray, "asarray")                               \
    X(attrlist, "_attrlist")                            \
    X(class_, "__class__")                              \
    X(cmodel, "_cmodel")                                \
    X(colno, "_colno")                                  \
    X(constrarr, "_constrarr")                          \
    X(diagonal, "diagonal")                             \
    X(empty, "empty")                                   \
    X(empty_like, "empty_like")                         \
    X(flat, "flat")                                     \
    X(float64, "float64")                               \
    X(fromiter, "fromiter")                             \
    X(genconstrno, "_genconstrno")                      \
    X(getAttr, "getAttr")                               \
    X(getattrinfo, "_getattrinfo")                      \
    X(gettypedattrlist, "_gettypedattrlist")            \
    X(idxarr, "_idxarr")                                \
    X(int32, "int32")                                   \
    X(isscalar, "_isscalar")                            \
    X(isstr, "_isstr")                                  \
    X(item, "item")                                     \
    X(lib, "lib")                                       \
    X(name, "__name__")                                 \
    X(ndarray, "ndarray")                               \
    X(ndim, "ndim")                                     \
    X(numqconstrs, "_numqconstrs")                      \
    X(numrows, "_numrows")                              \
    X(order, "order")                                   \
    X(prefetchattr, "_prefetchattr")                    \
    X(prod, "prod")                                     \
    X(qconstrarr, "_qconstrarr")                        \
    X(qconstrno, "_qconstrno")                          \
    X(require, "require")                               \
    X(reshape, "reshape")                               \
    X(rowno, "_rowno")                                  \
    X(setAttr, "setAttr")                               \
    X(settypedattrlist, "_settypedattrlist")            \
    X(shape, "shape")                                   \
    X(size, "size")                                     \
    X(squeeze, "squeeze")                               \
    X(tolist, "tolist")                                 \
    X(transpose, "transpose")                           \
    X(typeenum, "_typeenum")                            \
    X(vararr, "_vararr")                                \
    X(version, "__version__")

namespace arrayform {
// An identifier may appear once in the list, since it becomes a member of this struct. The struct
// sits in the module's own namespace, so other modules can declare a Names of their own and choose
// other identifiers: "__name__" is names.name here and names.module_name in buildaid.
QX_NAMES_STRUCT(Names, ARRAYFORM_NAMES);
// Being inline, this is one object shared by all source files that include the header, so
// interning at load fills it for all of them. Nothing may read a member before that has happened,
// which rules out use in the initializers of other globals.
inline Names names;
}  // namespace arrayform
