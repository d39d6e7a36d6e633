// Object layouts of the scalar expression types LinExpr and QuadExpr of quorixpy._core: what
// the native modules rely on of that outside module, and what its stand-in is built from.
//
// Native code that reads or writes these fields directly includes this header and takes the
// type objects from the module at load, checking their instance sizes against the sizes of
// these structures. Test an object's type (subclasses count) before reading its fields.
//
// LinExpr. Value: constant + sum of coeffs[k] * vars[k] + the value of `pending`.
//   constant  the constant term.
//   coeffs    list of float, owned by this object alone: read, replace or extend it in place.
//   vars      list of Var, parallel to coeffs.
//   pending   None whenever the three fields above hold the whole value; otherwise a part of
//             the value not yet merged into them. Treat it as opaque: test it for None, copy
//             the reference to another LinExpr (it is never changed once made, so sharing is
//             safe), or call the object's `_flatten()`, which merges it into the fields and
//             sets it to None.
//
// QuadExpr. Value: the value of `linexpr` + sum of coeffs[k] * vars1[k] * vars2[k] + the
// value of `pending`.
//   linexpr   its linear part and constant, a LinExpr owned by this object; may be replaced
//             by another LinExpr (never by anything else).
//   coeffs    list of float, owned by this object alone.
//   vars1     list of Var, the first variable of each quadratic term.
//   vars2     list of Var, the second variable of each quadratic term.
//   pending   None whenever the three lists hold all quadratic terms; otherwise quadratic
//             terms not yet merged into them, with the same rules as LinExpr.pending.
//             `_flatten()` merges it (and the pending part of the linear part).
//
// No field is ever NULL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

struct QuorixLinExprObject {
    PyObject ob_base;  // PyObject_HEAD
    double constant;
    PyObject* coeffs;
    PyObject* vars;
    PyObject* pending;
};

struct QuorixQuadExprObject {
    PyObject ob_base;  // PyObject_HEAD
    PyObject* linexpr;
    PyObject* coeffs;
    PyObject* vars1;
    PyObject* vars2;
    PyObject* pending;
};
