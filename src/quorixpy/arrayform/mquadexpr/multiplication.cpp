// MQuadExpr products: scaling in place by numbers and numeric arrays, elementwise products
// with them, matrix products with numeric matrices on either side, and division as the
// product with the reciprocal. Products with variables and expressions leave the quadratic
// class and go to MNLExpr (the reflected / is the shared worker of workers.hpp).
#include "mquadexpr.hpp"

#include <optional>
#include <vector>

namespace arrayform::mquadexpr {
namespace {

double float_of(PyObject* number) {
    Ref value = as_float(number);
    return PyFloat_AS_DOUBLE(value.get());
}

// The stored values of the single merged triple, or null when there is none.
Ref triple_data(PyObject* self) {
    std::vector<Ref> xQy = qx::unpack(qx::call_method(self, names.extract_xQy).get(), 3);
    if (xQy[1].get() == Py_None) return Ref();
    return qx::getattr(xQy[1].get(), names.data);
}

void scale_values(PyObject* data, PyObject* factor) {
    qx::in_place_multiply(data, factor);
}

// Every cell must be a QuadExpr; checked before anything is scaled.
void check_cells(const qx::ObjectView& cells) {
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) quadexpr_fields(cells[i].get());
}

// Scales every coefficient of cell i by `factor_of(i)`, cells in row-major order.
template <class Factor>
void scale_cells(const qx::ObjectView& cells, Factor&& factor_of) {
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) {
        Ref cell = cells[i];
        qx::call_method(cell.get(), names.mul, qx::real(factor_of(i)).get());
    }
}

// The in-place product scales the linear part first, as `q * a` does: where that part is
// compact, its test of the multipliers (infinite or NaN refused) comes before the tests of
// shape and type, and all of them before anything changes.
void require_finite_for_linear_part(PyObject* self, PyObject* other) {
    Ref ndle = ndle_of(self);
    if (kind::mlinexpr(ndle.get())) mlinexpr::require_finite_multipliers(ndle.get(), other);
}

// A compact result of `ndle` whose triples are copies of self's, every stored value scaled by
// the single element of `factor` (an array of one element) as a float.
Ref scaled_compact(PyObject* self, PyObject* factor, PyObject* ndle) {
    Ref value = qx::real(float_of(qx::call_method(factor, names.item).get()));
    Ref parts = qx::call_method(self, names.copy_quadparts);
    for (Py_ssize_t k = 0, n = qx::check(PyObject_Length(parts.get())); k < n; ++k) {
        Ref triple = Ref::own(PySequence_GetItem(parts.get(), k));
        Ref Q = Ref::own(PySequence_GetItem(triple.get(), 1));
        scale_values(qx::getattr(Q.get(), names.data).get(), value.get());
    }
    return new_compact(parts.get(), ndle);
}

}  // namespace

// ---- In place

namespace {

const qx::FormCase imul_cases[] = {
    {kind::ndarray, call_variant<&Names::imul_compact_ndarray>,
     call_variant<&Names::imul_full_ndarray>},
    {kind::spmatrix, call_variant<&Names::imul_compact_ndarray, dense>,
     call_variant<&Names::imul_full_ndarray, dense>},
    {kind::scalar, call_variant<&Names::imul_compact_scalar>,
     call_variant<&Names::imul_full_scalar>},
};

}  // namespace

Ref op_imul(const Args& a) {
    return dispatched_by_form<settle_form, imul_cases, import_numeric>(a);
}

// The product of the stored values is tested, their writeability included, before anything
// changes; the linear part's own in-place product changes nothing when it refuses, and then
// the stored values are scaled.
Ref imul_compact_scalar(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    std::optional<mlinexpr::PendingProduct> values;
    if (Ref data = triple_data(self)) values.emplace(data.get(), other, mlinexpr::product_refused);
    update_ndle(self, qx::in_place_multiply, other);
    if (values) values->commit();
    return Ref::borrow(self);
}

// An operand without elements (for an expression without elements) scales nothing.
Ref imul_compact_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    require_finite_for_linear_part(self, other);
    mlinexpr::broadcast_to(other, shape_of(self).get());
    std::optional<mlinexpr::PendingProduct> values;
    if (size_of(other) > 0) {
        Ref factor = qx::real(float_of(qx::call_method(other, names.item).get()));
        if (Ref data = triple_data(self)) {
            values.emplace(data.get(), factor.get(), mlinexpr::product_refused);
        }
    }
    update_ndle(self, qx::in_place_multiply, other);
    if (values) values->commit();
    return Ref::borrow(self);
}

