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

const qx::BranchCase matmul_cases[] = {
    {kind::numeric_matrix, matmul_expression<&Names::from_matmul_left>},
    {kind::mvar, expression_product},
    {kind::scalar, refuse_scalar},
};

const qx::BranchCase rmatmul_cases[] = {
    {kind::numeric_matrix, matmul_expression<&Names::from_matmul_right>},
    {kind::scalar, refuse_scalar},
};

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
// refuses other arrays (objects, texts) with the TypeError that the compact route gives, and
// the product is kept as a plain array of LinExpr whatever the operand's class made of it.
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
    require_representable(other);
    Ref cells = plain_cells(ordered_product(vararr_of(self).get(), other, left));
    require_cells(cells.get(), kind::linexpr, linexpr_type);
    return qx::call(mlinexpr.get(), cells.get());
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

// Any other operand multiplies the handle's expression.
template <bool left>
constexpr qx::BranchCase elementwise_product_cases[] = {
    {kind::mvar, variable_factor<left>},
    {kind::ndarray, array_factor<left>},
    {kind::scalar, scaled_expression},
    {kind::anything, expression_factor<left>},
};

template <bool left>
constexpr qx::Impl elementwise_product = dispatched<elementwise_product_cases<left>, import_numpy>;

}  // namespace

// Both products import NumPy and SciPy before any operand test.
Ref op_matmul(const Args& a) {
    return dispatched<matmul_cases, import_numeric>(a);
}

Ref op_rmatmul(const Args& a) {
    return dispatched<rmatmul_cases, import_numeric>(a);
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
const qx::BranchCase rtruediv_cases[] = {
    {kind::scalar, nonlinear_quotient},
    {kind::ndarray, nonlinear_quotient},
    {kind::scalar_expression, nonlinear_quotient},
    {kind::spmatrix, dense_quotient},
};

}  // namespace

Ref op_rtruediv(const Args& a) {
    return dispatched<rtruediv_cases, import_numeric>(a);
}

}  // namespace arrayform::mvar
