// Tables of interned names. Each module lists the names it looks up once, as an X-macro of
// rows X(field, "spelling"), and its load frame interns them before the module body runs:
//
//     #define BATCH_NAMES(X) X(QRX, "QRX") X(cbatch, "_cbatch") X(new_, "__new__")
//     QX_NAMES_STRUCT(Names, BATCH_NAMES);
//     inline Names names;
//
// The code then passes `names.cbatch` wherever it would have written the text. The lookups
// still happen at each use; only the making of the string goes.
#pragma once

#include "ref.hpp"

#include <concepts>

namespace qx {

// Interns `text` into `slot`, unless an earlier attempt at loading the module already did;
// the reference is held for the life of the process.
inline void intern_name(PyObject*& slot, const char* text) {
    if (!slot) slot = interned(text).release();
}

// A module's names struct as its load frame holds it: something to intern.
class NameTable {
  public:
    NameTable() = default;
    template <class Names>
        requires(!std::same_as<Names, NameTable>) && requires(Names& names) { names.intern(); }
    NameTable(Names& names)  // implicit: a frame is given the struct itself
        : names_(&names), intern_([](void* table) { static_cast<Names*>(table)->intern(); }) {}

    void intern() const {
        if (intern_) intern_(names_);
    }

  private:
    void* names_ = nullptr;
    void (*intern_)(void*) = nullptr;
};

}  // namespace qx

// A field is named as Python spells the name (MVar, addGenConstrNL), with a trailing underscore
// where C++ holds the spelling (new_, class_).
// NOLINTNEXTLINE(readability-identifier-naming)
#define QX_NAME_FIELD(field, text) PyObject* field = nullptr;
#define QX_NAME_INTERN(field, text) ::qx::intern_name(field, text);

// A struct of one PyObject* per row of LIST, and the interning of them all.
#define QX_NAMES_STRUCT(Type, LIST)            \
    struct Type {                              \
        LIST(QX_NAME_FIELD)                    \
        void intern() { LIST(QX_NAME_INTERN) } \
    }

// The names the runtime's own helpers look up; every load frame interns them (each module
// holds its own copy of the runtime).
#define QX_RUNTIME_NAMES(X) \
    X(dict, "__dict__")     \
    X(dtype, "dtype")       \
    X(getattr_, "__getattr__") X(getattribute, "__getattribute__") X(underscore, "_")

namespace qx {
QX_NAMES_STRUCT(RuntimeNames, QX_RUNTIME_NAMES);
inline RuntimeNames runtime_names;
}  // namespace qx
