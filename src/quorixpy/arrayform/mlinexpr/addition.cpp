// MLinExpr addition: the shared in-place adding worker for full expressions; the operators
// +, += and their compact and full workers; subtraction, which reduces to addition.
#include "mlinexpr.hpp"

#include <climits>
#include <cstring>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <unordered_set>

namespace arrayform::mlinexpr {
namespace {

// Resets a cell to constant 0.0 without terms, through its own `clear`.
void clear_cell(PyObject* cell) {
    linexpr_fields(cell);
    qx::call_method(cell, names.clear);
}

Ref safe_float64(PyObject* values) {
    return call_kw(qx::getattr(values, names.astype).get(),
                   {qx::getattr(np().get(), names.float64).get()},
                   {{names.casting, names.safe}, {names.copy, Py_False}});
}

void check_list(PyObject* field) {
    if (!PyList_Check(field)) qx::raise(PyExc_TypeError, "a term list of a LinExpr is no list");
}

}  // namespace

void extend_field(PyObject* field, PyObject* items) {
    check_list(field);
    // One term, the common case of a sum of variables, goes without the slice machinery.
    if (PyList_Check(items) && PyList_GET_SIZE(items) == 1 && items != field) {
        qx::check(PyList_Append(field, PyList_GET_ITEM(items, 0)));
        return;
    }
    Py_ssize_t end = PyList_GET_SIZE(field);
    qx::check(PyList_SetSlice(field, end, end, items));
}

void append_term(QuorixLinExprObject* le, PyObject* coeff, PyObject* var) {
    check_list(le->coeffs);
    check_list(le->vars);
    qx::check(PyList_Append(le->coeffs, coeff));
    qx::check(PyList_Append(le->vars, var));
}

void add_linexpr(PyObject* dst, PyObject* src) {
    QuorixLinExprObject* lhs = linexpr_fields(dst);
    QuorixLinExprObject* rhs = linexpr_fields(src);
    if (rhs->pending != Py_None) {
        qx::call_method(dst, names.add, src);
        return;
    }
    lhs->constant += rhs->constant;
    extend_field(lhs->coeffs, rhs->coeffs);
    extend_field(lhs->vars, rhs->vars);
}

Addend Addend::number(PyObject* value) {
    double number = PyFloat_AsDouble(value);
    if (number == -1.0) qx::check_no_error();
    return Addend(Kind::number, number, Ref());
}

Addend Addend::constants(PyObject* values, PyObject* shape) {
    return Addend(Kind::constants, 0.0, broadcast_to(safe_float64(values).get(), shape));
}

Addend Addend::expressions(PyObject* learr, PyObject* shape) {
    return Addend(Kind::expressions, 0.0, broadcast_to(learr, shape));
}

void Addend::add_into(PyObject* cells, bool replace) const {
    auto start = [&](PyObject* cell) {
        if (replace) clear_cell(cell);
        return linexpr_fields(cell);
    };
    qx::ObjectView targets(as_objects(cells).get());
    if (kind_ == Kind::number) {
        targets.for_each([&](Py_ssize_t, PyObject* borrowed) {
            Ref cell = Ref::borrow(borrowed);
            start(cell.get())->constant += number_;
        });
    } else if (kind_ == Kind::constants) {
        qx::Float64View values(values_.get());
        values.require_size(targets.size());
        targets.for_each([&](Py_ssize_t i, PyObject* borrowed) {
            Ref cell = Ref::borrow(borrowed);
            start(cell.get())->constant += values[i];
        });
    } else {
        qx::ObjectView values(as_objects(values_.get()).get());
        values.require_size(targets.size());
        targets.for_each([&](Py_ssize_t i, PyObject* borrowed) {
            Ref cell = Ref::borrow(borrowed), addend = Ref::borrow(values[i]);
            start(cell.get());
            add_linexpr(cell.get(), addend.get());
        });
    }
}

// ---- operand kinds and dispatch

namespace {

Py_ssize_t leading_adim_of(PyObject* self) {
    return ssize_of(qx::getattr(self, names.leading_adim).get());
}

Ref rows_of(PyObject* A) {
    return Ref::own(PySequence_GetItem(shape_of(A).get(), 0));
}

Ref plus(PyObject* left, PyObject* right) {
    return Ref::own(PyNumber_Add(left, right));
}

Ref plus_in_place(PyObject* target, PyObject* value) {
    return Ref::own(PyNumber_InPlaceAdd(target, value));
}

Ref times(PyObject* left, PyObject* right) {
    return Ref::own(PyNumber_Multiply(left, right));
}

Ref negated(PyObject* operand) {
    return times(qx::real(-1.0).get(), operand);
}

// MLinExpr._from_mvar(x), or with force_full=True.
Ref expression_of_mvar(PyObject* x, bool force_full) {
    Ref factory = qx::getattr(mlinexpr_class().get(), names.from_mvar);
    if (!force_full) return qx::call(factory.get(), x);
    return call_kw(factory.get(), {x}, {{names.force_full, Py_True}});
}

Ref constants_only(PyObject* b) {
    Ref factory = qx::getattr(mlinexpr_class().get(), names.from_compact_affine_expr);
    return call_kw(factory.get(), {}, {{names.b, b}});
}

// A compact operand is read through a full copy; it keeps its form.
Ref full_form_of(PyObject* expr) {
    if (is_compact(expr)) return qx::call_method(expr, names.to_full);
    return Ref::borrow(expr);
}

// self._const += value, as the statement does it (the result is stored back).
Ref add_to_constants(PyObject* self, PyObject* value) {
    Ref sum = plus_in_place(qx::getattr(self, names.const_).get(), value);
    qx::setattr(self, names.const_, sum.get());
    return Ref::borrow(self);
}

Ref copy_plus(PyObject* self, PyObject* other) {
    Ref copy = qx::call_method(self, names.copy);
    return plus_in_place(copy.get(), other);
}

// A full result of NumPy's object arithmetic; two zero-dimensional operands give the bare
// element, which goes back into a zero-dimensional array.
Ref wrap_result(Ref result) {
    if (!kind::ndarray(result.get())) result = zero_dim_holding(result.get());
    return wrap_full(mlinexpr_class().get(), result.get());
}

// The m-row CSR matrix each of whose rows is the single row of `row` (a 1 x k float64 CSR
// matrix): the Kronecker product with a column of ones, built straight from the row's
// entries so that memory stays that of the stored entries. The index arrays are 32-bit
// while the entry count fits, so that SciPy keeps them without a copy.
Ref repeated_row(Py_ssize_t m, PyObject* row) {
    Ref data = qx::getattr(row, names.data), indices = qx::getattr(row, names.indices);
    Py_ssize_t nnz = qx::check(PyObject_Length(data.get()));
    if (nnz > 0 && m > PY_SSIZE_T_MAX / nnz) {
        qx::raise(PyExc_OverflowError, "too many entries for a repeated row");
    }
    Ref index_type = qx::getattr(np().get(), m * nnz <= INT32_MAX ? names.int32 : names.int64);
    Ref tile = qx::getattr(np().get(), names.tile), count = qx::integer(m);
    Ref tiled_data = qx::call(tile.get(), data.get(), count.get());
    Ref narrow = call_kw(qx::getattr(indices.get(), names.astype).get(), {index_type.get()},
                         {{names.copy, Py_False}});
    Ref tiled_indices = qx::call(tile.get(), narrow.get(), count.get());
    Ref indptr = call_kw(qx::getattr(np().get(), names.arange).get(), {qx::integer(m + 1).get()},
                         {{names.dtype, index_type.get()}});
    indptr = Ref::own(PyNumber_InPlaceMultiply(indptr.get(), qx::integer(nnz).get()));
    Ref columns = Ref::own(PySequence_GetItem(shape_of(row).get(), 1));
    Ref shape = Ref::own(PyTuple_Pack(2, count.get(), columns.get()));
    Ref triple = Ref::own(PyTuple_Pack(3, tiled_data.get(), tiled_indices.get(), indptr.get()));
    return call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {triple.get()},
                   {{names.shape, shape.get()}});
}

// A one-dimensional numeric array held in place, contiguous (NumPy copies one that is not),
// of the struct-module item codes `codes` and 4 or 8 bytes an item. The stacking loop reads
// it through plain loads: the runtime's views pay a layout test per element.
class Numbers {
  public:
    Numbers(PyObject* array, const char* codes, bool writable = false)
        : array_(qx::call(qx::getattr(np().get(), names.ascontiguousarray).get(), array)),
          held_(array_.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0)) {
        const char* format = view().format ? view().format : "";
        if (*format == '@' || *format == '=' || *format == '<') ++format;
        bool known = format[0] != '\0' && format[1] == '\0' && std::strchr(codes, format[0]);
        if (view().ndim != 1 || !known || (view().itemsize != 4 && view().itemsize != 8)) {
            qx::raise(PyExc_TypeError, "a sparse matrix of unexpected array types");
        }
    }

