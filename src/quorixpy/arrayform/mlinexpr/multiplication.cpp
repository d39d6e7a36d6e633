// MLinExpr multiplication: scaling in place by numbers and numeric arrays, the elementwise
// product with them, the split of scalar products into quadratic and linear parts, division
// (the reflected one is the shared worker of workers.hpp), and the matrix products with
// numeric matrices on either side.
#include "mlinexpr.hpp"

#include <algorithm>
#include <optional>

namespace arrayform::mlinexpr {
namespace {

using Name = PyObject* Names::*;

// ---- scaling in place

[[noreturn]] void raise_not_finite() {
    Ref code = qx::getattr(global(names.QRX).get(), names.ERROR_INVALID_ARGUMENT);
    raise_quorix_error(code.get(), "Multiplier is infinite or NaN");
}

// NumPy's finiteness test, which also refuses what is no number (objects, texts).
void require_finite(PyObject* arr) {
    Ref finite = qx::call(np_attr(names.isfinite).get(), arr);
    if (!qx::is_true(qx::call(np_attr(names.all).get(), finite.get()).get())) raise_not_finite();
}

// Multiplies the stored values of each row i of A by multiplier_of_row(i), in one pass over
// the row offsets, which the view has checked (IndexError for one outside its arrays) before
// anything changes. Values that are plain memory are scaled there, without the view's test
// of bounds and layout at each element.
template <class Multiplier>
void scale_rows(CsrView& A, Multiplier&& multiplier_of_row) {
    qx::Float64View& data = A.data();
    std::span<double> values = data.writable_items();
    for (Py_ssize_t i = 0, rows = A.rows(); i < rows; ++i) {
        double m = multiplier_of_row(i);
        int64_t k = A.begin(i), end = A.end(i);
        if (!values.empty()) {
            for (; k < end; ++k) values[k] *= m;
        } else {
            for (; k < end; ++k) data.set(k, data[k] * m);
        }
    }
}

// Each cell of an array of LinExpr scaled in place by its own `_mul`, cell i by factor(i).
// With `factors`, the view that factor reads: it must match the cells. Every cell is tested
// before the first is scaled; a `_mul` of a subclass may change the array, so each is tested
// again when its turn comes.
template <class Factor>
void scale_cells(PyObject* learr, Factor&& factor, const qx::StridedBuffer* factors = nullptr) {
    Ref objects = as_objects(learr);
    qx::ObjectView cells(objects.get());
    if (factors) factors->require_size(cells.size());
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) linexpr_fields(cells[i].get());
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) {
        Ref cell = cells[i];
        linexpr_fields(cell.get());
        qx::call_method(cell.get(), names.mul, factor(i).get());
    }
}

// ---- elementwise products

// The multipliers of `arr` as float64 under NumPy's safe casting, broadcast to `shape`
// without enlarging it.
Ref float64_multipliers(PyObject* arr, PyObject* shape) {
    return qx::call(np_attr(names.broadcast_to).get(), safe_float64(arr).get(),
                    qx::frozen(shape).get());
}

Ref linexpr_copy(PyObject* le) {
    PyObject* args[] = {le};
    return Ref::own(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(linexpr_type), args, 1, nullptr));
}

// A new compact expression: self's single row repeated `rows` times by a sparse Kronecker
// product with a column of ones, or a copy of its matrix when the rows already match.
Ref product_matrix(PyObject* self, PyObject* A_self, Py_ssize_t other_size, Py_ssize_t rows) {
    Py_ssize_t leading = leading_adim_of(self);
    if (other_size == 1 || other_size == leading) {
        return call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {A_self},
                       {{names.copy, Py_True}});
    }
    check_invariant([&] { return leading == 1 && other_size > 1; });
    Ref column = Ref::own(Py_BuildValue("(ni)", rows, 1));
    Ref ones = qx::call(np_attr(names.ones).get(), column.get());
    return call_kw(qx::getattr(sparse().get(), names.kron).get(), {ones.get(), A_self},
                   {{names.format, names.csr}});
}

// ---- matrix products

[[noreturn]] void raise_product_shape(PyObject* theirs, PyObject* settled) {
    qx::raisef(PyExc_ValueError, "Mismatching product shape %R vs. %R", theirs, settled);
}

