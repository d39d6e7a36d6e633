// The sparse parts of the compact form: the checked CSR view, the matrices the additions stack
// and repeat, and the conversions of SciPy matrices that the building paths make, done in typed
// loops for the plain layout (float64 data, 32-bit indices) and left to SciPy otherwise.
#include "mlinexpr.hpp"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

namespace arrayform::mlinexpr {
namespace {

bool dtype_is(PyObject* array, PyObject* type_name) {
    Ref dtype = qx::getattr(array, names.dtype);
    Ref type = np_attr(type_name);
    return equal(dtype.get(), type.get());
}

// numpy.empty(length, numpy.<type_name>); the view that fills it checks what came back.
Ref new_array(int64_t length, PyObject* type_name) {
    Ref n = Ref::own(PyLong_FromLongLong(length));
    return qx::call(np_attr(names.empty).get(), n.get(), np_attr(type_name).get());
}

// A one-dimensional array of A of a type the view reads: float64 data, or 32- or 64-bit
// indices; ValueError for any other.
Ref readable(PyObject* A, PyObject* name, bool index) {
    Ref array = qx::getattr(A, name);
    bool known = index ? dtype_is(array.get(), names.int32) || dtype_is(array.get(), names.int64)
                       : dtype_is(array.get(), names.float64);
    if (!known || ssize_of(qx::getattr(array.get(), names.ndim).get()) != 1) {
        qx::raise(PyExc_ValueError, "a sparse matrix of unexpected array types");
    }
    return array;
}

// The data of A, for the checks of CsrView and, when `writable`, for changes in place.
qx::Float64View data_view(PyObject* A, bool writable) {
    Ref data = readable(A, names.data, false);
    if (!writable) return qx::Float64View(data.get());
    return {data.get(), qx::Writable::shape(shape_of(data.get()).get())};
}

// The column count that A's shape gives now, which the view's checks and every walk over the
// view trust: a negative one is refused as a fault of the structure.
int64_t columns_of(PyObject* A, PyObject* fault) {
    int64_t cols = ssize_of(Ref::own(PySequence_GetItem(shape_of(A).get(), 1)).get());
    if (cols < 0) {
        qx::raisef(fault, "a sparse matrix of %lld columns", static_cast<long long>(cols));
    }
    return cols;
}

// Whether test holds for an item of `view` from position `from` up to `to`, read as plain
// memory where the items are (the view's element access tests bounds and layout each time).
template <class Test>
bool any_index(const qx::IndexView& view, int64_t from, int64_t to, Test&& test) {
    auto any_in = [&](auto items) {
        return std::any_of(items.begin() + from, items.begin() + to, test);
    };
    if (auto narrow = view.items<int32_t>(); !narrow.empty()) return any_in(narrow);
    if (auto wide = view.items<int64_t>(); !wide.empty()) return any_in(wide);
    for (int64_t k = from; k < to; ++k) {
        if (test(view[k])) return true;
    }
    return false;
}

// Reads of an index array: plain memory where the array is plain (the view tests bounds and
// layout at every element), else the view. The caller keeps within the array.
struct Indexes {
    const qx::IndexView& view;
    const int32_t* narrow = view.items<int32_t>().data();
    const int64_t* wide = view.items<int64_t>().data();
    int64_t operator[](int64_t k) const { return narrow ? narrow[k] : wide ? wide[k] : view[k]; }
};

// The offsets of `indptr`, each read once: rows + 1 of them, ascending from a non-negative
// first one, none beyond the `stored` entries.
std::vector<int64_t> checked_offsets(PyObject* indptr, Py_ssize_t rows, int64_t stored,
                                     PyObject* fault) {
    qx::IndexView view(indptr);
    if (rows < 0 || view.size() != rows + 1) {
        qx::raisef(fault, "a sparse matrix of %zd rows with %zd row offsets", rows, view.size());
    }
    std::vector<int64_t> offsets(static_cast<size_t>(rows) + 1);
    const Indexes read{view};
    int64_t previous = 0;
    for (Py_ssize_t i = 0; i <= rows; ++i) {
        offsets[i] = read[i];
        if (offsets[i] < previous || offsets[i] > stored) {
            qx::raisef(fault, "row offset %zd of a sparse matrix is out of order", i);
        }
        previous = offsets[i];
    }
    return offsets;
}

auto outside_of(int64_t cols) {
    return [cols](int64_t column) { return column < 0 || column >= cols; };
}

[[noreturn]] void raise_column_fault(PyObject* fault) {
    qx::raise(fault, "column index of a sparse matrix out of range");
}

}  // namespace

CsrView::CsrView(PyObject* A, Py_ssize_t rows, const Checks& checks)
    : cols_(columns_of(A, checks.fault)),
      rows_(rows),
      data_(data_view(A, checks.writable)),
      indices_(readable(A, names.indices, true).get()),
      offsets_(checked_offsets(readable(A, names.indptr, true).get(), rows,
                               std::min<int64_t>(data_.size(), indices_.size()), checks.fault)) {
    if (checks.columns && any_index(indices_, begin(0), end(rows - 1), outside_of(cols_))) {
        raise_column_fault(checks.fault);
    }
}

bool CsrView::spans_storage() const {
    return begin(0) == 0 && entries() == data_.size() && entries() == indices_.size();
}

namespace {

// The three arrays of a checked CSR matrix of the plain layout as plain memory; none when
// they are not one after the other, or do not start at the first stored entry and end at the
// last, or when the column count that the view read is beyond 32 bits: the shape is read
// again for the view, after Python code may have changed what plain_csr_rows found, and the
// conversions size their arrays from it.
struct PlainCsr {
    Py_ssize_t rows, cols;
    std::span<const double> val;
    std::span<const int32_t> ind;
    std::span<const int64_t> beg;

