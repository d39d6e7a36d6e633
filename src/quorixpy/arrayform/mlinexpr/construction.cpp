// MLinExpr construction: the zero expressions, compact expressions from a matrix and a
// variable vector, the matrix-product factories with their full-form builders, and the
// factories from matrix variables, variables and scalar expressions.
#include "mlinexpr.hpp"

#include <climits>
#include <vector>

namespace arrayform::mlinexpr {
namespace {

Ref float64() {
    return np_attr(names.float64);
}

Ref int_tuple(std::initializer_list<Py_ssize_t> values) {
    Ref tuple = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t k = 0;
    for (Py_ssize_t v : values) PyTuple_SET_ITEM(tuple.get(), k++, PyLong_FromSsize_t(v));
    qx::check_no_error();
    return tuple;
}

Ref pair(PyObject* first, PyObject* second) {
    return Ref::own(PyTuple_Pack(2, first, second));
}

Ref scipy_csr(PyObject* A, bool copy) {
    return call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {A},
                   {{names.dtype, float64().get()}, {names.copy, qx::boolean(copy).get()}});
}

// SciPy's conversion to float64 would drop imaginary parts, or read dates as counts and texts as
// numbers: such values are refused first. A dense array of real numbers is read natively, where
// SciPy goes through the coordinate format.
Ref to_csr(PyObject* A, bool copy) {
    require_representable(A);
    if (Ref built = dense_csr(A)) return built;
    return scipy_csr(A, copy);
}

// A copy of A as CSR with its duplicate entries summed, and with `sorted` its column indices
// ascending. The native conversion of a dense array gives both as it builds the matrix.
Ref summed_csr(PyObject* A, bool sorted) {
    require_representable(A);
    if (Ref built = dense_csr(A)) return built;
    Ref matrix = scipy_csr(A, true);
    if (sorted) qx::call_method(matrix.get(), names.sort_indices);
    sum_duplicates(matrix.get());
    return matrix;
}

[[noreturn]] void raise_cannot_construct(PyObject* operand) {
    qx::raisef(PyExc_ValueError, "Cannot construct MLinExpr from %S", operand);
}

// ---- compact construction

// The square diagonal matrix with the 1 x 1 matrix A's entry n times.
Ref scaled_identity(PyObject* A, PyObject* n) {
    check_invariant([&] { return equal(shape_of(A).get(), int_tuple({1, 1}).get()); });
    Ref d = np_call(names.empty, qx::frozen(n).get());
    Ref a00 = Ref::own(PyObject_GetItem(A, int_tuple({0, 0}).get()));
    qx::call_method(d.get(), names.fill, a00.get());
    Ref zero = qx::integer(0);
    return call_kw(qx::getattr(sparse().get(), names.spdiags).get(), {d.get(), zero.get(), n, n},
                   {{names.format, names.csr}});
}

// The part of A @ x (right) or x @ A (left): the rows of the stored matrix are the elements
// of the product, the variables are x flattened. The stored matrix is a copy with its
// duplicate entries summed: the model takes its rows as they are, and gets one coefficient per
// row and column.
Ref product_part(PyObject* A, PyObject* x, bool left) {
    Ref x_shape = shape_of(x);
    if (!allows_compact_form(global(names.MLinExpr).get(), x_shape.get())) {
        qx::raisef(PyExc_ValueError, "%s variable's shape %S is not compact",
                   left ? "Left" : "Right", x_shape.get());
    }
    Ref flat =
        qx::call_method(qx::getattr(x, names.vararr).get(), names.reshape, qx::integer(-1).get());
    Ref vars = new_mvar(flat.get());
    Ref matrix = Ref::borrow(A);
    if (ndim_of(A) == 1) {
        Ref widened = left ? int_tuple({-1, 1}) : int_tuple({1, -1});
        matrix = qx::call_method(A, names.reshape, widened.get());
    }
    if (!left) {
        matrix = summed_csr(matrix.get(), false);
    } else if (Ref transposed = transposed_csr(matrix.get())) {
        sum_duplicates(transposed.get());
        matrix = transposed;
    } else {
        matrix = summed_csr(qx::getattr(matrix.get(), names.T).get(), true);
    }
    Py_ssize_t spread_axis = left ? 0 : 1;
    if (ndim_of(x) == 2) {
        Ref n = entry(x_shape.get(), spread_axis);
        if (qx::check(PyObject_RichCompareBool(n.get(), qx::integer(1).get(), Py_GT))) {
            matrix = scaled_identity(matrix.get(), n.get());
        }
    }
    return pair(matrix.get(), vars.get());
}

// A constant given with a product is broadcast to the shape of both; each element of the
// broadcast shape needs its own row, so the rows of a single-element product are repeated.
Ref broadcast_rows(PyObject* part, Py_ssize_t elements) {
    std::vector<Ref> items = qx::unpack(part, 2);
    Ref rows = entry(shape_of(items[0].get()).get(), 0);
    if (ssize_of(rows.get()) == elements) return Ref::borrow(part);
    Ref picks = np_call(names.zeros, qx::integer(elements).get(), np_attr(names.intp).get());
    Ref repeated = Ref::own(PyObject_GetItem(items[0].get(), picks.get()));
    return pair(to_csr(repeated.get(), false).get(), items[1].get());
}

Ref constant_array(PyObject* b, PyObject* shape_Ax) {
    if (b == Py_None && shape_Ax) {
        return call_kw(np_attr(names.zeros).get(), {qx::frozen(shape_Ax).get()},
                       {{names.dtype, float64().get()}});
    }
    Ref source = b == Py_None ? qx::integer(0) : Ref::borrow(b);
    require_representable(source.get());
    Ref array = call_kw(np_attr(names.array).get(), {source.get()},
                        {{names.copy, Py_True}, {names.dtype, float64().get()}});
    if (!shape_Ax) return array;
    Ref total = broadcast_shapes(shape_Ax, shape_of(array.get()).get());
    if (!allows_compact_form(global(names.MLinExpr).get(), total.get())) {
        qx::raisef(PyExc_ValueError, "Compact state cannot have shape %S", total.get());
    }
    Ref spread = np_call(names.broadcast_to, array.get(), total.get());
    return qx::call_method(spread.get(), names.copy);
}

// ---- the full-form builders

using VarGrid = Grid<qx::ObjectView>;

// A handle's `_vararr` as NumPy hands out its cells: whatever was bound there is read as
// objects, and a cell that is no Var fails where one is needed.
Ref var_cells(PyObject* mvar) {
    return as_objects(vararr_of(mvar).get());
}

Ref float_list(Py_ssize_t count, auto&& value_at) {
    Ref list = Ref::own(PyList_New(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyList_SET_ITEM(list.get(), k, qx::real(value_at(k)).release());
    }
    return list;
}

Ref var_list(Py_ssize_t count, auto&& var_at) {
    Ref list = Ref::own(PyList_New(count));
    for (Py_ssize_t k = 0; k < count; ++k) PyList_SET_ITEM(list.get(), k, var_at(k).release());
    return list;
}

Ref linexpr_of(PyObject* coeffs, PyObject* vars) {
    PyObject* args[] = {coeffs, vars};
    return Ref::own(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(linexpr_type), args, 2, nullptr));
}

// The object array of an m x n product, the axes of one-dimensional operands left out; cell
// (i, j) lies at flat position i * n + j.
struct ProductCells {
    ProductCells(bool keep_rows, Py_ssize_t m, bool keep_cols, Py_ssize_t n) {
        if (keep_rows) dims_.push_back(m);
        if (keep_cols) dims_.push_back(n);
        shape_ = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(dims_.size())));
        for (size_t d = 0; d < dims_.size(); ++d) {
            PyTuple_SET_ITEM(shape_.get(), d, PyLong_FromSsize_t(dims_[d]));
        }
        qx::check_no_error();
        array_ = np_call(names.empty, shape_.get(), np_attr(names.object_).get());
    }
    PyObject* array() const { return array_.get(); }
    // The view that fills the cells.
    qx::ObjectView view() const { return {array_.get(), qx::Writable(dims_)}; }

  private:
    std::vector<Py_ssize_t> dims_;
    Ref shape_, array_;
};

