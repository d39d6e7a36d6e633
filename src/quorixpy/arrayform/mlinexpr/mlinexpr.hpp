// MLinExpr: an array of affine expressions over the variables of a model, in one of two forms.
//
// State (instance attributes; exactly those of the object's form are not None):
//   _learr        full form: an object array of LinExpr, of the expression's shape.
//   _matmulparts  compact form: a list of parts (A, x), A a float64 CSR matrix of b.size rows
//                 and n columns, x an MVar of shape (n,); row r of A holds the coefficients of
//                 the element at flat position r. Parts may share variables.
//   _const        compact form: b, a float64 array of the expression's shape; element r is
//                 b.flat[r] + the sum over the parts of (row r of A) @ x.
// Words of the code: `Axb` is the compact form as one (A, x, b); `adim` (the leading
// dimension) is b.size, the row count every A has; a `part` is one (A, x).
//
// This header holds what the sources share: the member implementations the member table
// names, typed access to the fields of LinExpr (and of QuadExpr, the products of linear
// objects) and the element walks. Files follow the map in ../arrayform.hpp.
//
#pragma once

#include "../workers.hpp"
#include "buffer.hpp"
#include "dispatch.hpp"
#include "params.hpp"
#include "scalar_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace arrayform::mlinexpr {

using qx::Args;
using qx::Ref;

using qx::call_kw;

// ---- Forms and fields (state.cpp)

// Typed access: only a LinExpr (or an instance of a subclass) has the fields; anything else,
// None included, is refused with the typed-access TypeError. Inline: the element loops take
// the fields of every cell.
inline QuorixLinExprObject* linexpr_fields(PyObject* obj) {
    return native_fields<QuorixLinExprObject>(obj, kind::linexpr, linexpr_type);
}
Ref new_linexpr();
// A new plain list of the items of a LinExpr's term list, copied as a list, so that no Python
// code runs while the field is borrowed (iterating a list subclass would run its own
// `__iter__`); TypeError for a field that is no list.
Ref term_list_copy(PyObject* list);
// Gives a LinExpr new term lists, and with `pending` a new pending part. Every field is stored
// before any old value is released: a release may run Python code (an item's `__del__`), which
// must find lists that belong together, as parallel as the layout has them.
void replace_terms(QuorixLinExprObject* le, Ref coeffs, Ref vars, Ref pending = Ref());

// self._leading_adim, as Py_ssize_t.
Py_ssize_t leading_adim_of(PyObject* self);
// The single part (A, x) of a compact expression with parts, merged first.
std::vector<Ref> merged_part(PyObject* self);
// The rule of the native MLinExpr._allows_compact: at most two dimensions, at most one of them
// longer than 1. The operators ask the class instead (allows_compact_form).
bool native_allows_compact(PyObject* shape);

// cls(learr): a full expression of the class `cls`.
Ref wrap_full(PyObject* cls, PyObject* learr);

// The operators take their compact branch while self is compact and MLinExpr._keep_compact
// (read from the class itself) equals 1; otherwise self is turned into the full form first,
// in place, whatever the operand turns out to be.
bool settle_form(PyObject* self);

// Members (state.cpp).
#define MLINEXPR_INIT_PARAMS(X) X(self) X(wraponly, "None") X(matmulparts, "None") X(b, "None")
QX_PARAMS_STRUCT(InitArguments, MLINEXPR_INIT_PARAMS);
Ref init(const Args& a);
Ref is_compact_member(const Args& a);
Ref allows_compact_member(const Args& a);
Ref concat_matmulparts(const Args& a);
Ref extract_Axb(const Args& a);
Ref convert_to_full(const Args& a);
Ref to_full(const Args& a);
Ref ndim(const Args& a);
Ref shape(const Args& a);
Ref size(const Args& a);
Ref leading_adim(const Args& a);

// Members (construction.cpp).
Ref zeros(const Args& a);
Ref zeros_full(const Args& a);
#define FROM_COMPACT_AFFINE_EXPR_PARAMS(X) \
    X(cls) X(x_left, "None") X(A, "None") X(x_right, "None") X(b, "None")
