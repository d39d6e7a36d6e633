// The names module `_exception` looks up, interned at load.
// `private_message` is "_message", the field behind the property "message".
#pragma once

#include "names.hpp"

#define EXCEPTION_NAMES(X)                           \
    X(cenv, "_cenv")                                 \
    X(cmodel, "_cmodel")                             \
    X(errno_, "errno")                               \
    X(errormsg_from_object, "_errormsg_from_object") \
    X(init, "__init__")                              \
    X(message, "message")                            \
    X(private_message, "_message")

namespace exception {
QX_NAMES_STRUCT(Names, EXCEPTION_NAMES);
inline Names names;
}  // namespace exception