// The cells of a product must lie as the product of the two grids does: the left one's rows,
// then the right one's columns, each axis only where its operand has two dimensions.
void require_product_shape(const Grid<qx::ObjectView>& L, const Grid<qx::ObjectView>& R,
                           const qx::StridedBuffer& cells) {
    std::vector<Py_ssize_t> dims, given;
    if (L.ndim() == 2) dims.push_back(L.rows());
    if (R.ndim() == 2) dims.push_back(R.cols());
    for (int d = 0; d < cells.ndim(); ++d) given.push_back(cells.shape(d));
    if (dims != given)
        raise_product_shape(qx::shape_tuple(dims).get(), qx::shape_tuple(given).get());
}

}  // namespace

const Gathering linexpr_sums = {new_linexpr, add_linexpr};

namespace {

// The target of an in-place product or sum: a NumPy array of real or complex floats, which
// takes every factor below without a cast that could refuse, as the plain array it is, so that
// no code of a subclass runs in the operation. An array of objects would run Python code at
// each element, and one of integers refuses a float factor.
Ref float_target(PyObject* target) {
    if (!kind::ndarray(target)) {
        qx::raisef(PyExc_TypeError, "expected an array of floats, not %.200s",
                   Py_TYPE(target)->tp_name);
    }
    Ref dtype = qx::getattr(target, names.dtype);
    Ref kind = qx::getattr(dtype.get(), names.kind);
    if (!qx::check(PySequence_Contains(qx::text("fc").get(), kind.get()))) {
        qx::raisef(PyExc_TypeError, "expected an array of floats, not one of dtype %S",
                   dtype.get());
    }
    return qx::call(np_attr(names.asarray).get(), target);
}

// A Python number as the float NumPy takes it for, read without running code of a subclass;
// anything else as NumPy's in-place operation takes it into a float64 array of `shape`: cast
// under the same-kind rule and of a shape that broadcasts to `shape` (ValueError otherwise, as
// NumPy words it), so that the operation cannot refuse it. The shapes are compared as
// tuples: NumPy broadcasts the array itself when the product is made.
Ref in_place_operand(PyObject* factor, PyObject* shape) {
    if (PyFloat_Check(factor)) return qx::real(PyFloat_AS_DOUBLE(factor));
    if (PyLong_Check(factor)) {
        double value = PyLong_AsDouble(factor);
        if (value == -1.0) qx::check_no_error();
        return qx::real(value);
    }
    Ref values = qx::call(np_attr(names.asarray).get(), factor);
    values = call_kw(qx::getattr(values.get(), names.astype).get(), {np_attr(names.float64).get()},
                     {{names.casting, names.same_kind}, {names.copy, Py_False}});
    Ref target_shape = qx::frozen(shape);
    Ref spread = broadcast_shapes(target_shape.get(), shape_of(values.get()).get());
    if (!equal(spread.get(), target_shape.get())) {
        qx::raisef(PyExc_ValueError,
                   "non-broadcastable output operand with shape %R doesn't match the broadcast "
                   "shape %R",
                   target_shape.get(), spread.get());
    }
    return values;
}

}  // namespace

PendingProduct::PendingProduct(PyObject* target, PyObject* factor, const char* refusal,
                               Ref (*combine)(PyObject*, PyObject*))
    : target_(float_target(target)),
      factor_(in_place_operand(factor, shape_of(target_.get()).get())),
      combine_(combine) {
    Ref flags = qx::getattr(target_.get(), names.flags);
    if (!qx::is_true(qx::getattr(flags.get(), names.writeable).get())) {
        qx::raise(PyExc_ValueError, refusal);
    }
}

void PendingProduct::commit() const {
    combine_(target_.get(), factor_.get());
}

bool holds_only(PyObject* cells, PyObject* type) {
    Ref objects = as_objects(cells);
    qx::ObjectView view(objects.get());
    for (Py_ssize_t i = 0, n = view.size(); i < n; ++i) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(view[i].get())) != type) return false;
    }
    return true;
}

void raise_operand_dimensions(bool left, int ndim) {
    const char* side = left ? "Left" : "Right";
    if (ndim < 1) {
        qx::raisef(PyExc_ValueError, "%s operand has not enough dimensions (%d)", side, ndim);
    }
    qx::raisef(PyExc_ValueError, "%s operand has too many dimensions (%d)", side, ndim);
}