    Py_ssize_t size() const { return view().shape[0]; }
    bool wide() const { return view().itemsize == 8; }
    template <class T>
    T at(Py_ssize_t i) const {
        T value;
        std::memcpy(&value, static_cast<const char*>(view().buf) + i * sizeof(T), sizeof value);
        return value;
    }
    int64_t index(Py_ssize_t i) const { return wide() ? at<int64_t>(i) : at<int32_t>(i); }
    template <class T>
    T* items() const {
        return static_cast<T*>(view().buf);
    }
    // The array read: the one given, or NumPy's contiguous copy of it.
    PyObject* array() const { return array_.get(); }

  private:
    const Py_buffer& view() const { return held_.get(); }

    Ref array_;
    qx::HeldBuffer held_;
};

// The stored entries of one CSR block, its row pointers checked before any is followed.
struct CsrBlock {
    CsrBlock(PyObject* A, Py_ssize_t rows)
        : data(qx::getattr(A, names.data).get(), "d"),
          indices(qx::getattr(A, names.indices).get(), "ilq"),
          indptr(qx::getattr(A, names.indptr).get(), "ilq"),
          cols(ssize_of(Ref::own(PySequence_GetItem(shape_of(A).get(), 1)).get())) {
        if (indptr.size() != rows + 1) qx::raise(PyExc_ValueError, "blocks of unequal row counts");
        int64_t end = std::min<int64_t>(data.size(), indices.size());
        for (Py_ssize_t i = 0; i < rows; ++i) {
            if (indptr.index(i) < 0 || indptr.index(i + 1) < indptr.index(i) ||
                indptr.index(i + 1) > end) {
                qx::raise(PyExc_ValueError, "row pointers of a sparse matrix out of order");
            }
        }
    }
    int64_t nnz() const { return indptr.index(indptr.size() - 1); }

