// Workers the matrix classes share where their operators do the same thing: comparisons into
// temporary constraints, negation, the differences, the hand-off to the nonlinear expression,
// squares, the reflected power and the test for operands that alias the cells of self.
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

// __pos__ and __neg__: +self is self.copy(), -self is self * -1.0.
qx::Ref copied(const qx::Args& a);
qx::Ref self_times_minus_one(const qx::Args& a);
// -1.0 * operand, the negated operand that subtraction adds.
qx::Ref minus_one_times(PyObject* operand);

// Exponents that give squares: a number equal to 2.0, or a one-element array of numbers
// (dtype kind b, i, u, f or c) whose element equals 2.0. An element of any other kind never
// counts, since comparing a modeling object with 2.0 would build a constraint.
bool equals_two(PyObject* number);
bool holds_one_two(PyObject* array);
qx::Ref square(PyObject* base);

// MNLExpr.<factory>(self), the factory of self's class (_from_mvar, _from_mlinexpr,
// _from_mquadexpr): a new nonlinear expression of self's value, self unchanged.
qx::Ref nonlinear_of(PyObject* self, PyObject* factory);
// self ** exponent for the powers that are not squares: nonlinear_of(self, factory) ** exponent.
qx::Ref nonlinear_power(PyObject* self, PyObject* factory, PyObject* exponent);

// base ** self, taken by the nonlinear expression of self (nonlinear_of), for a
// base that is an ndarray, a scalar modeling object or a number; NotImplemented for any
// other base.
qx::Ref reflected_power(PyObject* self, PyObject* base, PyObject* factory);

// A branch of an operation that leaves the class for the nonlinear one: `nonlinear op
// operand`, or `operand op nonlinear` when reflected, where nonlinear is MNLExpr.<factory>(self)
// (nonlinear_of).
template <PyObject* Names::* factory, qx::Ref (*op)(PyObject*, PyObject*), bool reflected = false>
qx::Ref by_nonlinear(PyObject* self, PyObject* operand) {
    qx::Ref expression = nonlinear_of(self, names.*factory);
    return reflected ? op(operand, expression.get()) : op(expression.get(), operand);
}

// Subtraction of MLinExpr and MQuadExpr adds the negated operand (minus_one_times): self +
// -1.0 * operand, and for the reflected one -1.0 * self + operand.
qx::Ref plus_negated(PyObject* self, PyObject* operand);
qx::Ref negated_plus(PyObject* self, PyObject* operand);

// `-` of MLinExpr and MQuadExpr, NumPy and SciPy imported first: a nonlinear operand goes to
// the nonlinear expression of self; every other kind the classes take is added negated.
template <PyObject* Names::* factory>
constexpr qx::FormCase subtraction_cases[] = {
    qx::either_form(kind::nlexpr, by_nonlinear<factory, qx::subtract>),
    qx::either_form(kind::linear_quadratic_or_ndarray, plus_negated),
    qx::either_form(kind::scalar, plus_negated),
    qx::either_form(kind::spmatrix, plus_negated),
};

template <PyObject* Names::* factory>
qx::Ref difference(const qx::Args& a) {
    import_numeric();
    return qx::dispatch(subtraction_cases<factory>, a[0], a[1]);
}

// `other - self`: a nonlinear other is taken left of self's nonlinear expression; every other
// operand is added to self negated.
template <PyObject* Names::* factory>
qx::Ref reflected_difference(const qx::Args& a) {
    PyObject *self = a[0], *other = a[1];
    if (kind::nlexpr(other)) return by_nonlinear<factory, qx::subtract, true>(self, other);
    return negated_plus(self, other);
}

// self -= other is self += -1.0 * other.
qx::Ref difference_in_place(const qx::Args& a);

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