void check_inner(Py_ssize_t left, Py_ssize_t right) {
    if (left != right) {
        qx::raisef(PyExc_ValueError, "Mismatching inner dimensions %zd vs. %zd", left, right);
    }
}

Ref of_settled_shape(Ref product, PyObject* res_shape) {
    Ref shape = shape_of(product.get());
    if (!equal(shape.get(), res_shape)) raise_product_shape(shape.get(), res_shape);
    return product;
}

// The result array is made before the grids: from them on, no Python code runs until the first
// product of two cells, and the walk trusts only what the grids and the result's view hold.
Ref gathered_matmul(PyObject* left, PyObject* right, PyObject* res_shape,
                    const Gathering& gathering) {
    Ref left_cells = as_objects(left), right_cells = as_objects(right);
    Ref shape = qx::frozen(res_shape);
    Ref out = qx::call(np_attr(names.empty).get(), shape.get(), np_attr(names.object_).get());
    qx::ObjectView cells(out.get(), qx::Writable::shape(shape.get()));
    Grid<qx::ObjectView> L(left_cells.get(), true), R(right_cells.get(), false);
    check_inner(L.cols(), R.rows());
    require_product_shape(L, R, cells);
    for (Py_ssize_t c = 0, n = cells.size(), width = R.cols(); c < n; ++c) {
        Ref total = gathering.fresh();
        for (Py_ssize_t k = 0, inner = L.cols(); k < inner; ++k) {
            Ref l = L.at(c / width, k), r = R.at(k, c % width);
            gathering.add(total.get(), qx::multiply(l.get(), r.get()).get());
        }
        cells.set(c, total.get());
    }
    return out;
}

Ref dense_operand(PyObject* operand) {
    return kind::spmatrix(operand) ? dense(operand) : plain_array(operand);
}

Ref numeric_matmul(PyObject* cells, PyObject* cell_type, PyObject* values, bool cells_left,
                   PyObject* res_shape, const Gathering& gathering) {
    if (has_dtype_kind(values, "biuf") && holds_only(cells, cell_type)) {
        return cells_left ? gathered_matmul(cells, values, res_shape, gathering)
                          : gathered_matmul(values, cells, res_shape, gathering);
    }
    Ref out = cells_left ? qx::matmul(cells, values) : qx::matmul(values, cells);
    return of_settled_shape(plain_cells(std::move(out)), res_shape);
}

void warn_if_large(PyObject* left_shape, PyObject* right_shape) {
    Py_ssize_t largest = 0;
    for (PyObject* shape : {left_shape, right_shape}) {
        for (Py_ssize_t d = 0, n = qx::check(PyObject_Length(shape)); d < n; ++d) {
            largest = std::max(largest, ssize_of(entry(shape, d).get()));
        }
    }
    if (largest > 25) {
        qx::check(PyErr_WarnEx(PyExc_RuntimeWarning,
                               "Chained matrix multiplications of MVars is inefficient, collect "
                               "numeric terms first when building expressions",
                               1));
    }
}

namespace {

Ref normalized_full(PyObject* learr) {
    Ref ret = wrap_full(global(names.MLinExpr).get(), learr);
    qx::call_method(ret.get(), names.normalize);
    return ret;
}

// The constant of a product in the product's shape: NumPy matrices and SciPy's sparse arrays
// give b @ S in shapes of their own, (1, n) for a matrix and () for a column.
Ref compact_constant_only(PyObject* b_out, PyObject* shape_prod) {
    Ref b = qx::call(np_attr(names.asarray).get(), b_out);
    b = qx::call_method(b.get(), names.reshape, qx::frozen(shape_prod).get());
    return call_kw(qx::getattr(global(names.MLinExpr).get(), names.from_compact_affine_expr).get(),
                   {}, {{names.b, b.get()}});
}

// The matrix and variables of self's single part.
void extract_part(PyObject* self, Ref& A, Ref& x) {
    std::vector<Ref> Axb = qx::unpack(qx::call_method(self, names.extract_Axb).get(), 3);
    A = Axb[0];
    x = Axb[1];
}

// The Kronecker product of the numeric matrix and A, as CSR. SciPy's product takes only the
// dtypes its sparse matrices hold, in native byte order: the matrix goes in converted to a
// float64 CSR matrix, as the other routes of the product convert it (a big-endian array read
// from a file, a float16 one).
Ref kron_csr(PyObject* numeric, PyObject* A) {
    Ref converted = call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {numeric},
                            {{names.dtype, np_attr(names.float64).get()}});
    return call_kw(qx::getattr(sparse().get(), names.kron).get(), {converted.get(), A},
                   {{names.format, names.csr}});
}