void check_counts(Py_ssize_t m, Py_ssize_t n) {
    check_int32_count(m);
    check_int32_count(n);
}

Ref dense_matrix(PyObject* A) {
    require_representable(A);
    return np_call(names.asarray, A, float64().get());
}

Ref build_right_ndarray(PyObject* A, PyObject* vararr) {
    Ref values = dense_matrix(A);
    Grid<qx::Float64View> a(values.get(), true);
    VarGrid v(vararr, false);
    Py_ssize_t m = a.rows(), n = v.cols(), inner = a.cols();
    check_inner(inner, v.rows());
    check_counts(m, n);
    std::vector<Ref> columns;
    columns.reserve(static_cast<size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        columns.push_back(var_list(inner, [&](Py_ssize_t k) { return v.at(k, j); }));
    }
    ProductCells cells(ndim_of(A) == 2, m, ndim_of(vararr) == 2, n);
    qx::ObjectView out = cells.view();
    out.require_size(m * n);
    for (Py_ssize_t i = 0; i < m; ++i) {
        Ref row = float_list(inner, [&](Py_ssize_t k) { return a.at(i, k); });
        for (Py_ssize_t j = 0; j < n; ++j) {
            out.set(i * n + j, linexpr_of(row.get(), columns[j].get()).get());
        }
    }
    return Ref::borrow(cells.array());
}

