// The one vocabulary of kinds: every instance or type test of the package's modules is a kind
// test of `qx::kind` (which a module names `kind`). A kind test accepts subclasses; a class or
// global is looked up at each use, so that a rebinding of the module's name is seen. The kinds
// below are those of the expression classes, which more than one module tests; a module adds
// the kinds of its own objects to the namespace in its sources.
//
// What differs between the modules, these kinds take from `kind::scope`, which each module that
// tests them defines (the modules link apart, so each has its own): its load frame, whose
// globals hold the classes, the interned names it looks them up by, and the native expression
// types taken at its load. A module gives the fields of the kinds it tests; the rest stay null.
#pragma once

#include "module.hpp"

#include <utility>

namespace qx::kind {

// The interned names are the module's own (its *_names.hpp table), read at each use; a field
// is spelled as the table's.
struct Scope {
    ModuleFrame& (*frame)() = nullptr;
    // NOLINTBEGIN(readability-identifier-naming)
    PyObject* const* Var = nullptr;
    PyObject* const* MVar = nullptr;
    PyObject* const* MLinExpr = nullptr;
    PyObject* const* MQuadExpr = nullptr;
    PyObject* const* NLExpr = nullptr;
    PyObject* const* MNLExpr = nullptr;
    PyObject* const* Constr = nullptr;
    PyObject* const* MConstr = nullptr;
    PyObject* const* QConstr = nullptr;
    PyObject* const* MQConstr = nullptr;
    PyObject* const* GenConstr = nullptr;
    PyObject* const* MGenConstr = nullptr;
    PyObject* const* Iterable = nullptr;
    // NOLINTEND(readability-identifier-naming)
    PyObject* const* isscalar = nullptr;
    PyObject* const* isstr = nullptr;
    PyTypeObject* const* linexpr_type = nullptr;
    PyTypeObject* const* quadexpr_type = nullptr;
};
extern const Scope scope;

// An instance of the module's global `name` (else a builtin), looked up now.
inline bool of_global(PyObject* o, PyObject* name) {
    return is_instance(o, scope.frame().global(name).get());
}
// The module's global `name` called with `o`, as a truth value.
inline bool global_holds(PyObject* o, PyObject* name) {
    return is_true(call(scope.frame().global(name).get(), o).get());
}

inline bool var(PyObject* o) {
    return of_global(o, *scope.Var);
}
inline bool mvar(PyObject* o) {
    return of_global(o, *scope.MVar);
}
inline bool mlinexpr(PyObject* o) {
    return of_global(o, *scope.MLinExpr);
}
inline bool mquadexpr(PyObject* o) {
    return of_global(o, *scope.MQuadExpr);
}
inline bool nlexpr(PyObject* o) {
    return of_global(o, *scope.NLExpr);
}
inline bool mnlexpr(PyObject* o) {
    return of_global(o, *scope.MNLExpr);
}
inline bool constr(PyObject* o) {
    return of_global(o, *scope.Constr);
}
inline bool mconstr(PyObject* o) {
    return of_global(o, *scope.MConstr);
}
inline bool qconstr(PyObject* o) {
    return of_global(o, *scope.QConstr);
}
inline bool mqconstr(PyObject* o) {
    return of_global(o, *scope.MQConstr);
}
inline bool genconstr(PyObject* o) {
    return of_global(o, *scope.GenConstr);
}
inline bool mgenconstr(PyObject* o) {
    return of_global(o, *scope.MGenConstr);
}
inline bool iterable(PyObject* o) {  // the module's Iterable (collections.abc)
    return of_global(o, *scope.Iterable);
}
inline bool linexpr(PyObject* o) {  // the native LinExpr type
    return PyObject_TypeCheck(o, *scope.linexpr_type) != 0;
}
inline bool quadexpr(PyObject* o) {  // the native QuadExpr type
    return PyObject_TypeCheck(o, *scope.quadexpr_type) != 0;
}
inline bool scalar(PyObject* o) {  // _isscalar
    return global_holds(o, *scope.isscalar);
}
inline bool str(PyObject* o) {  // _isstr
    return global_holds(o, *scope.isstr);
}

// The kind of a class looked up once, for a loop over many objects or tests that follow the
// lookups in their own order: each object is tested against that class.
class Held {
  public:
    explicit Held(Ref cls) : cls_(std::move(cls)) {}
    bool operator()(PyObject* o) const { return is_instance(o, cls_.get()); }

  private:
    Ref cls_;
};

// MVar or MLinExpr: what holds linear elements.
inline bool linear_matrix(PyObject* o) {
    return mvar(o) || mlinexpr(o);
}
// MVar, MLinExpr or MQuadExpr: the matrices that hold expressions of the model's terms.
inline bool linear_or_quadratic_matrix(PyObject* o) {
    return linear_matrix(o) || mquadexpr(o);
}
// MVar, MLinExpr, MQuadExpr or MNLExpr.
inline bool matrix(PyObject* o) {
    return linear_or_quadratic_matrix(o) || mnlexpr(o);
}
// A number, a Var or a LinExpr: what a LinExpr is made of as it is.
inline bool linear_scalar(PyObject* o) {
    return scalar(o) || var(o) || linexpr(o);
}

}  // namespace qx::kind