bool is_row(PyObject* self) {
    return ndim_of(self) == 2 && equals_int(entry(shape_of(self).get(), 0).get(), 1);
}

// The pair of a compact product self @ S (left true) or S @ self: which side of A the
// numeric matrix goes to, and where a Kronecker product spreads it over self's elements.
Ref product_part_matrix(PyObject* self, PyObject* S, PyObject* A, bool self_left) {
    Py_ssize_t ndim = ndim_of(self);
    check_invariant([&] { return ndim == 1 || ndim == 2; });
    Ref matrix = Ref::borrow(S);
    if (ndim_of(S) == 1) {
        Ref widened =
            Ref::own(self_left ? Py_BuildValue("(ii)", -1, 1) : Py_BuildValue("(ii)", 1, -1));
        matrix = qx::call_method(S, names.reshape, widened.get());
    }
    if (self_left) {
        Ref St = qx::getattr(matrix.get(), names.T);
        if (ndim == 2 && !is_row(self)) return kron_csr(St.get(), A);
        return as_csr(qx::matmul(St.get(), A).get());
    }
    if (is_row(self)) return kron_csr(matrix.get(), A);
    return as_csr(qx::matmul(matrix.get(), A).get());
}

Ref compact_numeric_product(PyObject* self, PyObject* S, bool self_left, Name full_worker) {
    Ref self_shape = shape_of(self), S_shape = shape_of(S);
    Ref shape_prod = self_left ? product_shape(self_shape.get(), S_shape.get())
                               : product_shape(S_shape.get(), self_shape.get());
    if (!allows_compact_form(global(names.MLinExpr).get(), shape_prod.get())) {
        Ref tmp = qx::call_method(self, names.to_full);
        return qx::call_method(tmp.get(), names.*full_worker, S);
    }
    Ref b = qx::getattr(self, names.const_);
    Ref b_out = self_left ? qx::matmul(b.get(), S) : qx::matmul(S, b.get());
    Ref ret = compact_constant_only(b_out.get(), shape_prod.get());
    if (part_count(self) == 0 || has_zero_entry(shape_prod.get())) return ret;
    Ref A, x;
    extract_part(self, A, x);
    Ref A_out = product_part_matrix(self, S, A.get(), self_left);
    qx::call_method(ret.get(), names.add_matmul_part, A_out.get(),
                    qx::call_method(x.get(), names.copy).get());
    return ret;
}

Ref full_numeric_product(PyObject* self, PyObject* other, bool self_left) {
    Ref self_shape = shape_of(self), other_shape = shape_of(other);
    if (self_left) warn_if_large(self_shape.get(), other_shape.get());
    Ref res_shape = self_left ? product_shape(self_shape.get(), other_shape.get())
                              : product_shape(other_shape.get(), self_shape.get());
    PyObject* left = self_left ? self_shape.get() : other_shape.get();
    PyObject* right = self_left ? other_shape.get() : self_shape.get();
    if (has_no_terms(left, right, res_shape.get())) {
        return qx::call_method(global(names.MLinExpr).get(), names.zeros, res_shape.get());
    }
    if (!self_left) warn_if_large(self_shape.get(), other_shape.get());
    Ref values = dense_operand(other);
    Ref learr = qx::getattr(self, names.learr);
    auto* cell_type = reinterpret_cast<PyObject*>(linexpr_type);
    return normalized_full(numeric_matmul(learr.get(), cell_type, values.get(), self_left,
                                          res_shape.get(), linexpr_sums)
                               .get());
}

}  // namespace

// ---- in-place multiplication

namespace {

const qx::FormCase imul_cases[] = {
    {kind::ndarray, call_variant<&Names::imul_compact_ndarray>, call_variant<&Names::imul_ndarray>},
    {kind::spmatrix, call_variant<&Names::imul_compact_spmatrix>,
     call_variant<&Names::imul_full_spmatrix>},
    {kind::scalar, call_variant<&Names::imul_compact_scalar, as_float>,
     call_variant<&Names::imul_scalar>},
};

}  // namespace