Ref build_left_ndarray(PyObject* vararr, PyObject* A) {
    Ref values = dense_matrix(A);
    Grid<qx::Float64View> a(values.get(), false);
    VarGrid v(vararr, true);
    Py_ssize_t m = v.rows(), n = a.cols(), inner = v.cols();
    check_inner(inner, a.rows());
    check_counts(m, n);
    std::vector<Ref> columns;
    columns.reserve(static_cast<size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        columns.push_back(float_list(inner, [&](Py_ssize_t k) { return a.at(k, j); }));
    }
    ProductCells cells(ndim_of(vararr) == 2, m, ndim_of(A) == 2, n);
    qx::ObjectView out = cells.view();
    out.require_size(m * n);
    for (Py_ssize_t i = 0; i < m; ++i) {
        Ref row = var_list(inner, [&](Py_ssize_t k) { return v.at(i, k); });
        for (Py_ssize_t j = 0; j < n; ++j) {
            out.set(i * n + j, linexpr_of(columns[j].get(), row.get()).get());
        }
    }
    return Ref::borrow(cells.array());
}

// The compressed rows (CSR) or columns (CSC) of a float64 sparse matrix.
class Compressed {
  public:
    explicit Compressed(PyObject* matrix)
        : data_array_(safe_float64(qx::getattr(matrix, names.data).get())),
          beg_array_(safe_int64(qx::getattr(matrix, names.indptr).get())),
          ind_array_(safe_int64(qx::getattr(matrix, names.indices).get())),
          data_(data_array_.get()),
          beg_(beg_array_.get()),
          ind_(ind_array_.get()) {
        if (beg_.size() == 0) qx::raise(PyExc_ValueError, "a sparse matrix without row pointers");
        int64_t stored = beg_[beg_.size() - 1];
        if (stored > INT_MAX) {
            qx::raise(PyExc_OverflowError, "too many stored entries for 32-bit sparse indices");
        }
    }
    Py_ssize_t lines() const { return beg_.size() - 1; }
    int64_t begin(Py_ssize_t line) const { return beg_[line]; }
    // Where the entries of `line` end, checked against the pointers before and the arrays.
    int64_t end(Py_ssize_t line) const {
        int64_t b = beg_[line], e = beg_[line + 1];
        if (b < 0 || e < b || e > data_.size() || e > ind_.size()) {
            qx::raise(PyExc_ValueError, "row pointers of a sparse matrix out of order");
        }
        return e;
    }
    // The index stored at k, checked against the extent of the other axis.
    Py_ssize_t index(int64_t k, Py_ssize_t extent) const {
        int64_t i = ind_[k];
        if (i < 0 || i >= extent) {
            qx::raisef(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd",
                       static_cast<long long>(i), extent);
        }
        return static_cast<Py_ssize_t>(i);
    }
    Ref coefficients(Py_ssize_t line) const {
        int64_t b = begin(line);
        return float_list(end(line) - b, [&](Py_ssize_t k) { return data_[b + k]; });
    }

  private:
    // The arrays as NumPy converts them, whatever types Python code gave the matrix's fields;
    // every conversion runs before the first view is taken.
    Ref data_array_, beg_array_, ind_array_;
    qx::Float64View data_;
    qx::IndexView beg_, ind_;
};

