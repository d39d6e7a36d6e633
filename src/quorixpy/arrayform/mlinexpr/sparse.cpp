// Conversions of SciPy matrices that the compact forms make on their building paths, done in
// typed loops for the plain layout (float64 data, 32-bit indices) and left to SciPy otherwise.
#include "mlinexpr.hpp"

#include <cstdint>
#include <cstring>

namespace arrayform::mlinexpr {
namespace {

bool dtype_is(PyObject* array, PyObject* type_name) {
    Ref dtype = qx::getattr(array, names.dtype);
    Ref type = qx::getattr(np().get(), type_name);
    return qx::check(PyObject_RichCompareBool(dtype.get(), type.get(), Py_EQ)) != 0;
}

Ref new_array(int64_t length, PyObject* type_name) {
    Ref n = Ref::own(PyLong_FromLongLong(length));
    return qx::call(qx::getattr(np().get(), names.empty).get(), n.get(),
                    qx::getattr(np().get(), type_name).get());
}

struct CsrLayout {
    Ref data, indices, indptr;
    Py_ssize_t rows = 0, cols = 0;
};

// Whether obj is of the SciPy class itself; a subclass may change what the conversions do.
bool is_exactly(PyObject* obj, PyObject* class_name) {
    Ref cls = qx::getattr(sparse().get(), class_name);
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls.get();
}

// Whether A is a CSR matrix or array of float64 entries with int32 indices and at least one
// row and one column.
bool read_plain_csr(PyObject* A, CsrLayout& out) {
    if (!is_exactly(A, names.csr_matrix) && !is_exactly(A, names.csr_array)) return false;
    if (ssize_of(qx::getattr(A, names.ndim).get()) != 2) return false;
    Ref shape = qx::getattr(A, names.shape);
    out.rows = ssize_of(Ref::own(PySequence_GetItem(shape.get(), 0)).get());
    out.cols = ssize_of(Ref::own(PySequence_GetItem(shape.get(), 1)).get());
    if (out.rows <= 0 || out.cols <= 0 || out.rows > INT32_MAX || out.cols > INT32_MAX) {
        return false;
    }
    out.data = qx::getattr(A, names.data);
    out.indices = qx::getattr(A, names.indices);
    out.indptr = qx::getattr(A, names.indptr);
    return dtype_is(out.data.get(), names.float64) && dtype_is(out.indices.get(), names.int32) &&
           dtype_is(out.indptr.get(), names.int32);
}

// The three arrays of a plain CSR matrix as plain memory.
class CsrArrays {
    qx::Float64View data_;
    qx::Int32View indices_, indptr_;

  public:
    explicit CsrArrays(const CsrLayout& layout)
        : data_(layout.data.get()),
          indices_(layout.indices.get()),
          indptr_(layout.indptr.get()),
          rows(layout.rows),
          cols(layout.cols),
          val(data_.items()),
          ind(indices_.items()),
          beg(indptr_.items()) {}

    // Whether the structure holds together: rows + 1 ascending offsets from 0, exactly as many
    // entries as the last offset, each column index below cols. A matrix that fails (or whose
    // arrays are not plain memory) is left to SciPy, which keeps its own behaviour for it.
    bool sound() const {
        if (beg.size() != static_cast<size_t>(rows) + 1 || beg[0] != 0) return false;
        for (Py_ssize_t i = 0; i < rows; ++i) {
            if (beg[i + 1] < beg[i]) return false;
        }
        auto entries = static_cast<size_t>(beg[rows]);
        if (ind.size() != entries || val.size() != entries) return false;
        return std::all_of(ind.begin(), ind.end(), [&](int32_t j) { return j >= 0 && j < cols; });
    }
    int64_t nnz() const { return beg[rows]; }