Ref op_imul(const Args& a) {
    return dispatched_by_form<settle_form, imul_cases, import_numeric>(a);
}

// Everything that can refuse runs before the first change: the tests of the products, the merge
// of the parts and the check of the matrix. The constants are written first; what follows them
// cannot fail.
Ref imul_compact_scalar(const Args& a) {
    PyObject *self = a[0], *value = a[1];
    if (equal(value, qx::real(1.0).get())) {
        return Ref::borrow(self);
    }
    PendingProduct constants(qx::getattr(self, names.const_).get(), value, product_refused);
    std::optional<PendingProduct> values;
    if (part_count(self) > 0) {
        values.emplace(qx::getattr(merged_part(self)[0].get(), names.data).get(), value,
                       product_refused);
    }
    constants.commit();
    if (values) values->commit();
    return Ref::borrow(self);
}

void require_finite_multipliers(PyObject* expr, PyObject* arr) {
    if (is_compact(expr) && keeps_compact(global(names.MLinExpr).get())) require_finite(arr);
}

Ref imul_compact_ndarray(const Args& a) {
    PyObject *self = a[0], *arr = a[1];
    require_finite(arr);
    Ref const_array = qx::getattr(self, names.const_);
    PendingProduct constants(const_array.get(), arr, assignment_refused);
    Py_ssize_t rows = size_of(const_array.get());
    if (rows == 0 || part_count(self) == 0) {
        constants.commit();
        return Ref::borrow(self);
    }
    Ref A = merged_part(self)[0];
    if (size_of(arr) == 1) {
        Ref m = as_float(qx::call_method(arr, names.item).get());
        PendingProduct values(qx::getattr(A.get(), names.data).get(), m.get(), product_refused);
        constants.commit();
        values.commit();
        return Ref::borrow(self);
    }
    CsrView rows_of_A(A.get(), rows,
                      {.fault = PyExc_IndexError, .columns = false, .writable = true});
    Ref flat =
        call_kw(np_attr(names.require).get(), {arr}, {{names.dtype, np_attr(names.float64).get()}});
    flat = qx::call_method(flat.get(), names.reshape, qx::integer(-1).get());
    qx::Float64View multipliers(flat.get());
    if (multipliers.size() != rows) {
        qx::raisef(PyExc_IndexError, "%zd multipliers for %zd rows", multipliers.size(), rows);
    }
    constants.commit();
    scale_rows(rows_of_A, [&](Py_ssize_t i) { return multipliers[i]; });
    return Ref::borrow(self);
}

Ref imul_compact_spmatrix(const Args& a) {
    return qx::call_method(a[0], names.imul_compact_ndarray, dense(a[1]).get());
}

Ref imul_full_spmatrix(const Args& a) {
    return qx::call_method(a[0], names.imul_ndarray, dense(a[1]).get());
}

Ref imul_scalar(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    require_representable(other);
    double value = PyFloat_AsDouble(other);
    if (value == -1.0) qx::check_no_error();
    if (value == 1.0) return Ref::borrow(self);
    Ref factor = qx::real(value);
    scale_cells(qx::getattr(self, names.learr).get(), [&](Py_ssize_t) { return factor; });
    return Ref::borrow(self);
}

Ref imul_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref learr = qx::getattr(self, names.learr);
    Ref values = float64_multipliers(other, shape_of(learr.get()).get());
    qx::Float64View multipliers(values.get());
    scale_cells(learr.get(), [&](Py_ssize_t i) { return qx::real(multipliers[i]); }, &multipliers);
    return Ref::borrow(self);
}

// ---- multiplication

