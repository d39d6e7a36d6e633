// MLinExpr state: the compact form (matrix parts and a constant array) and the full form (an
// object array of LinExpr), their invariants and shape, the operators' choice of branch by
// form, the merged part and its extraction for the model, and the one-way conversion from the
// compact to the full form.
#include "mlinexpr.hpp"

#include <utility>
#include <vector>

namespace arrayform::mlinexpr {

Ref new_linexpr() {
    auto* type = reinterpret_cast<PyObject*>(linexpr_type);
    return Ref::own(PyObject_Vectorcall(type, nullptr, 0, nullptr));
}

Ref term_list_copy(PyObject* list) {
    if (!PyList_Check(list)) qx::raise(PyExc_TypeError, "a term list of a LinExpr is no list");
    return Ref::own(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX));
}

void replace_terms(QuorixLinExprObject* le, Ref coeffs, Ref vars, Ref pending) {
    const Ref old[] = {Ref::steal(std::exchange(le->coeffs, coeffs.release())),
                       Ref::steal(std::exchange(le->vars, vars.release())),
                       pending ? Ref::steal(std::exchange(le->pending, pending.release())) : Ref()};
}

Py_ssize_t leading_adim_of(PyObject* self) {
    return ssize_of(qx::getattr(self, names.leading_adim).get());
}

std::vector<Ref> merged_part(PyObject* self) {
    qx::call_method(self, names.concat_matmulparts);
    Ref part = Ref::own(PySequence_GetItem(matmulparts_of(self).get(), 0));
    return qx::unpack(part.get(), 2);
}

bool settle_form(PyObject* self) {
    if (is_compact(self) && keeps_compact(global(names.MLinExpr).get())) return true;
    qx::call_method(self, names.convert_to_full);
    return false;
}

// Every dimension but one has length 0 or 1, and there are at most two.
bool native_allows_compact(PyObject* shape) {
    bool ndim_ok = qx::check(PyObject_Length(shape)) < 3;
    Ref one = qx::integer(1);
    Ref entries = Ref::own(PyObject_GetIter(shape));
    Py_ssize_t nonsingleton = 0;
    while (Ref d = Ref::steal(PyIter_Next(entries.get()))) {
        nonsingleton += qx::check(PyObject_RichCompareBool(d.get(), one.get(), Py_GT));
    }
    qx::check_no_error();
    return ndim_ok && nonsingleton < 2;
}

Ref wrap_full(PyObject* cls, PyObject* learr) {
    return qx::call(cls, learr);
}

namespace {

void set_state(PyObject* self, PyObject* learr, PyObject* matmulparts, PyObject* b) {
    qx::setattr(self, names.learr, learr);
    qx::setattr(self, names.matmulparts, matmulparts);
    qx::setattr(self, names.const_, b);
}

bool is_float64_csr(PyObject* A) {
    if (!kind::csr_matrix(A)) return false;
    Ref dtype = qx::getattr(qx::getattr(A, names.data).get(), names.dtype);
    Ref float64 = qx::call(np_attr(names.dtype).get(), np_attr(names.float64).get());
    return equal(dtype.get(), float64.get());
}

// One matrix part (A, x): A a float64 CSR matrix with integer index arrays, x an MVar of
// shape (columns of A,).
void check_part(PyObject* part) {
    std::vector<Ref> items = qx::unpack(part, 2);
    PyObject *A = items[0].get(), *x = items[1].get();
    check_invariant([&] { return is_float64_csr(A); });
    check_invariant([&] {
        return has_integer_dtype(qx::getattr(A, names.indptr).get()) &&
               has_integer_dtype(qx::getattr(A, names.indices).get());
    });
    Ref n = std::move(qx::unpack(qx::getattr(A, names.shape).get(), 2)[1]);
    check_invariant([&] { return kind::mvar(x); });
    check_invariant([&] {
        Ref expected = Ref::own(PyTuple_Pack(1, n.get()));
        Ref shape = qx::getattr(x, names.shape);
        return equal(shape.get(), expected.get());
    });
}

void check_compact_state(PyObject* matmulparts, PyObject* b) {
    check_invariant([&] { return matmulparts != Py_None; });
    check_invariant([&] { return b != Py_None; });
    check_invariant([&] { return kind::ndarray(b); });
    check_invariant([&] {
        return ssize_of(qx::getattr(b, names.size).get()) > 0 ||
               qx::check(PyObject_Length(matmulparts)) == 0;
    });
    Ref parts = Ref::own(PyObject_GetIter(matmulparts));
    while (Ref part = Ref::steal(PyIter_Next(parts.get()))) check_part(part.get());
    qx::check_no_error();
}

// The attribute of the form's own array: `_const` when compact, `_learr` when full.
Ref form_attribute(PyObject* self, PyObject* name) {
    if (is_compact(self)) return qx::getattr(qx::getattr(self, names.const_).get(), name);
    return qx::getattr(qx::getattr(self, names.learr).get(), name);
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref tuple = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), k++, Py_NewRef(item));
    return tuple;
}