QX_PARAMS_STRUCT(FromCompactAffineExprArguments, FROM_COMPACT_AFFINE_EXPR_PARAMS);
Ref from_compact_affine_expr(const Args& a);
Ref add_matmul_part(const Args& a);
Ref from_matmul_right(const Args& a);
Ref from_matmul_left(const Args& a);
Ref from_matmul_right_ndarray(const Args& a);
Ref from_matmul_right_spmatrix(const Args& a);
Ref from_matmul_left_ndarray(const Args& a);
Ref from_matmul_left_spmatrix(const Args& a);
#define FROM_MVAR_PARAMS(X) X(cls) X(fromobj) X(force_full, "False")
QX_PARAMS_STRUCT(FromMvarArguments, FROM_MVAR_PARAMS);
Ref from_mvar(const Args& a);
Ref from_mvar_compact(const Args& a);
Ref from_mvar_full(const Args& a);
Ref from_var(const Args& a);
Ref from_linexpr(const Args& a);
Ref from_linexprs(const Args& a);
// MLinExpr._from_linexpr(le), the module's class looked up now.
Ref linexpr_as_mlinexpr(PyObject* le);

// ---- Element walks (access.cpp)

// Visits the elements of an array in row-major order, as objects; each stays referenced while
// visit runs, whatever the visit does to the array.
template <class F>
void for_each_element(PyObject* array, F&& visit) {
    qx::ObjectView(as_objects(array).get()).for_each([&](Py_ssize_t, const Ref& element) {
        visit(element.get());
    });
}
// Calls `method` of every element of a full expression. None passes the type test and fails
// in the call.
void call_each(PyObject* self, PyObject* method);

// The cells that `array[key]` addresses, always as an array: a single element comes back as
// a zero-dimensional array holding that element.
Ref cells_at(PyObject* array, PyObject* key);
// numpy.broadcast_to(array, shape): a read-only view, or NumPy's ValueError when array does
// not broadcast to shape exactly (shape is never enlarged).
Ref broadcast_to(PyObject* array, PyObject* shape);
// The same for assignment, which NumPy lets drop leading dimensions of length 1 that the
// target does not have (`a[0] = numpy.array([5.0])`).
Ref assignable_to(PyObject* array, PyObject* shape);
// A new full MLinExpr with a copy of every LinExpr of self (a compact self becomes full).
Ref copy_full(PyObject* self);

// The text forms of the matrix expressions (access.cpp): repr of an object array with every
// element printed as one space and its str, and NumPy's text without its closing dtype note.
Ref elements_text(PyObject* array);
Ref without_dtype_note(PyObject* text);

// Members (access.cpp).
Ref repr(const Args& a);
Ref item(const Args& a);
Ref getitem(const Args& a);
Ref setitem(const Args& a);
Ref setitem_linexpr(const Args& a);
Ref setitem_mlinexpr(const Args& a);
Ref setitem_iaddable(const Args& a);
Ref copy(const Args& a);
Ref copy_compact(const Args& a);
Ref copy_full_member(const Args& a);
Ref flatten(const Args& a);
Ref normalize(const Args& a);

// ---- Reductions (values.cpp), shared with the sums of MVar and MQuadExpr.

// One entry per axis of an array of `ndim` axes: -1 for an axis summed over, else the axis of
// the result it becomes. An axis outside the array raises QuorixError.
std::vector<Py_ssize_t> reduction_axes(PyObject* axis, PyObject* ndim);
// A new full all-zero MLinExpr of the shape that the reduction of `source` over `axes` keeps.
Ref reduction_result(PyObject* source, const std::vector<Py_ssize_t>& axes);

// What a reduction of `source` over `axes` walks: the source in its memory order (axes by
// falling stride, an axis of negative stride backwards) and, for each element there, the
// flat row-major index of the result cell it is summed into. The shape and strides that the
// source gives, and the axis list, must agree with one another, with the buffer walked and
// with the result's cells (ValueError).
class Reduction {
  public:
    Reduction(PyObject* array, const std::vector<Py_ssize_t>& axes);

