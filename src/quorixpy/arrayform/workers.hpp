// Workers the matrix classes share where their operators do the same thing: comparisons into
// temporary constraints, negation, the hand-off to the nonlinear expression, squares and
// powers, the reflected sum and quotient, the differences and the test for operands that alias
// the cells of self.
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
// (dtype kind b, i, u, f or c) or of objects whose element is a number (kind::number) equal to
// 2.0. No other element is compared, since comparing a modeling object with 2.0 would build a
// constraint; nor is one of an array of dates, times or texts.
bool equals_two(PyObject* number);
bool holds_one_two(PyObject* array);
qx::Ref square(PyObject* base);

// MNLExpr.<factory>(self), the factory of self's class (_from_mvar, _from_mlinexpr,
// _from_mquadexpr): a new nonlinear expression of self's value, self unchanged.
qx::Ref nonlinear_of(PyObject* self, PyObject* factory);

// A branch of an operation that leaves the class for the nonlinear one: `nonlinear op
// operand`, or `operand op nonlinear` when reflected, where nonlinear is MNLExpr.<factory>(self)
// (nonlinear_of).
template <PyObject* Names::* factory, qx::Ref (*op)(PyObject*, PyObject*), bool reflected = false>
qx::Ref by_nonlinear(PyObject* self, PyObject* operand) {
    qx::Ref expression = nonlinear_of(self, names.*factory);
    return reflected ? op(operand, expression.get()) : op(expression.get(), operand);
}

// self ** exponent for a number exponent: the square for 2.0, any other power through the
// nonlinear expression.
template <PyObject* Names::* factory>
qx::Ref scalar_power(PyObject* self, PyObject* exponent) {
    return equals_two(exponent) ? square(self) : by_nonlinear<factory, qx::power>(self, exponent);
}

// base ** self of MVar, MLinExpr and MQuadExpr, NumPy imported first: taken by the nonlinear
// expression of self for a base that is an ndarray, a scalar modeling object or a number.
template <PyObject* Names::* factory>
constexpr qx::BranchCase reflected_power_cases[] = {
    {kind::ndarray, by_nonlinear<factory, qx::power, true>},
    {kind::scalar_expression, by_nonlinear<factory, qx::power, true>},
    {kind::scalar, by_nonlinear<factory, qx::power, true>},
};

template <PyObject* Names::* factory>
constexpr qx::Impl reflected_power = dispatched<reflected_power_cases<factory>, import_numpy>;

// self ** exponent of MVar and MLinExpr, NumPy imported first: an exponent array through the
// class's `array_power`, a number through scalar_power, an expression through the nonlinear
// expression.
template <PyObject* Names::* factory, qx::Branch array_power>
constexpr qx::BranchCase power_cases[] = {
    {kind::ndarray, array_power},
    {kind::scalar, scalar_power<factory>},
    {kind::expression, by_nonlinear<factory, qx::power>},
};

template <PyObject* Names::* factory, qx::Branch array_power>
constexpr qx::Impl power = dispatched<power_cases<factory, array_power>, import_numpy>;

// `other + self` of MLinExpr and MQuadExpr: o + e equals e + o for every operand the classes
// add; a nonlinear one stays left of self's nonlinear expression.
template <PyObject* Names::* factory>
constexpr qx::BranchCase reflected_sum_cases[] = {
    {kind::nlexpr, by_nonlinear<factory, qx::add, true>},
    {kind::anything, qx::add},
};

template <PyObject* Names::* factory>
constexpr qx::Impl reflected_sum = dispatched<reflected_sum_cases<factory>, import_nothing>;

// Subtraction of MLinExpr and MQuadExpr adds the negated operand (minus_one_times): self +
// -1.0 * operand, and for the reflected one -1.0 * self + operand.
qx::Ref plus_negated(PyObject* self, PyObject* operand);
qx::Ref negated_plus(PyObject* self, PyObject* operand);

// `-` of MLinExpr and MQuadExpr, NumPy and SciPy imported first: a nonlinear operand goes to
// the nonlinear expression of self; every other kind the classes take is added negated.
template <PyObject* Names::* factory>
constexpr qx::BranchCase difference_cases[] = {
    {kind::nlexpr, by_nonlinear<factory, qx::subtract>},
    {kind::linear_quadratic_or_ndarray, plus_negated},
    {kind::scalar, plus_negated},
    {kind::spmatrix, plus_negated},
};

template <PyObject* Names::* factory>
constexpr qx::Impl difference = dispatched<difference_cases<factory>, import_numeric>;

// `other - self`: a nonlinear other is taken left of self's nonlinear expression; every other
// operand is added to self negated.
template <PyObject* Names::* factory>
constexpr qx::BranchCase reflected_difference_cases[] = {
    {kind::nlexpr, by_nonlinear<factory, qx::subtract, true>},
    {kind::anything, negated_plus},
};

template <PyObject* Names::* factory>
constexpr qx::Impl reflected_difference =
    dispatched<reflected_difference_cases<factory>, import_nothing>;

// self -= other is self += -1.0 * other.
qx::Ref difference_in_place(const qx::Args& a);

// `other / self` of MLinExpr and MQuadExpr, NumPy and SciPy imported first: dividing by an
// expression is never linear, so the quotient is taken by self's nonlinear expression; a
// sparse dividend divides as its dense array, made after that expression.
template <PyObject* Names::* factory>
qx::Ref dense_over_nonlinear(PyObject* self, PyObject* spmatrix) {
    qx::Ref denominator = nonlinear_of(self, names.*factory);
    return qx::true_divide(dense(spmatrix).get(), denominator.get());
}

template <PyObject* Names::* factory>
constexpr qx::BranchCase reflected_quotient_cases[] = {
    {kind::scalar, by_nonlinear<factory, qx::true_divide, true>},
    {kind::ndarray, by_nonlinear<factory, qx::true_divide, true>},
    {kind::scalar_expression, by_nonlinear<factory, qx::true_divide, true>},
    {kind::spmatrix, dense_over_nonlinear<factory>},
};

template <PyObject* Names::* factory>
constexpr qx::Impl reflected_quotient =
    dispatched<reflected_quotient_cases<factory>, import_numeric>;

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