// Element i of the fresh full expression takes the constant at flat position i.
void add_constants(PyObject* learr, PyObject* constants) {
    Ref values = qx::call(np_attr(names.asarray).get(), constants, np_attr(names.float64).get());
    qx::ObjectView cells(learr);
    qx::Float64View b(values.get());
    if (b.size() != cells.size()) qx::raise(PyExc_ValueError, "constant array of another size");
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) {
        Ref cell = cells[i];
        linexpr_fields(cell.get())->constant += b[i];
    }
}

[[noreturn]] void raise_out_of_bounds(int64_t index, Py_ssize_t size) {
    qx::raisef(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd",
               static_cast<long long>(index), size);
}

// The stored entries of one CSR row as the two term lists of a LinExpr.
class CsrRows {
  public:
    CsrRows(PyObject* A, PyObject* vararr)
        : data_array_(safe_float64(qx::getattr(A, names.data).get())),
          indptr_array_(safe_int64(qx::getattr(A, names.indptr).get())),
          indices_array_(safe_int64(qx::getattr(A, names.indices).get())),
          var_objects_(as_objects(vararr)),
          data_(data_array_.get()),
          indptr_(indptr_array_.get()),
          indices_(indices_array_.get()),
          vars_(var_objects_.get()) {}

    Py_ssize_t rows() const { return indptr_.size() - 1; }

    void set_terms(Py_ssize_t row, QuorixLinExprObject* le) const {
        if (row >= rows()) raise_out_of_bounds(row + 1, indptr_.size());
        int64_t begin = indptr_[row], end = indptr_[row + 1];
        if (begin < 0 || end < begin || end > data_.size() || end > indices_.size()) {
            qx::raise(PyExc_ValueError, "row pointers of a sparse matrix out of order");
        }
        Ref coeffs = Ref::own(PyList_New(end - begin));
        Ref vars = Ref::own(PyList_New(end - begin));
        for (int64_t k = begin; k < end; ++k) {
            int64_t column = indices_[k];
            if (column < 0 || column >= vars_.size()) raise_out_of_bounds(column, vars_.size());
            PyList_SET_ITEM(coeffs.get(), k - begin, qx::real(data_[k]).release());
            PyList_SET_ITEM(vars.get(), k - begin, vars_[column].release());
        }
        replace_terms(le, coeffs, vars);
    }

  private:
    // The arrays as NumPy converts them, whatever types Python code gave the matrix's fields;
    // every conversion runs before the first view is taken.
    Ref data_array_, indptr_array_, indices_array_;
    Ref var_objects_;  // the variables as NumPy hands them out, whatever the array's dtype
    qx::Float64View data_;
    qx::IndexView indptr_, indices_;
    qx::ObjectView vars_;
};

// Row i of the single matrix part becomes the terms of element i.
void set_terms(PyObject* learr, const std::vector<Ref>& part) {
    Ref vararr = qx::getattr(part[1].get(), names.vararr);
    CsrRows rows(part[0].get(), vararr.get());
    qx::ObjectView cells(learr);
    Py_ssize_t n = cells.size();
    check_int32_count(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref cell = cells[i];
        rows.set_terms(i, linexpr_fields(cell.get()));
    }
}

}  // namespace

Ref init(const Args& a) {
    const InitArguments p(a);
    PyObject *self = p.self, *wraponly = p.wraponly, *matmulparts = p.matmulparts, *b = p.b;
    if (wraponly != Py_None) {
        check_invariant([&] { return matmulparts == Py_None; });
        check_invariant([&] { return b == Py_None; });
        check_invariant([&] { return kind::ndarray(wraponly); });
        set_state(self, wraponly, Py_None, Py_None);
    } else {
        check_compact_state(matmulparts, b);
        set_state(self, Py_None, matmulparts, b);
    }
    return qx::none();
}