    const Py_ssize_t rows, cols;
    const std::span<const double> val;
    const std::span<const int32_t> ind, beg;
};

Ref shape_tuple(Py_ssize_t rows, Py_ssize_t cols) {
    return Ref::own(Py_BuildValue("(nn)", rows, cols));
}

// The items of an array this file has just made: one after the other, aligned.
template <class View>
auto plain(View& view) {
    auto items = view.writable_items();
    if (items.size() != static_cast<size_t>(view.size())) {
        qx::raise(PyExc_SystemError, "unexpected layout of a new array");
    }
    return items;
}

// A copy of the items of a one-dimensional array that is plain memory of the dtype named;
// an empty Ref for any other array.
template <class View>
Ref plain_copy(PyObject* array, PyObject* type_name) {
    if (!dtype_is(array, type_name) || ssize_of(qx::getattr(array, names.ndim).get()) != 1) {
        return Ref();
    }
    View in(array);
    auto items = in.items();
    if (items.size() != static_cast<size_t>(in.size())) return Ref();
    Ref out = new_array(in.size(), type_name);
    View out_view(out.get(), qx::writable);
    std::ranges::copy(items, plain(out_view).begin());
    return out;
}

// Where each column of A starts among the rows of A transposed.
std::vector<int64_t> column_starts(const CsrArrays& in) {
    std::vector<int64_t> start(static_cast<size_t>(in.cols) + 1, 0);
    for (int32_t j : in.ind) ++start[static_cast<size_t>(j) + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    return start;
}

// The entries go to their columns in two stable passes, first to a block of columns, then
// within the block to the column itself, so that each pass writes to some two hundred places
// at a time rather than to every column at once. The rows of each column come out ascending.
void transpose_into(const CsrArrays& in, const std::vector<int64_t>& start,
                    std::span<int32_t> out_ind, std::span<double> out_val) {
    const Py_ssize_t N = in.cols;
    int shift = 0;
    while (((N - 1) >> shift) >= 64) ++shift;
    const Py_ssize_t blocks = ((N - 1) >> shift) + 1;
    auto block_begin = [&](Py_ssize_t b) { return start[std::min<Py_ssize_t>(b << shift, N)]; };
    std::vector<int64_t> fill(static_cast<size_t>(blocks));
    for (Py_ssize_t b = 0; b < blocks; ++b) fill[b] = block_begin(b);
    std::vector<int32_t> col_of(out_ind.size());
    for (Py_ssize_t i = 0; i < in.rows; ++i) {
        for (int64_t k = in.beg[i], e = in.beg[i + 1]; k < e; ++k) {
            int32_t j = in.ind[k];
            int64_t p = fill[j >> shift]++;
            out_ind[p] = static_cast<int32_t>(i);
            out_val[p] = in.val[k];
            col_of[p] = j;
        }
    }
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    std::vector<int32_t> rows_of;
    std::vector<double> values_of;
    for (Py_ssize_t b = 0; b < blocks; ++b) {
        int64_t lo = block_begin(b), hi = block_begin(b + 1);
        rows_of.assign(out_ind.begin() + lo, out_ind.begin() + hi);
        values_of.assign(out_val.begin() + lo, out_val.begin() + hi);
        for (int64_t p = lo; p < hi; ++p) {
            int64_t q = next[col_of[p]]++;
            out_ind[q] = rows_of[p - lo];
            out_val[q] = values_of[p - lo];
        }
    }
}

}  // namespace

Ref transposed_csr(PyObject* A) {
    CsrLayout layout;
    if (!read_plain_csr(A, layout)) return Ref();
    CsrArrays in(layout);
    if (!in.sound()) return Ref();
    std::vector<int64_t> start = column_starts(in);
    Ref data = new_array(in.nnz(), names.float64), indices = new_array(in.nnz(), names.int32);
    Ref indptr = new_array(in.cols + 1, names.int32);
    {
        qx::Float64View val_view(data.get(), qx::writable);
        qx::Int32View ind_view(indices.get(), qx::writable), beg_view(indptr.get(), qx::writable);
        std::ranges::copy(start, plain(beg_view).begin());
        transpose_into(in, start, plain(ind_view), plain(val_view));
    }
    Ref arrays = Ref::own(PyTuple_Pack(3, data.get(), indices.get(), indptr.get()));
    Ref shape = shape_tuple(in.cols, in.rows);
    Ref out = call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {arrays.get()},
                      {{names.shape, shape.get()}});
    qx::setattr(out.get(), names.has_sorted_indices, Py_True);
    return out;
}

// The coordinates of every stored entry in stored order, the rows expanded from indptr.
Ref coo_copy_of_csr(PyObject* A) {
    CsrLayout layout;
    if (!read_plain_csr(A, layout)) return Ref();
    CsrArrays in(layout);
    if (!in.sound()) return Ref();
    const int64_t nnz = in.nnz();
    Ref data = new_array(nnz, names.float64), row = new_array(nnz, names.int32);
    Ref col = new_array(nnz, names.int32);
    {
        qx::Float64View val_view(data.get(), qx::writable);
        qx::Int32View row_view(row.get(), qx::writable), col_view(col.get(), qx::writable);
        std::span<int32_t> out_row = plain(row_view);
        for (Py_ssize_t i = 0; i < in.rows; ++i) {
            std::fill(out_row.begin() + in.beg[i], out_row.begin() + in.beg[i + 1],
                      static_cast<int32_t>(i));
        }
        std::ranges::copy(in.ind, plain(col_view).begin());
        std::ranges::copy(in.val, plain(val_view).begin());
    }
    Ref coords = Ref::own(PyTuple_Pack(2, row.get(), col.get()));
    Ref arrays = Ref::own(PyTuple_Pack(2, data.get(), coords.get()));
    Ref shape = shape_tuple(in.rows, in.cols);
    return call_kw(qx::getattr(sparse().get(), names.coo_matrix).get(), {arrays.get()},
                   {{names.shape, shape.get()}});
}

// The copy keeps the matrix's own record of whether its entries are in canonical order.
Ref coo_copy(PyObject* Q) {
    if (!is_exactly(Q, names.coo_matrix)) return Ref();
    if (ssize_of(qx::getattr(Q, names.ndim).get()) != 2) return Ref();
    Ref data = plain_copy<qx::Float64View>(qx::getattr(Q, names.data).get(), names.float64);
    Ref row =
        data ? plain_copy<qx::Int32View>(qx::getattr(Q, names.row).get(), names.int32) : Ref();
    Ref col = row ? plain_copy<qx::Int32View>(qx::getattr(Q, names.col).get(), names.int32) : Ref();
    if (!col) return Ref();
    Ref coords = Ref::own(PyTuple_Pack(2, row.get(), col.get()));
    Ref arrays = Ref::own(PyTuple_Pack(2, data.get(), coords.get()));
    Ref shape = qx::getattr(Q, names.shape);
    Ref out = call_kw(qx::getattr(sparse().get(), names.coo_matrix).get(), {arrays.get()},
                      {{names.shape, shape.get()}});
    Ref canonical = qx::getattr(Q, names.has_canonical_format);
    qx::setattr(out.get(), names.has_canonical_format, canonical.get());
    return out;
}

}  // namespace arrayform::mlinexpr