Ref imul_full_scalar(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    double factor = float_of(a[1]);
    Ref qearr = as_objects(qearr_of(self).get());
    qx::ObjectView cells(qearr.get());
    check_cells(cells);
    update_ndle(self, qx::in_place_multiply, qx::real(factor).get());
    scale_cells(cells, [&](Py_ssize_t) { return factor; });
    return Ref::borrow(self);
}

// The operand is broadcast and read as float64 (NumPy's safe casting) before anything changes.
Ref imul_full_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numpy();
    require_finite_for_linear_part(self, other);
    Ref qearr = qearr_of(self);
    Ref broadcast = mlinexpr::broadcast_to(other, shape_of(qearr.get()).get());
    Ref factors = call_kw(qx::getattr(broadcast.get(), names.astype).get(),
                          {np_attr(names.float64).get()}, {{names.casting, names.safe}});
    Ref cell_objects = as_objects(qearr.get());
    qx::ObjectView cells(cell_objects.get());
    qx::Float64View factor(factors.get());
    factor.require_size(cells.size());
    check_cells(cells);
    update_ndle(self, qx::in_place_multiply, other);
    scale_cells(cells, [&](Py_ssize_t i) { return factor[i]; });
    return Ref::borrow(self);
}

// ---- Two operands

namespace {

Ref scaled_copy(PyObject* self, PyObject* other) {
    Ref r = qx::call_method(self, names.copy);
    return qx::in_place_multiply(r.get(), qx::real(float_of(other)).get());
}

// A sparse matrix multiplies as its dense array.
const qx::FormCase mul_cases[] = {
    {kind::ndarray, call_variant<&Names::mul_compact_ndarray>,
     call_variant<&Names::mul_full_ndarray>},
    {kind::spmatrix, call_variant<&Names::mul_compact_ndarray, dense>,
     call_variant<&Names::mul_full_ndarray, dense>},
    qx::either_form(kind::scalar, scaled_copy),
};

// Variables and expressions leave the quadratic class: the product is taken by the nonlinear
// expression of self, in the order written.
const qx::BranchCase mul_before_form[] = {
    {kind::expression, by_nonlinear<&Names::from_mquadexpr, qx::multiply>},
};

const qx::BranchCase rmul_cases[] = {
    {kind::expression, by_nonlinear<&Names::from_mquadexpr, qx::multiply, true>},
    {kind::ndarray, qx::multiply},
    {kind::spmatrix, qx::multiply},
    {kind::scalar, qx::multiply},
};

}  // namespace

Ref op_mul(const Args& a) {
    return dispatched_by_kind_then_form<mul_before_form, settle_form, mul_cases, import_numeric>(a);
}

Ref op_rmul(const Args& a) {
    return dispatched<rmul_cases, import_numeric>(a);
}

// A result without elements holds no triple.
Ref mul_compact_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref ndle = qx::multiply(ndle_of(self).get(), other);
    if (!allows_compact_form(global(names.MQuadExpr).get(), shape_of(ndle.get()).get())) {
        qx::call_method(self, names.convert_to_full);
        return qx::call_method(self, names.mul_full_ndarray, other);
    }
    if (size_of(ndle.get()) == 0) return new_compact(Ref::own(PyList_New(0)).get(), ndle.get());
    return scaled_compact(self, other, ndle.get());
}

Ref mul_full_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref ndle = qx::multiply(ndle_of(self).get(), other);
    Ref qearr = as_cell_array(qx::multiply(qearr_of(self).get(), other));
    return new_full(qearr.get(), ndle.get());
}

// ---- Matrix products

