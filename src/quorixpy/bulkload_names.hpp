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
    X(load_model_check_args, "_load_model_check_args")

namespace bulkload {
QX_NAMES_STRUCT(Names, BULKLOAD_NAMES);
inline Names names;
}  // namespace bulkload