    // Row i's entries into data_out and indices_out (their columns moved by `offset`); false
    // when a column lies outside the block.
    template <class In>
    bool copy_row(Py_ssize_t i, double* data_out, int32_t* indices_out, int64_t offset) const {
        int64_t begin = indptr.index(i), n = indptr.index(i + 1) - begin;
        bool in_range = true;
        for (int64_t k = 0; k < n; ++k) {
            int64_t column = indices.at<In>(begin + k);
            in_range &= column >= 0 && column < cols;
            data_out[k] = data.at<double>(begin + k);
            indices_out[k] = static_cast<int32_t>(column + offset);
        }
        return in_range;
    }
    int64_t row_length(Py_ssize_t i) const { return indptr.index(i + 1) - indptr.index(i); }

    Numbers data, indices, indptr;
    int64_t cols;
};

Ref new_array(int64_t count, PyObject* type_name) {
    return qx::call(qx::getattr(np().get(), names.empty).get(), qx::integer(count).get(),
                    qx::getattr(np().get(), type_name).get());
}

Ref stack_rows(const std::vector<std::unique_ptr<CsrBlock>>& blocks, Py_ssize_t rows, int64_t total,
               int64_t cols) {
    Ref data = new_array(total, names.float64);
    Ref indices = new_array(total, names.int32), indptr = new_array(rows + 1, names.int32);
    Numbers data_out(data.get(), "d", true), indices_out(indices.get(), "ilq", true),
        indptr_out(indptr.get(), "ilq", true);
    double* values = data_out.items<double>();
    int32_t *columns = indices_out.items<int32_t>(), *starts = indptr_out.items<int32_t>();
    int64_t at = 0;
    bool in_range = true;
    starts[0] = 0;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        int64_t offset = 0;
        for (const auto& block : blocks) {
            in_range &= block->indices.wide()
                            ? block->copy_row<int64_t>(i, values + at, columns + at, offset)
                            : block->copy_row<int32_t>(i, values + at, columns + at, offset);
            at += block->row_length(i);
            offset += block->cols;
        }
        starts[i + 1] = static_cast<int32_t>(at);
    }
    if (!in_range) qx::raise(PyExc_ValueError, "column index of a sparse matrix out of range");
    Ref triple =
        Ref::own(PyTuple_Pack(3, data_out.array(), indices_out.array(), indptr_out.array()));
    Ref shape = Ref::own(Py_BuildValue("(nL)", rows, static_cast<long long>(cols)));
    return call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {triple.get()},
                   {{names.shape, shape.get()}});
}