namespace {

const qx::FormCase matmul_cases[] = {
    {kind::numeric_matrix, call_variant<&Names::matmul_compact_ndarray_or_spmatrix>,
     call_variant<&Names::matmul_full_ndarray_or_spmatrix>},
};

const qx::FormCase rmatmul_cases[] = {
    {kind::numeric_matrix, call_variant<&Names::rmatmul_compact_ndarray_or_spmatrix>,
     call_variant<&Names::rmatmul_full_ndarray_or_spmatrix>},
};

// A product with a matrix of variables or expressions is nonlinear.
const qx::BranchCase matmul_before_form[] = {
    {kind::linear_or_quadratic_matrix, by_nonlinear<&Names::from_mquadexpr, qx::matmul>},
};

const qx::BranchCase rmatmul_before_form[] = {
    {kind::linear_matrix, by_nonlinear<&Names::from_mquadexpr, qx::matmul, true>},
};

Ref ordered_matmul(PyObject* mine, PyObject* other, bool self_left) {
    return self_left ? qx::matmul(mine, other) : qx::matmul(other, mine);
}

// The compact product: the operand has at most one element when the result is compact, and
// scales the copied triple by it; an operand without elements gives the zero expression.
Ref compact_matrix_product(PyObject* self, PyObject* other_in, bool self_left, Name full) {
    Ref ndle = ordered_matmul(ndle_of(self).get(), other_in, self_left);
    if (!allows_compact_form(global(names.MQuadExpr).get(), shape_of(ndle.get()).get())) {
        qx::call_method(self, names.convert_to_full);
        return qx::call_method(self, names.*full, other_in);
    }
    Ref other = kind::spmatrix(other_in) ? dense(other_in) : Ref::borrow(other_in);
    if (size_of(other.get()) == 0) {
        return qx::call_method(global(names.MQuadExpr).get(), names.zeros,
                               shape_of(ndle.get()).get());
    }
    return scaled_compact(self, other.get(), ndle.get());
}

Ref full_matrix_product(PyObject* self, PyObject* other_in, bool self_left) {
    import_numeric();
    Ref mine = shape_of(self), theirs = shape_of(other_in);
    PyObject* left = self_left ? mine.get() : theirs.get();
    PyObject* right = self_left ? theirs.get() : mine.get();
    Ref res_shape = product_shape(left, right);
    if (has_no_terms(left, right, res_shape.get())) {
        return qx::call_method(global(names.MQuadExpr).get(), names.zeros, res_shape.get());
    }
    Ref ndle = ordered_matmul(ndle_of(self).get(), other_in, self_left);
    Ref other = mlinexpr::dense_operand(other_in);
    auto* cell_type = reinterpret_cast<PyObject*>(quadexpr_type);
    Ref qearr = mlinexpr::numeric_matmul(qearr_of(self).get(), cell_type, other.get(), self_left,
                                         res_shape.get(), quadexpr_sums);
    Ref ret = new_full(qearr.get(), ndle.get());
    qx::call_method(ret.get(), names.normalize);
    return ret;
}

}  // namespace

Ref op_matmul(const Args& a) {
    return dispatched_by_kind_then_form<matmul_before_form, settle_form, matmul_cases,
                                        import_numeric>(a);
}

Ref op_rmatmul(const Args& a) {
    return dispatched_by_kind_then_form<rmatmul_before_form, settle_form, rmatmul_cases,
                                        import_numeric>(a);
}

Ref matmul_compact(const Args& a) {
    return compact_matrix_product(a[0], a[1], true, &Names::matmul_full_ndarray_or_spmatrix);
}

Ref matmul_full(const Args& a) {
    return full_matrix_product(a[0], a[1], true);
}

Ref rmatmul_compact(const Args& a) {
    return compact_matrix_product(a[0], a[1], false, &Names::rmatmul_full_ndarray_or_spmatrix);
}

Ref rmatmul_full(const Args& a) {
    return full_matrix_product(a[0], a[1], false);
}

// ---- Division

namespace {

const qx::BranchCase truediv_cases[] = {
    {kind::ndarray, by_reciprocal<array_reciprocal, qx::multiply>},
    {kind::spmatrix, by_reciprocal<dense_reciprocal, qx::multiply>},
    {kind::scalar, by_reciprocal<number_reciprocal, qx::multiply>},
    {kind::expression, by_nonlinear<&Names::from_mquadexpr, qx::true_divide>},
};

const qx::BranchCase itruediv_cases[] = {
    {kind::ndarray, by_reciprocal<array_reciprocal, qx::in_place_multiply>},
    {kind::spmatrix, by_reciprocal<dense_reciprocal, qx::in_place_multiply>},
    {kind::scalar, by_reciprocal<number_reciprocal, qx::in_place_multiply>},
};

}  // namespace

Ref op_itruediv(const Args& a) {
    return dispatched<itruediv_cases, import_numeric>(a);
}

Ref op_truediv(const Args& a) {
    return dispatched<truediv_cases, import_numeric>(a);
}

}  // namespace arrayform::mquadexpr