    // visit(element, index of its result cell), for every element in memory order, the
    // element held while visit runs; `result` is the view of the result's cells.
    template <class F>
    void run(const qx::StridedBuffer& result, F&& visit) const {
        size_t ndim = shape_.size();
        std::vector<Py_ssize_t> index(ndim, 0);
        Py_ssize_t cell = start_;
        qx::ObjectView walked(walked_.get());
        walked.require_shape(shape_);
        result.require_size(cells_);
        walked.for_each([&](Py_ssize_t, const Ref& element) {
            visit(element, cell);
            for (size_t d = ndim; d-- > 0;) {
                cell += steps_[d];
                if (++index[d] < shape_[d]) break;
                cell -= steps_[d] * shape_[d];
                index[d] = 0;
            }
        });
    }

  private:
    static std::vector<Py_ssize_t> sequence_of(PyObject* tuple);
    // Row-major steps of the result's flat index along each source axis (0 when summed).
    static std::vector<Py_ssize_t> result_steps(const std::vector<Py_ssize_t>& shape,
                                                const std::vector<Py_ssize_t>& axes);

    Ref walked_;
    std::vector<Py_ssize_t> shape_, steps_;
    Py_ssize_t start_ = 0;
    Py_ssize_t cells_ = 1;  // of the result
};

// Members (values.cpp).
Ref clear(const Args& a);
Ref clear_compact(const Args& a);
Ref clear_full(const Args& a);
Ref get_constant(const Args& a);
Ref sum(const Args& a);
Ref get_value(const Args& a);

// ---- In-place addition into full expressions (addition.cpp), shared by element assignment,
// the conversion to the full form and the in-place operators.

// Extends a term list of a LinExpr in place by `items`.
void extend_field(PyObject* field, PyObject* items);
// Appends the term coeff * var to the lists of a LinExpr.
void append_term(QuorixLinExprObject* le, PyObject* coeff, PyObject* var);

// dst += src for two LinExpr: through their fields when src holds its whole value in them,
// else through src's own `add`.
void add_linexpr(PyObject* dst, PyObject* src);

// A value to add into every cell of an array of LinExpr, converted and broadcast to the
// cells' shape before any cell changes.
class Addend {
  public:
    // A number, by the interpreter's float conversion (a text raises TypeError), after
    // require_representable.
    static Addend number(PyObject* value);
    // A numeric array, cast to float64 under NumPy's safe casting (TypeError otherwise).
    static Addend constants(PyObject* values, PyObject* shape);
    // An array of LinExpr, added element by element.
    static Addend expressions(PyObject* learr, PyObject* shape);

    // Adds into the cells; with `replace` each cell is cleared first and ends up equal to its
    // addend (a cell addressed twice keeps the last one).
    void add_into(PyObject* cells, bool replace) const;

  private:
    enum class Kind : std::uint8_t { number, constants, expressions };
    Addend(Kind kind, double number, Ref values)
        : kind_(kind), number_(number), values_(std::move(values)) {}
    Kind kind_;
    double number_;
    Ref values_;  // broadcast to the cells' shape
};

// Members (addition.cpp).
Ref op_add(const Args& a);
Ref add_compact_mlinexpr(const Args& a);
Ref add_compact_mlinexpr_compact(const Args& a);
Ref add_full_mlinexpr(const Args& a);
Ref add_full_ndarray(const Args& a);
Ref op_iadd(const Args& a);
Ref iadd_compact_mlinexpr_compact(const Args& a);
Ref iadd_compact_var(const Args& a);
Ref iadd_compact_linexpr(const Args& a);
Ref iadd_compact_mlinexpr(const Args& a);
Ref iadd_full_scalar(const Args& a);
Ref iadd_full_ndarray(const Args& a);
Ref iadd_full_mlinexpr(const Args& a);

// ---- In-place products of arrays (multiplication.cpp), shared by both classes: whatever can
// refuse is tested before the first write, so that an in-place operation refuses before
// anything changes, and the product is taken in place, touching each value once.

