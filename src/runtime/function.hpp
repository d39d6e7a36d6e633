// Native function objects that behave like Python functions: name, qualified name, module,
// docstring, a signature that inspect can read, argument errors worded like the
// interpreter's, method binding when they sit in a class, and vectorcall.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <span>
#include <utility>

namespace qx {

// The bound arguments of one call, one slot per parameter in signature order; a `*args`
// parameter holds a tuple, a `**kwargs` parameter a dict. All borrowed for the duration of
// the call.
class Args {
  public:
    explicit Args(PyObject* const* slots) : slots_(slots) {}
    PyObject* operator[](size_t i) const { return slots_[i]; }

  private:
    PyObject* const* slots_;
};

using Impl = Ref (*)(const Args&);

enum class Kind { function, method, staticmethod, classmethod, property };

// One row of a member table. `signature` is the parameter list as Python writes it, for
// example "(self, *shape, order='C')" or "(cls, *args, **kwargs)"; defaults are literals (None,
// True, False, numbers, quoted strings).
struct Member {
    const char* name;
    Kind kind;
    const char* signature;
    Impl impl;
    const char* doc = nullptr;
};

// Values of signature defaults that are not literals (written as their Python expression, such
// as "objsense=QRX.MINIMIZE"), by parameter name.
using ComputedDefaults = std::initializer_list<std::pair<const char*, PyObject*>>;

// A new function object for `member`. `qualprefix` is the class name for members (null for
// module functions); `globals` is the namespace the function reports as its module's.
Ref make_function(const Member& member, PyObject* module_name, const char* qualprefix,
                  PyObject* globals, ComputedDefaults computed = {});

// The object to place in a class namespace: the function itself for methods, wrapped in
// staticmethod, classmethod or property as the kind says.
Ref make_member(const Member& member, PyObject* module_name, const char* qualprefix,
                PyObject* globals);

}  // namespace qx