    static std::optional<PlainCsr> of(const CsrView& view) {
        PlainCsr out{view.rows(), static_cast<Py_ssize_t>(view.cols()), view.data().items(),
                     view.indices().items<int32_t>(), view.offsets()};
        bool plain = view.cols() <= INT32_MAX &&
                     out.val.size() == static_cast<size_t>(view.data().size()) &&
                     out.ind.size() == static_cast<size_t>(view.indices().size());
        if (!plain || !view.spans_storage()) return std::nullopt;
        return out;
    }
    int64_t nnz() const { return beg[rows]; }
};

// Whether obj is of the SciPy class itself; a subclass may change what the conversions do.
bool is_exactly(PyObject* obj, PyObject* class_name) {
    Ref cls = qx::getattr(sparse().get(), class_name);
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls.get();
}

// The row count of a CSR matrix or array of float64 entries with int32 indices and at least
// one row and one column; -1 for any other matrix.
Py_ssize_t plain_csr_rows(PyObject* A) {
    if (!is_exactly(A, names.csr_matrix) && !is_exactly(A, names.csr_array)) return -1;
    if (ssize_of(qx::getattr(A, names.ndim).get()) != 2) return -1;
    Ref shape = qx::getattr(A, names.shape);
    Py_ssize_t rows = ssize_of(Ref::own(PySequence_GetItem(shape.get(), 0)).get());
    Py_ssize_t cols = ssize_of(Ref::own(PySequence_GetItem(shape.get(), 1)).get());
    if (rows <= 0 || cols <= 0 || rows > INT32_MAX || cols > INT32_MAX) return -1;
    bool plain = dtype_is(qx::getattr(A, names.data).get(), names.float64) &&
                 dtype_is(qx::getattr(A, names.indices).get(), names.int32) &&
                 dtype_is(qx::getattr(A, names.indptr).get(), names.int32);
    return plain ? rows : -1;
}

// A's arrays as plain memory, checked through `view`, which holds them; none for a matrix that
// SciPy converts.
std::optional<PlainCsr> read_plain(PyObject* A, std::optional<CsrView>& view) {
    Py_ssize_t rows = plain_csr_rows(A);
    if (rows < 0) return std::nullopt;
    view.emplace(A, rows);
    return PlainCsr::of(*view);
}

// The items of an array this file has just made, as plain memory for the loops here; the view
// holds the length that was asked for. An array from numpy.empty has its items one after the
// other and aligned; one that has not (numpy.empty may have been replaced) raises ValueError.
template <class View>
auto plain(View& view) {
    auto items = view.writable_items();
    if (items.empty() && view.size() > 0) {
        qx::raise(PyExc_ValueError, "a new array whose items are not one after the other");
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
    View out_view(out.get(), qx::Writable(in.size()));
    std::ranges::copy(items, plain(out_view).begin());
    return out;
}

// Reads of a block's arrays in the stacking loop: plain memory where an array is plain (a
// view tests bounds and layout at every element), else the view (Indexes). The loop follows
// the offsets the view checked, which lie within the arrays.
struct Values {
    const qx::Float64View& view;
    const double* plain = view.items().data();
    double operator[](int64_t k) const { return plain ? plain[k] : view[k]; }
};
struct BlockReads {
    Values val;
    Indexes ind;
    std::span<const int64_t> beg;
    int64_t cols;
    // int32 indices and float64 values, both plain memory: SciPy's own layout.
    bool plain() const { return ind.narrow && val.plain; }
};

// How the loop reads an entry: through BlockReads, or straight from plain memory where every
// block has SciPy's layout, which lets the compiler make a tight loop of it.
struct AnyReads {
    static int64_t column(const BlockReads& b, int64_t k) { return b.ind[k]; }
    static double value(const BlockReads& b, int64_t k) { return b.val[k]; }
};
struct PlainReads {
    static int64_t column(const BlockReads& b, int64_t k) { return b.ind.narrow[k]; }
    static double value(const BlockReads& b, int64_t k) { return b.val.plain[k]; }
};

// The rows of the blocks side by side into the new arrays, each block's columns moved past
// those before it; whether a column lay outside its block. The column indices are tested
// again (Python code ran since the first block's view checked its own), the test gathered
// rather than acted on at once, so that the loop runs without a branch.
template <class Reads>
bool stack_into(const std::vector<BlockReads>& reads, Py_ssize_t rows, std::span<double> values,
                std::span<int32_t> columns, std::span<int32_t> starts) {
    int64_t at = 0;
    bool outside = false;
    starts[0] = 0;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        int64_t offset = 0;
        for (const BlockReads& block : reads) {
            for (int64_t k = block.beg[i], e = block.beg[i + 1]; k < e; ++k, ++at) {
                int64_t column = Reads::column(block, k);
                outside |= outside_of(block.cols)(column);
                values[at] = Reads::value(block, k);
                columns[at] = static_cast<int32_t>(column + offset);
            }
            offset += block.cols;
        }
        starts[i + 1] = static_cast<int32_t>(at);
    }
    return outside;
}

// The rows of the blocks side by side, as one new CSR matrix. A column fault is raised before
// the new arrays reach anyone.
Ref stack_rows(const std::vector<std::unique_ptr<CsrView>>& blocks, Py_ssize_t rows, int64_t total,
               int64_t cols) {
    std::vector<BlockReads> reads;
    reads.reserve(blocks.size());
    for (const auto& block : blocks) {
        reads.push_back({{block->data()}, {block->indices()}, block->offsets(), block->cols()});
    }
    Ref data = new_array(total, names.float64);
    Ref indices = new_array(total, names.int32), indptr = new_array(rows + 1, names.int32);
    {
        qx::Float64View data_out(data.get(), qx::Writable(total));
        qx::Int32View indices_out(indices.get(), qx::Writable(total)),
            indptr_out(indptr.get(), qx::Writable(rows + 1));
        auto stack = std::ranges::all_of(reads, &BlockReads::plain) ? stack_into<PlainReads>
                                                                    : stack_into<AnyReads>;
        if (stack(reads, rows, plain(data_out), plain(indices_out), plain(indptr_out))) {
            raise_column_fault(PyExc_ValueError);
        }
    }
    Ref triple = Ref::own(PyTuple_Pack(3, data.get(), indices.get(), indptr.get()));
    Ref shape = Ref::own(Py_BuildValue("(nL)", rows, static_cast<long long>(cols)));
    return call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {triple.get()},
                   {{names.shape, shape.get()}});
}

}  // namespace