namespace {

Ref scaled_copy(PyObject* self, PyObject* other) {
    Ref retval = qx::call_method(self, names.copy);
    return qx::in_place_multiply(retval.get(), as_float(other).get());
}

// Linear objects give the quadratic elementwise product; a Var and a LinExpr take part as
// zero-dimensional matrix objects, a compact self through a full copy.
template <bool compact, Ref (*wrap)(PyObject*)>
Ref by_linear(PyObject* self, PyObject* other) {
    Ref full = compact ? qx::call_method(self, names.to_full) : Ref::borrow(self);
    return qx::call_method(full.get(), names.mul_full_mlinexpr_mvar, wrap(other).get());
}

template <Ref (*wrap)(PyObject*)>
constexpr qx::FormCase linear_factor(bool (*test)(PyObject*)) {
    return {test, by_linear<true, wrap>, by_linear<false, wrap>};
}

Ref var_as_mvar(PyObject* var) {
    return qx::call_method(global(names.MVar).get(), names.fromlist, var);
}

// A sparse matrix multiplies as its dense array.
const qx::FormCase mul_cases[] = {
    {kind::ndarray, call_variant<&Names::mul_compact_ndarray>,
     call_variant<&Names::mul_ndarray_numpy>},
    {kind::spmatrix, call_variant<&Names::mul_compact_ndarray, dense>,
     call_variant<&Names::mul_ndarray_numpy, dense>},
    linear_factor<as_is>(kind::mvar),
    linear_factor<var_as_mvar>(kind::var),
    linear_factor<linexpr_as_mlinexpr>(kind::linexpr),
    linear_factor<as_is>(kind::mlinexpr),
    qx::either_form(kind::scalar, scaled_copy),
};

// Quadratic and nonlinear scalar factors leave the quadratic class: the product is taken by
// the nonlinear expression of self, in the order written.
const qx::BranchCase mul_before_form[] = {
    {kind::quadexpr, by_nonlinear<&Names::from_mlinexpr, qx::multiply>},
    {kind::nlexpr, by_nonlinear<&Names::from_mlinexpr, qx::multiply>},
};

const qx::BranchCase rmul_cases[] = {
    {kind::quadexpr, by_nonlinear<&Names::from_mlinexpr, qx::multiply, true>},
    {kind::nlexpr, by_nonlinear<&Names::from_mlinexpr, qx::multiply, true>},
    {kind::linear, qx::multiply},
    {kind::ndarray, qx::multiply},
    {kind::spmatrix, qx::multiply},
    {kind::scalar, qx::multiply},
};

}  // namespace

Ref mul_compact_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref result_shape = broadcast_shapes(shape_of(self).get(), shape_of(other).get());
    if (!allows_compact_form(global(names.MLinExpr).get(), result_shape.get())) {
        Ref tmp = qx::call_method(self, names.to_full);
        return qx::multiply(tmp.get(), other);
    }
    Ref spread = qx::call(np_attr(names.broadcast_to).get(), qx::getattr(self, names.const_).get(),
                          result_shape.get());
    Ref b = qx::call(np_attr(names.array).get(), spread.get());
    Ref parts = Ref::own(PyList_New(0));
    Ref retval = call_kw(global(names.MLinExpr).get(), {},
                         {{names.matmulparts_kw, parts.get()}, {names.b, b.get()}});
    Py_ssize_t rows = size_of(b.get());
    if (part_count(self) > 0 && rows > 0) {
        std::vector<Ref> Ax = merged_part(self);
        Ref A = product_matrix(self, Ax[0].get(), size_of(other), rows);
        Ref x = new_mvar(qx::getattr(Ax[1].get(), names.vararr).get());
        qx::call_method(retval.get(), names.add_matmul_part, A.get(), x.get());
    }
    return qx::in_place_multiply(retval.get(), other);
}

Ref mul_ndarray_numpy(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref learr = qx::getattr(self, names.learr);
    Ref shape = broadcast_shapes(shape_of(self).get(), shape_of(other).get());
    Ref values = float64_multipliers(other, shape.get());
    Ref cells =
        qx::call(np_attr(names.broadcast_to).get(), as_objects(learr.get()).get(), shape.get());
    qx::Float64View multipliers(values.get());
    qx::ObjectView sources(cells.get());
    multipliers.require_size(sources.size());
    Ref out = object_array(
        shape.get(),
        [&](Py_ssize_t i) {
            Ref source = sources[i];
            linexpr_fields(source.get());
            Ref product = linexpr_copy(source.get());
            qx::call_method(product.get(), names.mul, qx::real(multipliers[i]).get());
            return product;
        },
        &sources);
    return wrap_full(global(names.MLinExpr).get(), out.get());
}

Ref op_mul(const Args& a) {
    return dispatched_by_kind_then_form<mul_before_form, settle_form, mul_cases, import_numeric>(a);
}

Ref op_rmul(const Args& a) {
    return dispatched<rmul_cases, import_numeric>(a);
}

