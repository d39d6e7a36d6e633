// What the package's classes share: the package exception raised with a code, the rules of
// classes that hand attribute names on to the solver library, and their `dir()`.
#pragma once

#include "ref.hpp"

namespace qx {

// Raises `error_class(code, argument)`, where the argument is the message or an object to take
// the message from; each module passes its global QuorixError, looked up at the time.
[[noreturn]] void raise_quorix_error(PyObject* error_class, PyObject* code, PyObject* argument);
[[noreturn]] void raise_quorix_error(PyObject* error_class, PyObject* code, const char* message);

// Names that begin with an underscore are the object's own; every other name goes to the
// library. A name that is not a str raises TypeError; an empty name goes to the library.
bool is_private_name(PyObject* name);

// The same rule as Python's `name[0] == "_"`: an empty name raises the IndexError of taking
// its first character.
bool is_private_name_by_index(PyObject* name);

// `sorted(set(dir(type(self)) + list(self.__dict__) + list(more)))`.
Ref dir_listing(PyObject* self, PyObject* more);

}  // namespace qx