// The Kronecker product with a column of ones, built straight from the row's entries so that
// memory stays that of the stored entries. The index arrays are 32-bit while the entry count
// fits, so that SciPy keeps them without a copy.
Ref repeated_row(Py_ssize_t m, PyObject* row) {
    Ref data = qx::getattr(row, names.data), indices = qx::getattr(row, names.indices);
    Py_ssize_t nnz = qx::check(PyObject_Length(data.get()));
    if (nnz > 0 && m > PY_SSIZE_T_MAX / nnz) {
        qx::raise(PyExc_OverflowError, "too many entries for a repeated row");
    }
    Ref index_type = np_attr(m * nnz <= INT32_MAX ? names.int32 : names.int64);
    Ref tile = np_attr(names.tile), count = qx::integer(m);
    Ref tiled_data = qx::call(tile.get(), data.get(), count.get());
    Ref narrow = call_kw(qx::getattr(indices.get(), names.astype).get(), {index_type.get()},
                         {{names.copy, Py_False}});
    Ref tiled_indices = qx::call(tile.get(), narrow.get(), count.get());
    Ref indptr = call_kw(np_attr(names.arange).get(), {qx::integer(m + 1).get()},
                         {{names.dtype, index_type.get()}});
    indptr = qx::in_place_multiply(indptr.get(), qx::integer(nnz).get());
    Ref columns = Ref::own(PySequence_GetItem(shape_of(row).get(), 1));
    Ref shape = Ref::own(PyTuple_Pack(2, count.get(), columns.get()));
    Ref triple = Ref::own(PyTuple_Pack(3, tiled_data.get(), tiled_indices.get(), indptr.get()));
    return call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {triple.get()},
                   {{names.shape, shape.get()}});
}

