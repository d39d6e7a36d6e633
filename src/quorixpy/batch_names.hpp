// The names module `_batch` looks up, interned at load.
#pragma once

#include "names.hpp"

// Maps the identifiers used in C++ to the Python strings of the batch code. BatchID and batchID
// are separate entries that differ in case alone, and new_ carries an underscore because new is a
// C++ keyword.
#define BATCH_NAMES(X)                 \
    X(Batch, "Batch")                  \
    X(BatchID, "BatchID")              \
    X(INTERNAL, "INTERNAL")            \
    X(QRX, "QRX")                      \
    X(QuorixError, "QuorixError")      \
    X(batchID, "batchID")              \
    X(bytestostring, "_bytestostring") \
    X(cbatch, "_cbatch")               \
    X(cenv, "_cenv")                   \
    X(close, "close")                  \
    X(dispose, "dispose")              \
    X(format, "format")                \
    X(getdefaultenv, "_getdefaultenv") \
    X(lower, "lower")                  \
    X(new_, "__new__")                 \
    X(quorix, "quorix")                \
    X(stringtobytes, "_stringtobytes") \
    X(uenv, "_uenv")

namespace batch {
QX_NAMES_STRUCT(Names, BATCH_NAMES);
// One shared object for the module's source files; its members are usable once the load has
// interned them.
inline Names names;
}  // namespace batch
