// The names module `_bulkload` looks up, interned at load, and the keywords of the calls it
// makes. `cmodel_keyword` is "cmodel", the keyword of Model's constructor; `cmodel` is the
// attribute "_cmodel".
#pragma once

#include "names.hpp"

#define BULKLOAD_NAMES(X)                                  \
    X(Env, "Env")                                          \
    X(MAXINT, "MAXINT")                                    \
    X(MINIMIZE, "MINIMIZE")                                \
    X(Model, "Model")                                      \
    X(QRX, "QRX")                                          \
    X(QuorixError, "QuorixError")                          \
    X(add_qp_terms_check_args, "_add_qp_terms_check_args") \
    X(cenv, "_cenv")                                       \
    X(cmodel, "_cmodel")                                   \
    X(cmodel_keyword, "cmodel")                            \
    X(env, "env")                                          \
    X(lb, "lb")                                            \
    X(load_model_check_args, "_load_model_check_args")     \
    X(modelname, "modelname")                              \
    X(numconstrs, "numconstrs")                            \
    X(numqnz, "numqnz")                                    \
    X(numvars, "numvars")                                  \
    X(obj, "obj")                                          \
    X(objcon, "objcon")                                    \
    X(objsense, "objsense")                                \
    X(qcol, "qcol")                                        \
    X(qrow, "qrow")                                        \
    X(qval, "qval")                                        \
    X(rhs, "rhs")                                          \
    X(sense, "sense")                                      \
    X(ub, "ub")                                            \
    X(vbeg, "vbeg")                                        \
    X(vind, "vind")                                        \
    X(vlen, "vlen")                                        \
    X(vtype, "vtype")                                      \
    X(vval, "vval")

namespace bulkload {
QX_NAMES_STRUCT(Names, BULKLOAD_NAMES);
inline Names names;
}  // namespace bulkload