// CSR blocks of `rows` rows side by side, as one CSR matrix built row by row (SciPy's own
// horizontal stacking of CSR matrices goes through the coordinate format); SciPy's stacking
// for a result whose indices do not fit in 32 bits.
Ref side_by_side(const std::vector<Ref>& matrices, Py_ssize_t rows) {
    std::vector<std::unique_ptr<CsrBlock>> blocks;
    int64_t total = 0, cols = 0;
    for (const Ref& A : matrices) {
        blocks.push_back(std::make_unique<CsrBlock>(A.get(), rows));
        total += blocks.back()->nnz();
        cols += blocks.back()->cols;
    }
    if (total <= INT32_MAX && cols <= INT32_MAX) return stack_rows(blocks, rows, total, cols);
    Ref list = Ref::own(PyList_New(0));
    for (const Ref& A : matrices) qx::check(PyList_Append(list.get(), A.get()));
    return call_kw(qx::getattr(sparse().get(), names.hstack).get(), {list.get()},
                   {{names.format, names.csr}});
}

// ---- + and +=

// A QuadExpr makes the sum quadratic: the expression as an MQuadExpr, the operand added in.
Ref quadratic_sum(PyObject* self, PyObject* other) {
    Ref retval = qx::call_method(global(names.MQuadExpr).get(), names.from_mlinexpr, self);
    return Ref::own(PyNumber_InPlaceAdd(retval.get(), other));
}

Ref compact_expression_of_mvar(PyObject* x) {
    return expression_of_mvar(x, false);
}

Ref full_expression_of_mvar(PyObject* x) {
    return expression_of_mvar(x, true);
}

Ref dense_constants_only(PyObject* spmatrix) {
    return constants_only(dense(spmatrix).get());
}

Ref copy_plus_number(PyObject* self, PyObject* number) {
    return copy_plus(self, as_float(number).get());
}

const qx::FormCase add_cases[] = {
    {kind::mlinexpr, call_variant<&Names::add_compact_mlinexpr>,
     call_variant<&Names::add_full_mlinexpr, full_form_of>},
    {kind::mvar, call_variant<&Names::add_compact_mlinexpr, compact_expression_of_mvar>,
     call_variant<&Names::add_full_mlinexpr, full_expression_of_mvar>},
    {kind::ndarray, call_variant<&Names::add_compact_mlinexpr, constants_only>,
     call_variant<&Names::add_full_ndarray>},
    {kind::spmatrix, call_variant<&Names::add_compact_mlinexpr, dense_constants_only>,
     call_variant<&Names::add_full_ndarray, dense>},
    qx::either_form(kind::var_or_linexpr, copy_plus),
    qx::either_form(kind::quadexpr, quadratic_sum),
    {kind::scalar, copy_plus_number, copy_plus},
};

Ref zero_d_of_var(PyObject* var) {
    return qx::call_method(mlinexpr_class().get(), names.from_var, var);
}