Ref build_right_spmatrix(PyObject* A, PyObject* vararr) {
    Ref matrix = Ref::borrow(A);
    bool one_d = ndim_of(A) == 1;
    if (one_d) matrix = qx::call_method(A, names.reshape, int_tuple({1, -1}).get());
    matrix = to_csr(matrix.get(), false);
    Compressed rows(matrix.get());
    VarGrid v(vararr, false);
    Py_ssize_t m = rows.lines(), n = v.cols();
    check_counts(m, n);
    ProductCells cells(!one_d, m, ndim_of(vararr) == 2, n);
    qx::ObjectView out = cells.view();
    out.require_size(m * n);
    for (Py_ssize_t i = 0; i < m; ++i) {
        Ref coeffs = rows.coefficients(i);
        int64_t b = rows.begin(i), e = rows.end(i);
        for (Py_ssize_t j = 0; j < n; ++j) {
            Ref vars =
                var_list(e - b, [&](Py_ssize_t k) { return v.at(rows.index(b + k, v.rows()), j); });
            out.set(i * n + j, linexpr_of(coeffs.get(), vars.get()).get());
        }
    }
    return Ref::borrow(cells.array());
}

Ref build_left_spmatrix(PyObject* vararr, PyObject* A) {
    Ref matrix = Ref::borrow(A);
    bool one_d = ndim_of(A) == 1;
    if (one_d) matrix = qx::call_method(A, names.reshape, int_tuple({-1, 1}).get());
    require_representable(matrix.get());
    matrix = call_kw(qx::getattr(sparse().get(), names.csc_matrix).get(), {matrix.get()},
                     {{names.dtype, float64().get()}, {names.copy, Py_False}});
    if (!qx::is_true(qx::getattr(matrix.get(), names.has_sorted_indices).get())) {
        matrix = qx::call_method(matrix.get(), names.sorted_indices);
    }
    Compressed columns(matrix.get());
    VarGrid v(vararr, true);
    Py_ssize_t m = v.rows(), n = columns.lines();
    check_counts(m, n);
    ProductCells cells(ndim_of(vararr) == 2, m, !one_d, n);
    qx::ObjectView out = cells.view();
    out.require_size(m * n);
    for (Py_ssize_t j = 0; j < n; ++j) {
        Ref coeffs = columns.coefficients(j);
        int64_t b = columns.begin(j), e = columns.end(j);
        for (Py_ssize_t i = 0; i < m; ++i) {
            Ref vars = var_list(
                e - b, [&](Py_ssize_t k) { return v.at(i, columns.index(b + k, v.cols())); });
            out.set(i * n + j, linexpr_of(coeffs.get(), vars.get()).get());
        }
    }
    return Ref::borrow(cells.array());
}

// ---- the product dispatchers

Ref shape_of_matrix(PyObject* A) {
    Ref shape = Ref::steal(PyObject_GetAttr(A, names.shape));
    if (shape) return shape;
    if (!qx::operand_error_set()) qx::fail();
    PyErr_Clear();
    raise_cannot_construct(A);
}

// A @ x (left false) or x @ A (left true).
Ref from_matmul(PyObject* cls, PyObject* A, PyObject* x, bool left) {
    if (!kind::mvar(x)) raise_cannot_construct(x);
    Ref x_shape = shape_of(x);
    Ref A_shape = shape_of_matrix(A);
    Ref result = left ? product_shape(x_shape.get(), A_shape.get())
                      : product_shape(A_shape.get(), x_shape.get());
    Ref inner = entry(x_shape.get(), left ? -1 : 0);
    if (equals_int(inner.get(), 0) || has_zero_entry(result.get())) {
        return qx::call_method(cls, names.zeros, result.get());
    }
    if (keeps_compact(cls) && allows_compact_form(cls, result.get()) &&
        allows_compact_form(cls, x_shape.get())) {
        return call_kw(qx::getattr(cls, names.from_compact_affine_expr).get(), {},
                       {{left ? names.x_left : names.x_right, x}, {names.A, A}});
    }
    if (kind::ndarray(A)) {
        PyObject* builder = left ? names.from_matmul_left_ndarray : names.from_matmul_right_ndarray;
        return left ? qx::call_method(cls, builder, x, A) : qx::call_method(cls, builder, A, x);
    }
    if (kind::spmatrix(A)) {
        PyObject* builder =
            left ? names.from_matmul_left_spmatrix : names.from_matmul_right_spmatrix;
        return left ? qx::call_method(cls, builder, x, A) : qx::call_method(cls, builder, A, x);
    }
    raise_cannot_construct(A);
}

// ---- scalar expressions

Ref linexpr_from(PyObject* obj) {
    PyObject* args[] = {obj};
    return Ref::own(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(linexpr_type), args, 1, nullptr));
}

