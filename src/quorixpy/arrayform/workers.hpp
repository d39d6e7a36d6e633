// Workers the matrix classes share where their operators do the same thing: comparisons into
// temporary constraints, negation, squares and the reflected power.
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

}  // namespace arrayform
