// What the sources of MLinExpr share: the member implementations that the member table names,
// typed access to the fields of LinExpr, and small helpers for calling NumPy and SciPy.
//
// Layout: members.cpp holds the member table and the docstrings; the implementation is split
// by concern: state.cpp (the two forms, their invariants, conversion to the full form),
// construction.cpp (compact construction, the matrix-product and variable factories), then
// one file each for access and values, addition, multiplication and products, comparisons and
// powers, as they come.
//
// Operator variants: each named variant (`_iadd_compact_linexpr`, `_matmul_full_mvar`, ...) is
// a member of one to three lines over a worker shared with its siblings, which takes the
// operation or the sign as a parameter, so that the variants differ only in what they pass.
// Each dispatcher (`__add__`, `__iadd__`, ...) keeps its test order as data: a constant array
// of qx::Case rows (operand kind test, handler) searched by qx::first_match, the first row whose
// test holds deciding; an operand that no row takes gets qx::not_implemented(), the one place
// that says what a declined operand returns.
#pragma once

#include "../arrayform.hpp"
#include "buffer.hpp"
#include "dispatch.hpp"
#include "scalar_layout.hpp"

#include <initializer_list>
#include <span>
#include <utility>

namespace arrayform::mlinexpr {

using qx::Args;
using qx::Ref;

extern qx::LazyModule scipy_sparse;

inline Ref np() {
    return numpy.get();
}
inline Ref sparse() {
    return scipy_sparse.get();
}

// f(args..., name=value, ...) through the vectorcall protocol.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<PyObject*, PyObject*>> keywords);

// Python's `assert` without a message: the test runs only while assertions are enabled.
template <class Test>
void check_invariant(Test&& test) {
    if (qx::assertions_enabled() && !test()) qx::raise(PyExc_AssertionError, Py_None);
}

bool equals_int(PyObject* value, long number);
bool has_zero_entry(PyObject* shape);
Py_ssize_t ssize_of(PyObject* number);
// Rows, columns and elements are counted in 32 bits: a larger count raises OverflowError
// instead of wrapping around.
void check_int32_count(Py_ssize_t count);

// Typed access: only a LinExpr (or an instance of a subclass) has the fields; anything else,
// None included, is refused with the typed-access TypeError.
QuorixLinExprObject* linexpr_fields(PyObject* obj);
Ref new_linexpr();

// A fresh object array of `shape` whose cells are filled in row-major order by make(i).
template <class Make>
Ref object_array(PyObject* shape, Make&& make) {
    Ref out = qx::call(qx::getattr(np().get(), names.empty).get(), shape,
                       qx::getattr(np().get(), names.object_).get());
    qx::ObjectView cells(out.get(), qx::writable);
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) cells.set(i, make(i).get());
    return out;
}

bool is_compact(PyObject* self);
bool keeps_compact(PyObject* cls);
bool allows_compact(PyObject* shape);
Ref new_mvar(PyObject* vararr);
Ref wrap_full(PyObject* cls, PyObject* learr);

// Members (state.cpp).
Ref init(const Args& a);
Ref is_compact_member(const Args& a);
Ref allows_compact_member(const Args& a);
Ref zeros(const Args& a);
Ref zeros_full(const Args& a);
Ref concat_matmulparts(const Args& a);
Ref extract_Axb(const Args& a);
Ref convert_to_full(const Args& a);
Ref to_full(const Args& a);
Ref ndim(const Args& a);
Ref shape(const Args& a);
Ref size(const Args& a);
Ref leading_adim(const Args& a);

// Members (construction.cpp).
Ref from_compact_affine_expr(const Args& a);
Ref add_matmul_part(const Args& a);
Ref from_matmul_right(const Args& a);
Ref from_matmul_left(const Args& a);
Ref from_matmul_right_ndarray(const Args& a);
Ref from_matmul_right_spmatrix(const Args& a);
Ref from_matmul_left_ndarray(const Args& a);
Ref from_matmul_left_spmatrix(const Args& a);
Ref from_mvar(const Args& a);
Ref from_mvar_compact(const Args& a);
Ref from_mvar_full(const Args& a);
Ref from_var(const Args& a);
Ref from_linexpr(const Args& a);
Ref from_linexprs(const Args& a);

// ---- Element walks (values.cpp)

// `array` itself when its elements are objects, else NumPy's conversion of it to an object
// array (whose numbers then fail the typed access like any other element of the wrong kind).
Ref as_objects(PyObject* array);

// Visits the elements of an array in row-major order, as objects; each stays referenced while
// visit runs, whatever the visit does to the array.
template <class F>
void for_each_element(PyObject* array, F&& visit) {
    qx::ObjectView(as_objects(array).get()).for_each([&](Py_ssize_t, PyObject* element) {
        Ref item = Ref::borrow(element);
        visit(item.get());
    });
}

