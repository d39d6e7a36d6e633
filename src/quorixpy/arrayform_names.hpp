// The names module `_arrayform` looks up, interned at load.
#pragma once

#include "names.hpp"

#define ARRAYFORM_NAMES(X)                              \
    X(ERROR_INVALID_ARGUMENT, "ERROR_INVALID_ARGUMENT") \
    X(GenExpr, "GenExpr")                               \
    X(Iterable, "Iterable")                             \
    X(MVar, "MVar")                                     \
    X(NumpyVersion, "NumpyVersion")                     \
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
    X(diagonal, "diagonal")                             \
    X(empty_like, "empty_like")                         \
    X(flat, "flat")                                     \
    X(float64, "float64")                               \
    X(fromiter, "fromiter")                             \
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
    X(order, "order")                                   \
    X(prefetchattr, "_prefetchattr")                    \
    X(prod, "prod")                                     \
    X(require, "require")                               \
    X(reshape, "reshape")                               \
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
QX_NAMES_STRUCT(Names, ARRAYFORM_NAMES);
inline Names names;
}  // namespace arrayform