// NumPy's messages for a read-only target of `a *= b` and of an assignment.
inline constexpr const char* product_refused = "output array is read-only";
inline constexpr const char* assignment_refused = "assignment destination is read-only";

// MLinExpr's first test of `expr *= arr` for an array arr: in the compact branch (settle_form),
// NumPy's finiteness test, which refuses an infinite or NaN multiplier (QuorixError) before the
// shape and the dtype are tested; the full branch tests no multiplier. For the workers of classes
// whose linear part is scaled by the same product.
void require_finite_multipliers(PyObject* expr, PyObject* arr);

// `target *= factor`, or with `combine` another in-place operator (qx::in_place_add for
// `target += factor`), tested when made and done by commit, which then cannot refuse: the
// target must be an array of floats (TypeError) that may be written (ValueError `refusal`);
// the factor a Python number, taken as a float, or what NumPy takes into a float64 array in
// place, cast under the same-kind rule (TypeError otherwise) and broadcast to the target's
// shape without enlarging it (ValueError otherwise). commit runs NumPy's own loop over the
// target as a plain array, so no code of a subclass of it runs there.
class PendingProduct {
  public:
    PendingProduct(PyObject* target, PyObject* factor, const char* refusal,
                   Ref (*combine)(PyObject*, PyObject*) = qx::in_place_multiply);
    void commit() const;

  private:
    Ref target_, factor_;
    Ref (*combine_)(PyObject*, PyObject*);
};

// The warning of full matrix products whose operands have a dimension longer than 25
// (multiplication.cpp).
void warn_if_large(PyObject* left_shape, PyObject* right_shape);

// ---- Operands of matrix products as their buffers have them (multiplication.cpp), shared by
// the factories and the products. Python code may have rebound or reshaped an operand since
// the product's shape test, so what a walk trusts is read from these, after the last Python
// call before it, and refused with the shape test's messages when it forms no product.

// ValueError "Left operand has not enough dimensions (0)", "Right operand has too many
// dimensions (3)" and the like.
[[noreturn]] void raise_operand_dimensions(bool left, int ndim);
// ValueError "Mismatching inner dimensions <left> vs. <right>" unless the two agree.
void check_inner(Py_ssize_t left, Py_ssize_t right);

// A two-dimensional grid over the elements of a product's operand: a one-dimensional left
// operand is one row, a right one one column; other dimensions are refused.
template <class View>
class Grid {
  public:
    Grid(PyObject* array, bool left) : view_(array) {
        if (ndim() < 1 || ndim() > 2) raise_operand_dimensions(left, ndim());
        bool two_d = ndim() == 2;
        rows_ = two_d ? view_.shape(0) : left ? 1 : view_.size();
        cols_ = two_d ? view_.shape(1) : left ? view_.size() : 1;
    }
    int ndim() const { return view_.ndim(); }
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }
    auto at(Py_ssize_t r, Py_ssize_t c) const { return view_[r * cols_ + c]; }

  private:
    View view_;
    Py_ssize_t rows_ = 0, cols_ = 0;
};

// ---- Matrix products of object arrays (multiplication.cpp), shared with MQuadExpr.

// A numeric matrix as a plain array: a sparse matrix densified, a NumPy matrix viewed as the
// ndarray it is (plain_array), so that products take the shapes of plain arrays.
Ref dense_operand(PyObject* operand);

// Whether every element of an array is an object of exactly `type`: the scalar types of the
// package core, whose sums a product may form in place, and no subclass of them.
bool holds_only(PyObject* cells, PyObject* type);

// How the cells of a product are summed in place: a new empty sum, and total += term.
struct Gathering {
    Ref (*fresh)();
    void (*add)(PyObject* total, PyObject* term);
};
extern const Gathering linexpr_sums;

// ---- QuadExpr cells (quadratic.cpp): the sums of the products of linear objects, which
// MQuadExpr builds on

