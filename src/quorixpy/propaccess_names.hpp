// The names module `_propaccess` looks up, interned at load.
// `INFINITY_` is "INFINITY", whose plain spelling is a macro of <cmath>.
#pragma once

#include "names.hpp"

#define PROPACCESS_NAMES(X)                                 \
    X(Error, "Error")                                       \
    X(INFINITY_, "INFINITY")                                \
    X(OPTIMIZATION_IN_PROGRESS, "OPTIMIZATION_IN_PROGRESS") \
    X(QRX, "QRX")                                           \
    X(QuorixError, "QuorixError")                           \
    X(UNDEFINED, "UNDEFINED")                               \
    X(bytestostring, "_bytestostring")                      \
    X(cenv, "_cenv")                                        \
    X(cindex, "__cindex__")                                 \
    X(cmodel, "_cmodel")                                    \
    X(isscalar, "_isscalar")                                \
    X(stringtobytes, "_stringtobytes")                      \
    X(typeenum, "_typeenum")                                \
    X(typename_, "_typename")

namespace propaccess {
QX_NAMES_STRUCT(Names, PROPACCESS_NAMES);
inline Names names;
}  // namespace propaccess