Ref zero_d_full(PyObject* cls, PyObject* le) {
    Ref scalar_shape = Ref::own(PyTuple_New(0));
    Ref array = object_array(scalar_shape.get(), [&](Py_ssize_t) { return Ref::borrow(le); });
    return wrap_full(cls, array.get());
}

[[noreturn]] void raise_wrong_type() {
    qx::raise(PyExc_Exception, "Wrong type");
}

PyObject* convert_element(PyObject*, PyObject* element) {
    return qx::boundary([&] {
        Ref source = Ref::borrow(element);
        if (kind::mlinexpr(element)) {
            source = qx::call_method(element, names.item);
        }
        return linexpr_from(source.get());
    });
}

PyMethodDef convert_def = {"convert", convert_element, METH_O, nullptr};

}  // namespace

Ref zeros(const Args& a) {
    PyObject* cls = a[0];
    Ref shape = qx::call(global(names.broadcast_shapes).get(), a[1]);
    if (keeps_compact(cls) && allows_compact_form(cls, shape.get())) {
        Ref parts = Ref::own(PyList_New(0));
        Ref b = qx::call(np_attr(names.zeros).get(), qx::frozen(shape.get()).get());
        return call_kw(cls, {}, {{names.matmulparts_kw, parts.get()}, {names.b, b.get()}});
    }
    return qx::call_method(cls, names.zeros_full, shape.get());
}

Ref zeros_full(const Args& a) {
    PyObject* cls = a[0];
    Ref shape = qx::call(global(names.broadcast_shapes).get(), a[1]);
    Ref out = object_array(shape.get(), [](Py_ssize_t) { return new_linexpr(); });
    return wrap_full(cls, out.get());
}

Ref from_compact_affine_expr(const Args& a) {
    const FromCompactAffineExprArguments p(a);
    PyObject *cls = p.cls, *x_left = p.x_left, *A = p.A, *x_right = p.x_right, *b = p.b;
    Ref shape_Ax;
    if (x_left == Py_None && x_right != Py_None) {
        shape_Ax = product_shape(shape_of(A).get(), shape_of(x_right).get());
    } else if (x_left != Py_None && x_right == Py_None) {
        shape_Ax = product_shape(shape_of(x_left).get(), shape_of(A).get());
    } else if (x_left != Py_None) {
        qx::raise(PyExc_ValueError, "Matmul expression has too many variables");
    } else if (A != Py_None) {
        qx::raise(PyExc_ValueError, "Matmul expression has no variables");
    }
    Ref constants = constant_array(b, shape_Ax.get());
    Ref parts = Ref::own(PyList_New(0));
    if (shape_Ax) {
        bool left = x_left != Py_None;
        Ref part = product_part(A, left ? x_left : x_right, left);
        Py_ssize_t elements = ssize_of(qx::getattr(constants.get(), names.size).get());
        if (elements > 0) {
            if (b != Py_None) part = broadcast_rows(part.get(), elements);
            qx::check(PyList_Append(parts.get(), part.get()));
        }
    }
    return call_kw(cls, {}, {{names.matmulparts_kw, parts.get()}, {names.b, constants.get()}});
}

Ref add_matmul_part(const Args& a) {
    PyObject *self = a[0], *A = a[1], *x = a[2];
    Ref A_shape = shape_of(A), x_shape = shape_of(x);
    check_invariant([&] { return ndim_of(A) == 2; });
    check_invariant([&] { return ndim_of(x) == 1; });
    check_invariant([&] {
        return equal(entry(A_shape.get(), 0).get(), qx::getattr(self, names.leading_adim).get());
    });
    check_invariant(
        [&] { return equal(entry(A_shape.get(), 1).get(), entry(x_shape.get(), 0).get()); });
    check_invariant([&] { return ssize_of(qx::getattr(self, names.size).get()) > 0; });
    Ref matrix = to_csr(A, false);
    Ref parts = qx::getattr(self, names.matmulparts);
    qx::call_method(parts.get(), names.append, pair(matrix.get(), x).get());
    return qx::none();
}

Ref from_matmul_right(const Args& a) {
    return from_matmul(a[0], a[1], a[2], false);
}

Ref from_matmul_left(const Args& a) {
    return from_matmul(a[0], a[2], a[1], true);
}

Ref from_matmul_right_ndarray(const Args& a) {
    Ref vararr = var_cells(a[2]);
    return wrap_full(a[0], build_right_ndarray(a[1], vararr.get()).get());
}