// Typed access: only a QuadExpr (or an instance of a subclass) has the fields; anything else,
// None included, is refused with the typed-access TypeError.
QuorixQuadExprObject* quadexpr_fields(PyObject* obj);
Ref new_quadexpr();
// dst's term lists are extended by src's.
void extend_terms(PyObject* dst, PyObject* src);
// total += term for two QuadExpr, through the fields: the linear parts joined, the quadratic
// lists extended; a term whose quadratic terms are not all in its lists goes through the
// sum's own `add`.
void add_quadexpr(PyObject* total, PyObject* term);
// The sums of the cells of products whose terms are QuadExpr.
extern const Gathering quadexpr_sums;

// The products below have the shape `res_shape` that the caller's shape test settled; operands
// that Python code rebound or reshaped since, so that they give a product of another shape,
// are refused with ValueError "Mismatching product shape <theirs> vs. <res_shape>".
// `product`, NumPy's product of object arrays, held to that rule.
Ref of_settled_shape(Ref product, PyObject* res_shape);

// left @ right for arrays of one or two dimensions, an object array of `res_shape` (() for two
// one-dimensional operands): each cell holds the terms of NumPy's object product, element
// times element over the inner index, added into one fresh sum, so that the cost is linear in
// the terms where NumPy's `total + term` copies the running sum at every step. The caller
// makes sure (holds_only) that the products are terms which the gathering adds as `+` would.
// The walk reads the operands as Grids, after its last Python call.
Ref gathered_matmul(PyObject* left, PyObject* right, PyObject* res_shape,
                    const Gathering& gathering);

// cells @ values (cells_left) or values @ cells for an object array of expressions and a
// numeric array, in the shape `res_shape`: gathered where every cell is exactly of `cell_type`
// and the values are booleans, integers or reals, else NumPy's object product, as a plain
// object array (plain_cells).
Ref numeric_matmul(PyObject* cells, PyObject* cell_type, PyObject* values, bool cells_left,
                   PyObject* res_shape, const Gathering& gathering);

// Members (multiplication.cpp).
Ref op_imul(const Args& a);
Ref imul_compact_scalar(const Args& a);
Ref imul_compact_ndarray(const Args& a);
Ref imul_compact_spmatrix(const Args& a);
Ref imul_full_spmatrix(const Args& a);
Ref imul_scalar(const Args& a);
Ref imul_ndarray(const Args& a);
Ref op_mul(const Args& a);
Ref mul_compact_ndarray(const Args& a);
Ref mul_ndarray_numpy(const Args& a);
Ref op_rmul(const Args& a);
Ref split_lin_quad(const Args& a);
Ref op_itruediv(const Args& a);
Ref op_truediv(const Args& a);
Ref op_matmul(const Args& a);
Ref matmul_compact_spmatrix_or_ndarray(const Args& a);
Ref matmul_full_spmatrix_or_ndarray(const Args& a);
Ref op_rmatmul(const Args& a);
Ref rmatmul_compact_spmatrix_or_ndarray(const Args& a);
Ref rmatmul_full_spmatrix_or_ndarray(const Args& a);

// Members (powers.cpp).
Ref op_pow(const Args& a);

// left @ right of LinExpr cells and variables or LinExpr cells (quadratic.cpp), in the shape
// `res_shape`: gathered in place while both hold only the package core's own types, else
// NumPy's object product.
Ref quadratic_matmul(PyObject* left, PyObject* left_type, PyObject* right, PyObject* right_type,
                     PyObject* res_shape);

// Members (quadratic.cpp).
Ref mul_full_mlinexpr_mvar(const Args& a);
Ref matmul_compact_mvar(const Args& a);
Ref matmul_full_mvar(const Args& a);
Ref matmul_compact_mlinexpr(const Args& a);
Ref matmul_compact_mlinexpr_compact(const Args& a);
Ref matmul_full_mlinexpr(const Args& a);
Ref rmatmul_full_mvar(const Args& a);
Ref rmatmul_compact_mvar(const Args& a);

// ---- Sparse parts (sparse.cpp)

