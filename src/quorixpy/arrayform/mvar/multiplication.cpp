// MVar products: matrix products as MLinExpr factories, elementwise products (quadratic for
// two handles), and the division of other operands by the variables.
#include "mvar.hpp"

namespace arrayform::mvar {
namespace {

Ref refuse_scalar(PyObject*, PyObject*) {
    qx::raise(PyExc_ValueError, "Input operand does not have enough dimensions");
}

// MLinExpr.<factory>(x=self, A=other).
template <PyObject* Names::* factory>
Ref matmul_expression(PyObject* self, PyObject* other) {
    Ref kwnames = Ref::own(PyTuple_Pack(2, names.x, names.A));
    PyObject* argv[] = {self, other};
    Ref method = qx::getattr(global(names.MLinExpr).get(), names.*factory);
    return Ref::own(PyObject_Vectorcall(method.get(), argv, 0, kwnames.get()));
}

Ref expression_product(PyObject* self, PyObject* other) {
    Ref expr = qx::call_method(self, names.toexpr);
    return qx::matmul(expr.get(), other);
}

const qx::FormCase matmul_cases[] = {
    qx::either_form(kind::numeric_matrix, matmul_expression<&Names::from_matmul_left>),
    qx::either_form(kind::mvar, expression_product),
    qx::either_form(kind::scalar, refuse_scalar),
};

const qx::FormCase rmatmul_cases[] = {
    qx::either_form(kind::numeric_matrix, matmul_expression<&Names::from_matmul_right>),
    qx::either_form(kind::scalar, refuse_scalar),
};

// Both products import NumPy and SciPy before any operand test.
Ref dispatch_product(std::span<const qx::FormCase> cases, const Args& a) {
    import_numeric();
    return qx::dispatch(cases, a[0], a[1]);
}

// Elementwise products; `left` when the handle is the left factor.

Ref ordered_product(PyObject* mine, PyObject* other, bool left) {
    return left ? qx::multiply(mine, other) : qx::multiply(other, mine);
}

template <bool left>
Ref expression_factor(PyObject* self, PyObject* other) {
    return ordered_product(qx::call_method(self, names.toexpr).get(), other, left);
}

// Shapes the compact form holds go through the expression; the others multiply the variables
// by NumPy's object loop. Its cells are LinExpr only for numbers: NumPy's test of numbers
// refuses other arrays (objects, texts) with the TypeError that the compact route gives.
template <bool left>
Ref array_factor(PyObject* self, PyObject* other) {
    Ref mine = shape_of(self), theirs = shape_of(other);
    Ref shape = left ? broadcast_shapes(mine.get(), theirs.get())
                     : broadcast_shapes(theirs.get(), mine.get());
    Ref mlinexpr = global(names.MLinExpr);
    if (allows_compact_form(mlinexpr.get(), shape.get())) {
        return expression_factor<left>(self, other);
    }
    np_call(names.isfinite, other);
    return qx::call(mlinexpr.get(), ordered_product(vararr_of(self).get(), other, left).get());
}

Ref scaled_expression(PyObject* self, PyObject* other) {
    Ref ret = qx::call_method(self, names.toexpr);
    return qx::in_place_multiply(ret.get(), other);
}

// The elementwise product of two handles, the left factor of `*` first.
template <bool left>
Ref variable_factor(PyObject* self, PyObject* other) {
    Ref mquadexpr = global(names.MQuadExpr);
    return left ? qx::call_method(mquadexpr.get(), names.from_mvar_times_mvar, self, other)
                : qx::call_method(mquadexpr.get(), names.from_mvar_times_mvar, other, self);
}

bool any_operand(PyObject*) {
    return true;
}

// Any other operand multiplies the handle's expression.
template <bool left>
constexpr qx::FormCase mul_cases[] = {
    qx::either_form(kind::mvar, variable_factor<left>),
    qx::either_form(kind::ndarray, array_factor<left>),
    qx::either_form(kind::scalar, scaled_expression),
    qx::either_form(any_operand, expression_factor<left>),
};

template <bool left>
Ref elementwise_product(const Args& a) {
    import_numpy();
    return qx::dispatch(mul_cases<left>, a[0], a[1]);
}

}  // namespace

Ref op_matmul(const Args& a) {
    return dispatch_product(matmul_cases, a);
}

Ref op_rmatmul(const Args& a) {
    return dispatch_product(rmatmul_cases, a);
}

Ref op_mul(const Args& a) {
    return elementwise_product<true>(a);
}

Ref op_rmul(const Args& a) {
    return elementwise_product<false>(a);
}

namespace {

constexpr qx::Branch nonlinear_quotient = by_nonlinear<&Names::from_mvar, qx::true_divide, true>;

// A sparse dividend divides as its dense array, made before the nonlinear expression.
Ref dense_quotient(PyObject* self, PyObject* spmatrix) {
    return nonlinear_quotient(self, dense(spmatrix).get());
}

// Dividing by variables is never linear.
const qx::FormCase rtruediv_cases[] = {
    qx::either_form(kind::scalar, nonlinear_quotient),
    qx::either_form(kind::ndarray, nonlinear_quotient),
    qx::either_form(kind::scalar_expression, nonlinear_quotient),
    qx::either_form(kind::spmatrix, dense_quotient),
};

}  // namespace

Ref op_rtruediv(const Args& a) {
    import_numeric();
    return qx::dispatch(rtruediv_cases, a[0], a[1]);
}

}  // namespace arrayform::mvar