Ref zero_d_of_linexpr(PyObject* le) {
    return qx::call_method(mlinexpr_class().get(), names.from_linexpr, le);
}

Ref add_dense_to_constants(PyObject* self, PyObject* spmatrix) {
    return add_to_constants(self, dense(spmatrix).get());
}

const qx::FormCase iadd_cases[] = {
    {kind::var, call_variant<&Names::iadd_compact_var>,
     call_variant<&Names::iadd_full_mlinexpr, zero_d_of_var>},
    {kind::linexpr, call_variant<&Names::iadd_compact_linexpr>,
     call_variant<&Names::iadd_full_mlinexpr, zero_d_of_linexpr>},
    {kind::mvar, call_variant<&Names::iadd_compact_mlinexpr, compact_expression_of_mvar>,
     call_variant<&Names::iadd_full_mlinexpr, full_expression_of_mvar>},
    {kind::mlinexpr, call_variant<&Names::iadd_compact_mlinexpr>,
     call_variant<&Names::iadd_full_mlinexpr, full_form_of>},
    {kind::ndarray, add_to_constants, call_variant<&Names::iadd_full_ndarray>},
    {kind::spmatrix, add_dense_to_constants, call_variant<&Names::iadd_full_ndarray, dense>},
    {kind::scalar, add_to_constants, call_variant<&Names::iadd_full_scalar>},
};

// The operand's cells, or copies of them when some are also cells of self: adding one cell
// into another must not change a cell that is still to be read. Arrays of numbers share no
// cell; their elements are refused where they are added.
Ref unshared_cells(PyObject* learr, PyObject* operand) {
    Ref own_cells = as_objects(learr), operand_cells = as_objects(operand);
    qx::ObjectView own(own_cells.get()), items(operand_cells.get());
    std::unordered_set<PyObject*> targets;
    targets.reserve(static_cast<size_t>(own.size()));
    for (Py_ssize_t i = 0, n = own.size(); i < n; ++i) targets.insert(own[i]);
    bool shared = false;
    for (Py_ssize_t i = 0, n = items.size(); i < n && !shared; ++i) {
        shared = targets.count(items[i]) != 0;
    }
    if (!shared) return Ref::borrow(operand);
    return object_array(
        shape_of(operand).get(),
        [&](Py_ssize_t i) {
            Ref item = Ref::borrow(items[i]);
            linexpr_fields(item.get());
            return qx::call_method(item.get(), names.copy);
        },
        &items);
}

// ---- -

bool subtrahend(PyObject* o) {
    Ref var = global(names.Var), ndarray = qx::getattr(np().get(), names.ndarray);
    Ref mvar = global(names.MVar), mlinexpr = mlinexpr_class(), mquadexpr = global(names.MQuadExpr);
    Ref classes = Ref::own(PyTuple_Pack(7, var.get(), reinterpret_cast<PyObject*>(linexpr_type),
                                        reinterpret_cast<PyObject*>(quadexpr_type), ndarray.get(),
                                        mvar.get(), mlinexpr.get(), mquadexpr.get()));
    return qx::is_instance(o, classes.get()) || kind::scalar(o) || kind::spmatrix(o);
}

Ref minus(PyObject* left, PyObject* right) {
    return Ref::own(PyNumber_Subtract(left, right));
}

}  // namespace

Ref op_add(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    if (kind::nlexpr(other)) return plus(nonlinear_of(self).get(), other);
    return dispatch_by_form(add_cases, self, other);
}

Ref add_compact_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref result_shape =
        qx::call(global(names.broadcast_shapes).get(), shape_of(self).get(), shape_of(other).get());
    if (!is_compact(other)) {
        Ref tmp = qx::call_method(self, names.to_full);
        PyObject* worker = equal(result_shape.get(), shape_of(tmp.get()).get())
                               ? names.iadd_full_mlinexpr
                               : names.add_full_mlinexpr;
        return qx::call_method(tmp.get(), worker, other);
    }
    Ref allows = qx::call_method(mlinexpr_class().get(), names.allows_compact, result_shape.get());
    if (!qx::is_true(allows.get())) {
        Ref left = qx::call_method(self, names.to_full);
        Ref right = qx::call_method(other, names.to_full);
        return qx::call_method(left.get(), names.add_full_mlinexpr, right.get());
    }
    return qx::call_method(self, names.add_compact_mlinexpr_compact, other);
}