// The data, indices and indptr of a CSR matrix of `rows` rows, read through the runtime's
// views (float64 data, 32- or 64-bit indices, each one-dimensional), its structure checked
// when the view is made: a column count of 0 or more, rows + 1 row offsets for rows of 0 or
// more, ascending from a non-negative first one, none beyond the stored entries, and, with
// `columns`, every column index of the rows' entries within the matrix's columns. Array types
// the view cannot read raise ValueError; a fault of the structure raises `fault`, ValueError as
// SciPy refuses such a matrix, unless the caller's contract names another kind.
// The held buffers keep the arrays' sizes but not their contents: Python code run after the
// check may rewrite them in place. So the view keeps its own copy of the row offsets it
// checked, and a walk that trusts column indices after Python code ran tests them again.
class CsrView {
  public:
    struct Checks {
        PyObject* fault = PyExc_ValueError;
        bool columns = true;
        bool writable = false;  // the data is changed in place
    };
    CsrView(PyObject* A, Py_ssize_t rows, const Checks& checks);
    CsrView(PyObject* A, Py_ssize_t rows) : CsrView(A, rows, Checks{}) {}

    Py_ssize_t rows() const { return rows_; }
    int64_t cols() const { return cols_; }
    int64_t begin(Py_ssize_t row) const { return offsets_[row]; }
    int64_t end(Py_ssize_t row) const { return offsets_[row + 1]; }
    // The entries the rows hold, and whether they are all the stored entries, from the first.
    int64_t entries() const { return end(rows_ - 1) - begin(0); }
    bool spans_storage() const;

    qx::Float64View& data() { return data_; }
    const qx::Float64View& data() const { return data_; }
    const qx::IndexView& indices() const { return indices_; }
    // The row offsets as checked.
    std::span<const int64_t> offsets() const { return offsets_; }

  private:
    int64_t cols_;
    Py_ssize_t rows_;
    qx::Float64View data_;
    qx::IndexView indices_;
    std::vector<int64_t> offsets_;
};

// The m-row CSR matrix each of whose rows is the single row of `row` (a 1 x k float64 CSR
// matrix).
Ref repeated_row(Py_ssize_t m, PyObject* row);
// scipy.sparse.csr_matrix(matrix, copy=False).
Ref as_csr(PyObject* matrix);
// CSR matrices of `rows` rows side by side, as one new CSR matrix.
Ref side_by_side(const std::vector<Ref>& matrices, Py_ssize_t rows);
// Sums in place the entries that a CSR matrix of the caller's own (a copy it has made) stores
// more than once for one row and column. In the plain layout a matrix without such entries,
// the common case, is told by one pass over its column indices and left as it is, and the sums
// take the place of the first entry of their row and column, the other entries keeping their
// order; any other matrix is summed by SciPy's sum_duplicates (which sorts each row). A broken
// structure is refused as CsrView refuses it.
void sum_duplicates(PyObject* A);

// SciPy conversions in typed loops for a float64 CSR matrix (of SciPy's own classes) with
// int32 indices laid out as SciPy lays one out; an empty Ref for any other matrix, which the
// caller converts through SciPy. A matrix of that layout whose structure is broken is refused
// as CsrView refuses it.
// transposed_csr(A) equals csr_matrix(A.T, dtype=float64, copy=True) with sorted indices,
// coo_copy_of_csr(A) equals coo_matrix(A, copy=True); coo_copy(Q) does the same for a
// coordinate-format matrix of float64 entries with int32 coordinates.
Ref transposed_csr(PyObject* A);
Ref coo_copy_of_csr(PyObject* A);
Ref coo_copy(PyObject* Q);
// csr_matrix(A, dtype=float64) for an exact NumPy array of booleans, integers or reals up to
// float64 (any layout, width and byte order) of at most two dimensions, built in one native
// pass over its elements after one that counts them: the same matrix as SciPy's, canonical
// (duplicate-free, the columns of each row ascending). An empty Ref for any other operand,
// which the caller converts through SciPy.
Ref dense_csr(PyObject* A);

}  // namespace arrayform::mlinexpr