// A zero-dimensional object array holding `element` itself.
Ref zero_dim_holding(PyObject* element);
// The cells that `array[key]` addresses, always as an array: a single element comes back as
// a zero-dimensional array holding that element.
Ref cells_at(PyObject* array, PyObject* key);
// numpy.broadcast_to(array, shape): a read-only view, or NumPy's ValueError when array does
// not broadcast to shape exactly (shape is never enlarged).
Ref broadcast_to(PyObject* array, PyObject* shape);
// A new full MLinExpr with a copy of every LinExpr of self (a compact self becomes full).
Ref copy_full(PyObject* self);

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
    // A number, by the interpreter's float conversion (a text raises TypeError).
    static Addend number(PyObject* value);
    // A numeric array, cast to float64 under NumPy's safe casting (TypeError otherwise).
    static Addend constants(PyObject* values, PyObject* shape);
    // An array of LinExpr, added element by element.
    static Addend expressions(PyObject* learr, PyObject* shape);

    // Adds into the cells; with `replace` each cell is cleared first and ends up equal to its
    // addend (a cell addressed twice keeps the last one).
    void add_into(PyObject* cells, bool replace) const;

  private:
    enum class Kind { number, constants, expressions };
    Addend(Kind kind, double number, Ref values)
        : kind_(kind), number_(number), values_(std::move(values)) {}
    Kind kind_;
    double number_;
    Ref values_;  // broadcast to the cells' shape
};

// ---- Operand kinds of the operators; the instance tests accept subclasses.
namespace kind {
bool mlinexpr(PyObject* o);
bool mvar(PyObject* o);
bool ndarray(PyObject* o);
bool spmatrix(PyObject* o);  // scipy.sparse.issparse
bool var(PyObject* o);
bool linexpr(PyObject* o);  // the native LinExpr type
bool scalar(PyObject* o);   // _isscalar
bool nlexpr(PyObject* o);
// Var, LinExpr, QuadExpr, MVar, MLinExpr or MQuadExpr.
bool linear_or_quadratic(PyObject* o);
}  // namespace kind

// One branch of an operator, for the operand kinds its case accepts.
using Operation = Ref (*)(PyObject* self, PyObject* other);
// The branch of the first case whose test takes `other`; NotImplemented when none does.
Ref dispatch(std::span<const qx::Case<Operation>> cases, PyObject* self, PyObject* other);
// The operators take their compact branch while self is compact and MLinExpr._keep_compact
// (read from the class itself) equals 1.
bool compact_branch(PyObject* self);
// The operators import NumPy and scipy.sparse at each call, before testing their operand.
void import_numeric();
// MNLExpr._from_mlinexpr(self): a new nonlinear expression of self's value, self unchanged.
Ref nonlinear_of(PyObject* self);

// Members (addition.cpp).
Ref op_add(const Args& a);
Ref add_compact_mlinexpr(const Args& a);
Ref add_compact_mlinexpr_compact(const Args& a);
Ref add_full_mlinexpr(const Args& a);
Ref add_full_ndarray(const Args& a);
Ref op_radd(const Args& a);
Ref op_iadd(const Args& a);
Ref iadd_compact_mlinexpr_compact(const Args& a);
Ref iadd_compact_var(const Args& a);
Ref iadd_compact_linexpr(const Args& a);
Ref iadd_compact_mlinexpr(const Args& a);
Ref iadd_full_scalar(const Args& a);
Ref iadd_full_ndarray(const Args& a);
Ref iadd_full_mlinexpr(const Args& a);
Ref op_sub(const Args& a);
Ref op_rsub(const Args& a);
Ref op_isub(const Args& a);
Ref op_itruediv(const Args& a);
Ref op_truediv(const Args& a);
Ref op_rtruediv(const Args& a);

// Members (comparison.cpp).
Ref op_pos(const Args& a);
Ref op_pow(const Args& a);
Ref op_rpow(const Args& a);
Ref op_neg(const Args& a);
Ref op_le(const Args& a);
Ref op_ge(const Args& a);
Ref op_eq(const Args& a);
Ref op_ne(const Args& a);

// Members (access.cpp).
Ref repr(const Args& a);
Ref item(const Args& a);
Ref getitem(const Args& a);
Ref setitem(const Args& a);
Ref setitem_linexpr(const Args& a);
Ref setitem_mlinexpr(const Args& a);
Ref setitem_iaddable(const Args& a);

// Members (values.cpp).
Ref clear(const Args& a);
Ref clear_compact(const Args& a);
Ref clear_full(const Args& a);
Ref get_constant(const Args& a);
Ref copy(const Args& a);
Ref copy_compact(const Args& a);
Ref copy_full_member(const Args& a);
Ref flatten(const Args& a);
Ref normalize(const Args& a);
Ref sum(const Args& a);
Ref get_value(const Args& a);

// Members (multiplication.cpp).
Ref imul(const Args& a);
Ref imul_compact_scalar(const Args& a);
Ref imul_compact_ndarray(const Args& a);
Ref imul_compact_spmatrix(const Args& a);
Ref imul_full_spmatrix(const Args& a);
Ref imul_scalar(const Args& a);
Ref imul_ndarray(const Args& a);
Ref mul(const Args& a);
Ref mul_compact_ndarray(const Args& a);
Ref mul_ndarray_numpy(const Args& a);
Ref rmul(const Args& a);
Ref split_lin_quad(const Args& a);
Ref matmul(const Args& a);
Ref matmul_compact_spmatrix_or_ndarray(const Args& a);
Ref matmul_full_spmatrix_or_ndarray(const Args& a);
Ref rmatmul(const Args& a);
Ref rmatmul_compact_spmatrix_or_ndarray(const Args& a);
Ref rmatmul_full_spmatrix_or_ndarray(const Args& a);

}  // namespace arrayform::mlinexpr