// One stacked part: each operand's parts merged, a one-element operand's row repeated for
// every element, the matrices side by side with self's columns first.
Ref add_compact_mlinexpr_compact(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    Ref b = qx::call(
        qx::getattr(np().get(), names.asarray).get(),
        plus(qx::getattr(self, names.const_).get(), qx::getattr(other, names.const_).get()).get());
    Py_ssize_t m = ssize_of(qx::getattr(b.get(), names.size).get());
    check_invariant([&] { return allows_compact(shape_of(b.get()).get()); });
    // An empty sum, (2, 1) + (0,) say, takes no part from either operand.
    for (PyObject* s : {self, other}) {
        check_invariant([&] {
            Py_ssize_t adim = leading_adim_of(s);
            return adim == 1 || adim == m || m == 0;
        });
    }
    std::vector<Ref> matrices, vararrs;
    bool built = false;  // the single matrix is new already
    for (PyObject* s : {self, other}) {
        if (part_count(s) == 0) continue;
        std::vector<Ref> part = merged_part(s);
        if (m == 0) continue;
        built = leading_adim_of(s) != m;
        matrices.push_back(built ? repeated_row(m, part[0].get()) : part[0]);
        vararrs.push_back(qx::getattr(part[1].get(), names.vararr));
    }
    Ref parts = Ref::own(PyList_New(0));
    if (!matrices.empty() && m > 0) {
        Ref A;
        if (matrices.size() == 1) {
            A = built ? matrices[0] : qx::call_method(matrices[0].get(), names.copy);
        } else {
            A = side_by_side(matrices, m);
        }
        Ref arrays = Ref::own(PyList_New(0));
        for (Ref& vararr : vararrs) qx::check(PyList_Append(arrays.get(), vararr.get()));
        Ref x = new_mvar(
            qx::call(qx::getattr(np().get(), names.concatenate).get(), arrays.get()).get());
        Ref part = Ref::own(PyTuple_Pack(2, A.get(), x.get()));
        qx::check(PyList_Append(parts.get(), part.get()));
    }
    return call_kw(mlinexpr_class().get(), {},
                   {{names.matmulparts_kw, parts.get()}, {names.b, b.get()}});
}

Ref add_full_mlinexpr(const Args& a) {
    return wrap_result(plus(learr_of(a[0]).get(), learr_of(a[1]).get()));
}

Ref add_full_ndarray(const Args& a) {
    return wrap_result(plus(learr_of(a[0]).get(), a[1]));
}

// o + e equals e + o for every operand this class adds; a nonlinear one stays on the left.
Ref op_radd(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    if (kind::nlexpr(other)) return plus(other, nonlinear_of(self).get());
    return plus(self, other);
}

Ref op_iadd(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    return dispatch_by_form(iadd_cases, self, other);
}

// The operand's constants are added in place, and its merged part appended as a copy (its
// row repeated for every element when it has one element). A part whose rows fit neither is
// refused before self changes.
Ref iadd_compact_mlinexpr_compact(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    check_invariant([&] { return is_compact(self); });
    check_invariant([&] { return is_compact(other); });
    qx::call(global(names.broadcast_shapes).get(), shape_of(self).get(), shape_of(other).get());
    Ref other_const = qx::getattr(other, names.const_);
    std::vector<Ref> part;
    if (part_count(other) > 0) part = merged_part(other);
    Py_ssize_t m = leading_adim_of(self);
    Py_ssize_t rows = part.empty() ? m : ssize_of(rows_of(part[0].get()).get());
    if (m > 0 && rows != m && rows != 1) {
        Ref trial = qx::call_method(qx::getattr(self, names.const_).get(), names.copy);
        plus_in_place(trial.get(), other_const.get());
        qx::raisef(PyExc_ValueError, "a matrix part of %zd rows cannot be added to %zd elements",
                   rows, m);
    }
    add_to_constants(self, other_const.get());
    if (part.empty() || m == 0) return Ref::borrow(self);
    Ref A = rows == m ? qx::call_method(part[0].get(), names.copy) : repeated_row(m, part[0].get());
    Ref x = qx::call_method(part[1].get(), names.copy);
    qx::call_method(self, names.add_matmul_part, A.get(), x.get());
    return Ref::borrow(self);
}