Ref from_matmul_right_spmatrix(const Args& a) {
    Ref vararr = var_cells(a[2]);
    return wrap_full(global(names.MLinExpr).get(), build_right_spmatrix(a[1], vararr.get()).get());
}

Ref from_matmul_left_ndarray(const Args& a) {
    Ref vararr = var_cells(a[1]);
    return wrap_full(a[0], build_left_ndarray(vararr.get(), a[2]).get());
}

Ref from_matmul_left_spmatrix(const Args& a) {
    Ref vararr = var_cells(a[1]);
    return wrap_full(global(names.MLinExpr).get(), build_left_spmatrix(vararr.get(), a[2]).get());
}

Ref from_mvar(const Args& a) {
    const FromMvarArguments p(a);
    if (keeps_compact(p.cls) && allows_compact_form(p.cls, shape_of(p.fromobj).get()) &&
        !qx::is_true(p.force_full)) {
        return qx::call_method(p.cls, names.from_mvar_compact, p.fromobj);
    }
    return qx::call_method(p.cls, names.from_mvar_full, p.fromobj);
}

Ref from_mvar_compact(const Args& a) {
    PyObject *cls = a[0], *x = a[1];
    Ref shape = shape_of(x);
    if (has_zero_entry(shape.get())) {
        return qx::call_method(global(names.MLinExpr).get(), names.zeros, shape.get());
    }
    Ref build = qx::getattr(cls, names.from_compact_affine_expr);
    Py_ssize_t ndim = qx::check(PyObject_Length(shape.get()));
    if (ndim == 0) {
        Ref A = np_call(names.array, Ref::own(Py_BuildValue("[d]", 1.0)).get());
        Ref x2 = qx::call_method(x, names.copy);
        Ref single =
            np_call(names.reshape, qx::getattr(x2.get(), names.vararr).get(), int_tuple({1}).get());
        qx::setattr(x2.get(), names.vararr, single.get());
        return call_kw(build.get(), {}, {{names.A, A.get()}, {names.x_right, x2.get()}});
    }
    auto identity = [&](Py_ssize_t axis) {
        return qx::call(qx::getattr(sparse().get(), names.eye).get(),
                        entry(shape.get(), axis).get());
    };
    if (ndim == 1) {
        return call_kw(build.get(), {}, {{names.A, identity(0).get()}, {names.x_right, x}});
    }
    if (ndim == 2 && ssize_of(entry(shape.get(), 0).get()) <= 1) {
        return call_kw(build.get(), {}, {{names.x_left, x}, {names.A, identity(1).get()}});
    }
    if (ndim == 2 && ssize_of(entry(shape.get(), 1).get()) <= 1) {
        return call_kw(build.get(), {}, {{names.A, identity(0).get()}, {names.x_right, x}});
    }
    qx::raise(PyExc_AssertionError, Py_None);
}

Ref from_mvar_full(const Args& a) {
    PyObject *cls = a[0], *fromobj = a[1];
    Ref vararr = var_cells(fromobj);
    qx::ObjectView vars(vararr.get());
    Ref one = qx::real(1.0);
    Ref learr = object_array(
        shape_of(fromobj).get(),
        [&](Py_ssize_t i) {
            Ref var = vars[i];
            PyObject* args[] = {one.get(), var.get()};
            return Ref::own(
                PyObject_Vectorcall(reinterpret_cast<PyObject*>(linexpr_type), args, 2, nullptr));
        },
        &vars);
    return wrap_full(cls, learr.get());
}

Ref from_var(const Args& a) {
    if (!kind::var(a[1])) raise_wrong_type();
    return zero_d_full(a[0], linexpr_from(a[1]).get());
}

Ref linexpr_as_mlinexpr(PyObject* le) {
    return qx::call_method(global(names.MLinExpr).get(), names.from_linexpr, le);
}

Ref from_linexpr(const Args& a) {
    if (!kind::linexpr(a[1])) raise_wrong_type();
    return zero_d_full(a[0], linexpr_from(a[1]).get());
}

Ref from_linexprs(const Args& a) {
    Ref convert = Ref::own(PyCFunction_New(&convert_def, nullptr));
    Ref vectorized = np_call(names.vectorize, convert.get());
    Ref items = Ref::own(PySequence_List(a[1]));
    Ref arr =
        call_kw(np_attr(names.array).get(), {items.get()}, {{names.dtype, qx::text("O").get()}});
    return wrap_full(a[0], qx::call(vectorized.get(), arr.get()).get());
}

}  // namespace arrayform::mlinexpr
