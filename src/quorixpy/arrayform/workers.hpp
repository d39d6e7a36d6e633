// Workers the matrix classes share where their operators do the same thing: comparisons into
// temporary constraints, negation, squares, the reflected power and the test for operands
// that alias the cells of self.
#pragma once

#include "operands.hpp"

namespace arrayform {

// The comparison members of MVar, MLinExpr and MQuadExpr: the object and the right-hand
// side go to TempConstr(lhs, QRX.<sense>, rhs) as they are.
template <Sense sense>
qx::Ref compared(const qx::Args& a) {
    return temp_constr(a[0], sense, a[1]);
}

// `!=`, refused with QuorixError(code, "Inequality constraints not supported").
template <long code>
qx::Ref inequality_refused(const qx::Args&) {
    raise_quorix_error(qx::integer(code).get(), "Inequality constraints not supported");
}

// +self, self.copy(); -self, self * -1.0.
qx::Ref copied(const qx::Args& a);
qx::Ref negated(const qx::Args& a);

// Exponents that give squares: a number equal to 2.0, or a one-element array of numbers
// (dtype kind b, i, u, f or c) whose element equals 2.0. An element of any other kind never
// counts, since comparing a modeling object with 2.0 would build a constraint.
bool equals_two(PyObject* number);
bool holds_one_two(PyObject* array);
qx::Ref square(PyObject* base);

// base ** self, taken by the nonlinear expression of self (MNLExpr.<factory>(self)), for a
// base that is an ndarray, a scalar modeling object or a number; NotImplemented for any
// other base.
qx::Ref reflected_power(PyObject* self, PyObject* base, PyObject* factory);

// Whether `operand` holds any of the very objects that are the cells of `cells` (an object
// array; the operand is read through as_objects): a view, or a single element taken out as a
// zero-dimensional expression, holds them without sharing memory. An in-place addition then
// reads a copy of the operand, made by the caller, since adding one cell into another must not
// change a cell that is still to be read. An array of numbers holds no cell.
bool holds_cells_of(PyObject* operand, PyObject* cells);

// __setattr__ of MVar and the constraint handles: a name that begins with an underscore goes
// to the object's own dictionary, every other name to setAttr, the solver attribute.
qx::Ref routed_setattr(const qx::Args& a);

}  // namespace arrayform