// One CSR matrix built row by row (SciPy's own horizontal stacking of CSR matrices goes
// through the coordinate format); SciPy's stacking for a result whose indices do not fit in
// 32 bits.
Ref side_by_side(const std::vector<Ref>& matrices, Py_ssize_t rows) {
    std::vector<std::unique_ptr<CsrView>> blocks;
    int64_t total = 0, cols = 0;
    for (const Ref& A : matrices) {
        blocks.push_back(std::make_unique<CsrView>(A.get(), rows));
        total += blocks.back()->entries();
        cols += blocks.back()->cols();
    }
    if (total <= INT32_MAX && cols <= INT32_MAX) return stack_rows(blocks, rows, total, cols);
    Ref list = Ref::own(PyList_New(0));
    for (const Ref& A : matrices) qx::check(PyList_Append(list.get(), A.get()));
    return call_kw(qx::getattr(sparse().get(), names.hstack).get(), {list.get()},
                   {{names.format, names.csr}});
}

namespace {

// Where each column of A starts among the rows of A transposed. The column indices are
// tested again, as they are now: Python code may have run since the view checked them.
std::vector<int64_t> column_starts(const PlainCsr& in) {
    std::vector<int64_t> start(static_cast<size_t>(in.cols) + 1, 0);
    for (int32_t j : in.ind) {
        if (outside_of(in.cols)(j)) raise_column_fault(PyExc_ValueError);
        ++start[static_cast<size_t>(j) + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    return start;
}

// The entries go to their columns in two stable passes, first to a block of columns, then
// within the block to the column itself, so that each pass writes to some two hundred places
// at a time rather than to every column at once. The rows of each column come out ascending.
void transpose_into(const PlainCsr& in, const std::vector<int64_t>& start,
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

namespace {

// Whether the offsets ascend from 0 to `stored`, the test made where they lie, in a loop the
// compiler makes a vector loop of (CsrView keeps a copy of them, which costs more than the test).
bool offsets_span(std::span<const int32_t> beg, int64_t stored) {
    uint32_t descents = 0;
    for (size_t i = 1; i < beg.size(); ++i) descents += beg[i - 1] > beg[i];
    return descents == 0 && beg.front() == 0 && beg.back() == stored;
}

// Whether the columns of every row ascend; a column outside the matrix's is refused. A descent
// (a column not above the one before it) is allowed only where a row begins; the ascents and
// the columns inside are counted over the whole index array at once, in a loop the compiler
// makes a vector loop of, with 32-bit counts as the entries of this layout are counted. The
// offsets ascend from 0 to the entries.
bool rows_ascend(std::span<const int32_t> ind, std::span<const int32_t> beg, int64_t cols) {
    const auto nnz = static_cast<uint32_t>(ind.size());
    if (nnz == 0) return true;
    const auto limit = static_cast<uint32_t>(cols);
    uint32_t ascents = 0, inside = std::bit_cast<uint32_t>(ind[0]) < limit;
    for (uint32_t k = 1; k < nnz; ++k) {
        ascents += ind[k - 1] < ind[k];
        inside += std::bit_cast<uint32_t>(ind[k]) < limit;
    }
    if (inside != nnz) raise_column_fault(PyExc_ValueError);
    uint32_t descents = nnz - 1 - ascents;
    // Each boundary between rows takes away one descent at most.
    if (descents >= beg.size() - 1) return false;
    int32_t boundary = 0;  // each position where rows begin counts once
    for (size_t i = 1; i + 1 < beg.size(); ++i) {
        const int32_t b = beg[i];
        if (b == boundary || std::bit_cast<uint32_t>(b) == nnz) continue;
        descents -= ind[b - 1] >= ind[b];
        boundary = b;
    }
    return descents == 0;
}

// Where the entry of each column lies in the row at hand: one slot a column, made once and
// reused for every row, so that a row is told in one pass over its entries. A slot is the
// row's only where it lies at or after the row's first entry, as every earlier row's entries
// lie before.
class ColumnSlots {
  public:
    explicit ColumnSlots(int64_t cols) : slots_(static_cast<size_t>(cols), -1) {}

    // Whether the entries [b, e) hold some column twice.
    bool repeat(std::span<const int32_t> ind, int32_t b, int32_t e) {
        for (int32_t k = b; k < e; ++k) {
            int32_t& slot = slots_[static_cast<size_t>(ind[k])];
            if (slot >= b) return true;
            slot = k;
        }
        return false;
    }

    // The entries [b, e) from `out` on, each added into the first entry of its column, which
    // keeps its place, the others moved up over the ones summed, in their order: a column's
    // entries are summed in stored order, as the dense array adds them. Where the row ends now.
    // A slot of the row that repeat left names the column's entry only where that holds it.
    int32_t sum(std::span<int32_t> ind, std::span<double> val, int32_t b, int32_t e, int32_t out) {
        const int32_t first = out;
        for (int32_t k = b; k < e; ++k) {
            const int32_t j = ind[k];
            int32_t& slot = slots_[static_cast<size_t>(j)];
            if (slot >= first && slot < out && ind[slot] == j) {
                val[slot] += val[k];
                continue;
            }
            slot = out;
            ind[out] = j;
            val[out++] = val[k];
        }
        return out;
    }

  private:
    std::vector<int32_t> slots_;
};

// The entries of the rows in place, each row's duplicates summed (ColumnSlots::sum), the rows
// after moved up over the entries summed, and the offsets `beg` rewritten to match. A row that
// holds no duplicates stays as it is, moved up in one block with the rows beside it. The walk
// follows the offsets as offsets_span and rows_ascend tested them (each read before it is
// rewritten); no Python code has run since. Whether any entry was summed.
bool sum_rows(std::span<int32_t> beg, int64_t cols, std::span<int32_t> ind, std::span<double> val) {
    ColumnSlots slots(cols);
    const size_t rows = beg.size() - 1;
    int32_t shift = 0, unmoved = 0;  // the entries from `unmoved` on are yet to move up by shift
    auto move_up = [&](int32_t to) {
        if (shift == 0) return;
        std::copy(ind.begin() + unmoved, ind.begin() + to, ind.begin() + unmoved - shift);
        std::copy(val.begin() + unmoved, val.begin() + to, val.begin() + unmoved - shift);
    };
    int32_t b = 0;
    for (size_t i = 0; i < rows; ++i) {
        const int32_t e = beg[i + 1];
        if (slots.repeat(ind, b, e)) {
            move_up(b);
            shift = e - slots.sum(ind, val, b, e, b - shift);
            unmoved = e;
        }
        beg[i + 1] = e - shift;
        b = e;
    }
    move_up(b);
    return shift > 0;
}

// SciPy's summing, for a matrix of another layout, or one whose arrays are not plain memory or
// whose rows do not hold exactly its stored entries: the structure of one of SciPy's own layout
// is tested first, as CsrView tests it.
void scipy_sum_duplicates(PyObject* A, Py_ssize_t rows) {
    if (rows >= 0) CsrView(A, rows, CsrView::Checks{.columns = false});
    qx::call_method(A, names.sum_duplicates);
}

}  // namespace

void sum_duplicates(PyObject* A) {
    const Py_ssize_t rows = plain_csr_rows(A);
    if (rows < 0) return scipy_sum_duplicates(A, rows);
    const int64_t cols = columns_of(A, PyExc_ValueError);
    Ref data = qx::getattr(A, names.data), indices = qx::getattr(A, names.indices),
        indptr = qx::getattr(A, names.indptr);
    const qx::Writable data_shape = qx::Writable::shape(shape_of(data.get()).get()),
                       indices_shape = qx::Writable::shape(shape_of(indices.get()).get());
    // No Python code runs from here on: the arrays are changed where the views hold them, and
    // the walk trusts what the tests below found.
    qx::Float64View val_view(data.get(), data_shape);
    qx::Int32View ind_view(indices.get(), indices_shape),
        beg_view(indptr.get(), qx::Writable(rows + 1));
    std::span<double> val = val_view.writable_items();
    std::span<int32_t> ind = ind_view.writable_items(), beg = beg_view.writable_items();
    const bool plain = val_view.ndim() == 1 && ind_view.ndim() == 1 && !beg.empty() &&
                       val.size() == static_cast<size_t>(val_view.size()) &&
                       ind.size() == static_cast<size_t>(ind_view.size());
    if (!plain || val.size() != ind.size() ||
        !offsets_span(beg, static_cast<int64_t>(ind.size()))) {
        return scipy_sum_duplicates(A, rows);
    }
    if (rows_ascend(ind, beg, cols)) return;
    if (sum_rows(beg, cols, ind, val)) qx::call_method(A, names.prune);
}

Ref as_csr(PyObject* matrix) {
    return call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {matrix},
                   {{names.copy, Py_False}});
}

Ref transposed_csr(PyObject* A) {
    std::optional<CsrView> view;
    std::optional<PlainCsr> plain_csr = read_plain(A, view);
    if (!plain_csr) return Ref();
    const PlainCsr& in = *plain_csr;
    Ref data = new_array(in.nnz(), names.float64), indices = new_array(in.nnz(), names.int32);
    Ref indptr = new_array(in.cols + 1, names.int32);
    {
        qx::Float64View val_view(data.get(), qx::Writable(in.nnz()));
        qx::Int32View ind_view(indices.get(), qx::Writable(in.nnz())),
            beg_view(indptr.get(), qx::Writable(in.cols + 1));
        // No Python code runs from here on: the placement follows the counts exactly.
        std::vector<int64_t> start = column_starts(in);
        std::ranges::copy(start, plain(beg_view).begin());
        transpose_into(in, start, plain(ind_view), plain(val_view));
    }
    Ref arrays = Ref::own(PyTuple_Pack(3, data.get(), indices.get(), indptr.get()));
    Ref shape = qx::shape_tuple(std::array<Py_ssize_t, 2>{in.cols, in.rows});
    Ref out = call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {arrays.get()},
                      {{names.shape, shape.get()}});
    qx::setattr(out.get(), names.has_sorted_indices, Py_True);
    return out;
}

// The coordinates of every stored entry in stored order, the rows expanded from indptr.
Ref coo_copy_of_csr(PyObject* A) {
    std::optional<CsrView> view;
    std::optional<PlainCsr> plain_csr = read_plain(A, view);
    if (!plain_csr) return Ref();
    const PlainCsr& in = *plain_csr;
    const int64_t nnz = in.nnz();
    Ref data = new_array(nnz, names.float64), row = new_array(nnz, names.int32);
    Ref col = new_array(nnz, names.int32);
    {
        qx::Float64View val_view(data.get(), qx::Writable(nnz));
        qx::Int32View row_view(row.get(), qx::Writable(nnz)),
            col_view(col.get(), qx::Writable(nnz));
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
    Ref shape = qx::shape_tuple(std::array<Py_ssize_t, 2>{in.rows, in.cols});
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

namespace {

// The nonzero elements of `dense`, whose rows are `cols` long, into the arrays of a CSR matrix of
// its rows, the columns of each row ascending: each element is tested in its own type, as
// NumPy's nonzero tests it (NaN is kept, -0.0 dropped), and taken as the double NumPy's cast
// makes of it. Whether the elements gave exactly the entries counted before: Python code ran
// since the count and may have rewritten them.
template <class Index>
bool fill_rows(const qx::RealView& dense, Py_ssize_t cols, std::span<double> values,
               std::span<Index> columns, std::span<Index> starts) {
    const size_t counted = values.size();
    size_t at = 0, row = 0;
    bool more = false;
    Py_ssize_t col = 0;
    starts[0] = 0;
    dense.for_each([&](Py_ssize_t, auto value) {
        if (value != 0) {
            more |= at == counted;
            if (at < counted) {
                values[at] = static_cast<double>(value);
                columns[at++] = static_cast<Index>(col);
            }
        }
        if (++col == cols) {
            col = 0;
            starts[++row] = static_cast<Index>(at);
        }
    });
    std::fill(starts.begin() + static_cast<std::ptrdiff_t>(row) + 1, starts.end(),
              static_cast<Index>(at));
    return !more && at == counted;
}

// The arrays of the CSR matrix of `dense`'s `rows` rows and `nnz` nonzero elements, with indices
// of `Index` (the int32 or int64 of `index_name`).
template <class Index, class IndexView>
Ref dense_arrays(const qx::RealView& dense, Py_ssize_t rows, Py_ssize_t cols, int64_t nnz,
                 PyObject* index_name) {
    Ref data = new_array(nnz, names.float64), indices = new_array(nnz, index_name);
    Ref indptr = new_array(rows + 1, index_name);
    {
        qx::Float64View values(data.get(), qx::Writable(nnz));
        IndexView columns(indices.get(), qx::Writable(nnz)),
            starts(indptr.get(), qx::Writable(rows + 1));
        if (!fill_rows<Index>(dense, cols, plain(values), plain(columns), plain(starts))) {
            qx::raise(PyExc_ValueError, "an array changed while it was converted");
        }
    }
    return Ref::own(PyTuple_Pack(3, data.get(), indices.get(), indptr.get()));
}

}  // namespace

Ref dense_csr(PyObject* A) {
    if (!kind::real_ndarray(A) || !qx::RealView::reads(A)) return Ref();
    const qx::RealView dense(A);
    const int ndim = dense.ndim();
    if (ndim > 2) return Ref();
    const Py_ssize_t rows = ndim == 2 ? dense.shape(0) : 1;
    const Py_ssize_t cols = ndim == 2 ? dense.shape(1) : ndim == 1 ? dense.shape(0) : 1;
    int64_t nnz = 0;
    dense.for_each([&](Py_ssize_t, auto value) { nnz += value != 0; });
    Ref csr = qx::getattr(sparse().get(), names.csr_matrix);
    Ref shape = qx::shape_tuple(std::array<Py_ssize_t, 2>{rows, cols});
    // SciPy's empty matrix of the shape picks the index type as its conversion does.
    if (nnz == 0)
        return call_kw(csr.get(), {shape.get()}, {{names.dtype, np_attr(names.float64).get()}});
    // 32-bit indices while the row count, the column count and the entries fit, as SciPy has them.
    Ref arrays = std::max<int64_t>({rows, cols, nnz}) <= INT32_MAX
                     ? dense_arrays<int32_t, qx::Int32View>(dense, rows, cols, nnz, names.int32)
                     : dense_arrays<int64_t, qx::Int64View>(dense, rows, cols, nnz, names.int64);
    return call_kw(csr.get(), {arrays.get()}, {{names.shape, shape.get()}});
}

}  // namespace arrayform::mlinexpr
