// The names module `_common` looks up, interned at load.
#pragma once

#include "names.hpp"

// Lists the Python names for array, sparse matrix, text and context manager handling. data,
// indices and indptr are the three arrays of a SciPy compressed matrix; enter and exit stand for
// "__enter__" and "__exit__".
#define COMMON_NAMES(X)       \
    X(broadcast, "broadcast") \
    X(data, "data")           \
    X(decode, "decode")       \
    X(empty, "empty")         \
    X(encode, "encode")       \
    X(enter, "__enter__")     \
    X(exit, "__exit__")       \
    X(indices, "indices")     \
    X(indptr, "indptr")       \
    X(ndarray, "ndarray")     \
    X(ndim, "ndim")           \
    X(nditer, "nditer")       \
    X(shape, "shape")         \
    X(tocsc, "tocsc")         \
    X(tocsr, "tocsr")

namespace common {
QX_NAMES_STRUCT(Names, COMMON_NAMES);
inline Names names;
}  // namespace common