Ref split_lin_quad(const Args& a) {
    PyObject* mixarr = a[0];
    Ref shape = shape_of(mixarr);
    Ref learr = object_array(shape.get(), [](Py_ssize_t) { return qx::none(); });
    // Numbers are read as Python objects; none is an expression, so nothing is written back.
    Ref cells = as_objects(mixarr);
    qx::ObjectView mixed(cells.get(), qx::Writable::shape(shape.get()));
    qx::ObjectView linear(learr.get(), qx::Writable(mixed.dims()));
    for (Py_ssize_t i = 0, n = mixed.size(); i < n; ++i) {
        Ref cell = mixed[i];
        if (kind::quadexpr(cell.get())) {
            qx::call_method(cell.get(), names.normalize);
            auto* qe = reinterpret_cast<QuorixQuadExprObject*>(cell.get());
            Ref linear_part = Ref::borrow(qe->linexpr);
            Ref fresh = new_linexpr();
            Py_SETREF(qe->linexpr, fresh.release());
            linear.set(i, linear_part.get());
        } else {
            linexpr_fields(cell.get());
            qx::call_method(cell.get(), names.normalize);
            linear.set(i, cell.get());
            auto* quadexpr = reinterpret_cast<PyObject*>(quadexpr_type);
            mixed.set(i, Ref::own(PyObject_Vectorcall(quadexpr, nullptr, 0, nullptr)).get());
        }
    }
    return learr;
}

// ---- division

namespace {

constexpr qx::Branch nonlinear_quotient = by_nonlinear<&Names::from_mlinexpr, qx::true_divide>;

// Dividing by an expression is never linear.
const qx::BranchCase truediv_cases[] = {
    {kind::ndarray, by_reciprocal<array_reciprocal, qx::multiply>},
    {kind::spmatrix, by_reciprocal<dense_reciprocal, qx::multiply>},
    {kind::linear_or_quadratic, nonlinear_quotient},
    {kind::nlexpr, nonlinear_quotient},
    {kind::scalar, by_reciprocal<number_reciprocal, qx::multiply>},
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

// ---- matrix products

namespace {

constexpr qx::FormCase numeric_matrix_product = {
    kind::spmatrix, call_variant<&Names::matmul_compact_spmatrix_or_ndarray>,
    call_variant<&Names::matmul_full_spmatrix_or_ndarray>};
constexpr qx::FormCase reflected_numeric_matrix_product = {
    kind::spmatrix, call_variant<&Names::rmatmul_compact_spmatrix_or_ndarray>,
    call_variant<&Names::rmatmul_full_spmatrix_or_ndarray>};

// A sparse matrix and an ndarray take the same variants, the sparse test first.
const qx::FormCase matmul_cases[] = {
    numeric_matrix_product,
    {kind::ndarray, numeric_matrix_product.compact, numeric_matrix_product.full},
    {kind::mvar, call_variant<&Names::matmul_compact_mvar>, call_variant<&Names::matmul_full_mvar>},
    {kind::mlinexpr, call_variant<&Names::matmul_compact_mlinexpr>,
     call_variant<&Names::matmul_full_mlinexpr>},
};

const qx::FormCase rmatmul_cases[] = {
    reflected_numeric_matrix_product,
    {kind::ndarray, reflected_numeric_matrix_product.compact,
     reflected_numeric_matrix_product.full},
    {kind::mvar, call_variant<&Names::rmatmul_compact_mvar>,
     call_variant<&Names::rmatmul_full_mvar>},
};

}  // namespace

Ref op_matmul(const Args& a) {
    return dispatched_by_form<settle_form, matmul_cases, import_numeric>(a);
}

Ref matmul_compact_spmatrix_or_ndarray(const Args& a) {
    return compact_numeric_product(a[0], a[1], true, &Names::matmul_full_spmatrix_or_ndarray);
}

Ref matmul_full_spmatrix_or_ndarray(const Args& a) {
    return full_numeric_product(a[0], a[1], true);
}

Ref op_rmatmul(const Args& a) {
    return dispatched_by_form<settle_form, rmatmul_cases, import_numeric>(a);
}

Ref rmatmul_compact_spmatrix_or_ndarray(const Args& a) {
    return compact_numeric_product(a[0], a[1], false, &Names::rmatmul_full_spmatrix_or_ndarray);
}

Ref rmatmul_full_spmatrix_or_ndarray(const Args& a) {
    return full_numeric_product(a[0], a[1], false);
}

}  // namespace arrayform::mlinexpr