Ref iadd_compact_var(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Py_ssize_t m = leading_adim_of(self);
    if (m == 0) return Ref::borrow(self);
    Ref A = call_kw(qx::getattr(np().get(), names.ones).get(),
                    {Ref::own(Py_BuildValue("(ni)", m, 1)).get()},
                    {{names.dtype, qx::getattr(np().get(), names.float64).get()}});
    Ref one = qx::call(qx::getattr(np().get(), names.empty).get(), qx::integer(1).get(),
                       qx::getattr(np().get(), names.object_).get());
    qx::ObjectView(one.get(), qx::writable).set(0, other);
    Ref x = new_mvar(one.get());
    qx::call_method(self, names.add_matmul_part, A.get(), x.get());
    return Ref::borrow(self);
}

// Every element gains the LinExpr: its coefficient row repeated once per element, built as
// a sparse outer product so that memory follows the stored entries.
Ref iadd_compact_linexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    QuorixLinExprObject* le = linexpr_fields(other);
    qx::call_method(other, names.flatten);
    Ref coeffs = Ref::borrow(le->coeffs), vars = Ref::borrow(le->vars);
    double constant = le->constant;
    Py_ssize_t m = leading_adim_of(self);
    Py_ssize_t k = qx::check(PyObject_Length(vars.get()));
    Ref row = qx::call(qx::getattr(np().get(), names.broadcast_to).get(), coeffs.get(),
                       Ref::own(Py_BuildValue("(in)", 1, k)).get());
    Ref x = qx::call(qx::getattr(global(names.MVar).get(), names.fromlist).get(), vars.get());
    Ref row_matrix = call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {row.get()},
                             {{names.dtype, qx::getattr(np().get(), names.float64).get()}});
    add_to_constants(self, qx::real(constant).get());
    if (m > 0 && k > 0) {
        Ref A = repeated_row(m, row_matrix.get());
        qx::call_method(self, names.add_matmul_part, A.get(), x.get());
    }
    return Ref::borrow(self);
}

Ref iadd_compact_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    if (is_compact(other)) return qx::call_method(self, names.iadd_compact_mlinexpr_compact, other);
    Ref tmp = qx::call_method(self, names.to_full);
    qx::call_method(tmp.get(), names.iadd_full_mlinexpr, other);
    qx::setattr(self, names.learr, learr_of(tmp.get()).get());
    qx::setattr(self, names.matmulparts, Py_None);
    qx::setattr(self, names.const_, Py_None);
    return Ref::borrow(self);
}

Ref iadd_full_scalar(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Addend addend = Addend::number(other);
    if (equal(other, qx::real(0.0).get())) return Ref::borrow(self);
    addend.add_into(learr_of(self).get(), false);
    return Ref::borrow(self);
}

Ref iadd_full_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref learr = learr_of(self);
    Addend::constants(other, shape_of(learr.get()).get()).add_into(learr.get(), false);
    return Ref::borrow(self);
}

Ref iadd_full_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref learr = learr_of(self);
    Ref operand = unshared_cells(learr.get(), learr_of(other).get());
    Addend::expressions(operand.get(), shape_of(learr.get()).get()).add_into(learr.get(), false);
    return Ref::borrow(self);
}

Ref op_sub(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    if (kind::nlexpr(other)) return minus(nonlinear_of(self).get(), other);
    if (!subtrahend(other)) return qx::not_implemented();
    return plus(self, negated(other).get());
}

Ref op_rsub(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    if (kind::nlexpr(other)) return minus(other, nonlinear_of(self).get());
    return plus(negated(self).get(), other);
}

Ref op_isub(const Args& a) {
    return plus_in_place(a[0], negated(a[1]).get());
}

}  // namespace arrayform::mlinexpr