Ref is_compact_member(const Args& a) {
    PyObject* self = a[0];
    bool compact = qx::getattr(self, names.matmulparts).get() != Py_None;
    Ref constants = qx::getattr(self, names.const_);
    check_invariant([&] { return (constants.get() != Py_None) == compact; });
    check_invariant([&] { return (qx::getattr(self, names.learr).get() == Py_None) == compact; });
    return qx::boolean(compact);
}

Ref allows_compact_member(const Args& a) {
    return qx::boolean(native_allows_compact(a[0]));
}

Ref concat_matmulparts(const Args& a) {
    PyObject* self = a[0];
    Ref parts = qx::getattr(self, names.matmulparts);
    if (qx::check(PyObject_Length(parts.get())) <= 1) return qx::none();
    // The parts as the walk meets them, into lists that grow by appending: Python code run
    // meanwhile (a `_vararr` property, a collector's callback walking `gc.get_objects()`) never
    // meets a list with unset items, and a length the holder reports sizes nothing.
    Ref matrices = Ref::own(PyList_New(0)), vararrs = Ref::own(PyList_New(0));
    Ref walk = Ref::own(PyObject_GetIter(parts.get()));
    while (Ref part = Ref::steal(PyIter_Next(walk.get()))) {
        Ref x = Ref::own(PySequence_GetItem(part.get(), 1));
        qx::check(PyList_Append(matrices.get(), Ref::own(PySequence_GetItem(part.get(), 0)).get()));
        qx::check(PyList_Append(vararrs.get(), qx::getattr(x.get(), names.vararr).get()));
    }
    qx::check_no_error();
    Ref A_all = call_kw(qx::getattr(sparse().get(), names.hstack).get(), {matrices.get()},
                        {{names.format, names.csr}});
    Ref x_all = new_mvar(qx::call(np_attr(names.concatenate).get(), vararrs.get()).get());
    Ref merged = tuple_of({A_all.get(), x_all.get()});
    Ref list = Ref::own(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, merged.release());
    qx::setattr(self, names.matmulparts, list.get());
    return qx::none();
}

Ref extract_Axb(const Args& a) {
    PyObject* self = a[0];
    check_invariant([&] { return is_compact(self); });
    Ref A = qx::none(), x = qx::none();
    if (part_count(self) > 0) {
        std::vector<Ref> part = merged_part(self);
        A = part[0];
        x = part[1];
    }
    return tuple_of({A.get(), x.get(), qx::getattr(self, names.const_).get()});
}

Ref convert_to_full(const Args& a) {
    PyObject* self = a[0];
    if (!is_compact(self)) return qx::none();
    Ref full = qx::call_method(self, names.to_full);
    set_state(self, qx::getattr(full.get(), names.learr).get(), Py_None, Py_None);
    return qx::none();
}

Ref to_full(const Args& a) {
    PyObject* self = a[0];
    Py_ssize_t parts = part_count(self);
    Ref shape = qx::getattr(self, names.shape);
    Ref ret = qx::call_method(global(names.MLinExpr).get(), names.zeros_full, shape.get());
    Ref learr = as_objects(learr_of(ret.get()).get());
    add_constants(learr.get(), qx::getattr(self, names.const_).get());
    if (parts > 0) set_terms(learr.get(), merged_part(self));
    return ret;
}

Ref ndim(const Args& a) {
    return form_attribute(a[0], names.ndim);
}

Ref shape(const Args& a) {
    PyObject* self = a[0];
    if (!is_compact(self)) return qx::getattr(qx::getattr(self, names.learr).get(), names.shape);
    Ref constants = qx::getattr(self, names.const_);
    check_invariant([&] { return !kind::numpy_matrix(constants.get()); });
    return qx::getattr(constants.get(), names.shape);
}

Ref size(const Args& a) {
    return form_attribute(a[0], names.size);
}

Ref leading_adim(const Args& a) {
    return qx::getattr(qx::getattr(a[0], names.const_).get(), names.size);
}

}  // namespace arrayform::mlinexpr
