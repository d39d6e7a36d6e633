// The one vocabulary of the matrix classes: the kinds of operand their operators test (the
// module's own here, beside those of the expression classes in kinds.hpp), the named groups of
// kinds their dispatch tables share, the accessors of the attributes and state every class
// reads, and the checks of shapes, dtypes and counts they all make.
#pragma once

#include "arrayform.hpp"
#include "buffer.hpp"
#include "dispatch.hpp"
#include "kinds.hpp"

namespace arrayform {

// ---- NumPy and scipy.sparse, imported at each use (never at load)

qx::Ref np();
qx::Ref np_attr(PyObject* name);
qx::Ref sparse();
// numpy.<function>(args...).
qx::Ref np_call(PyObject* function, auto... args) {
    return qx::call_method(np().get(), function, args...);
}
// What an operation imports at each call before it tests its operand: NumPy alone, NumPy and
// scipy.sparse, or nothing.
void import_numpy();
void import_numeric();
inline void import_nothing() {}

// ---- the module's classes, each looked up where it is used (global(names.MLinExpr) and the
// like), so that a rebinding of its name is seen

// MVar(vararr), the module's class called now.
qx::Ref new_mvar(PyObject* vararr);

}  // namespace arrayform

// ---- operand kinds: those of the expression classes (kinds.hpp), and the module's own
namespace qx::kind {
bool ndarray(PyObject* o);
bool numpy_matrix(PyObject* o);  // numpy.matrix
bool spmatrix(PyObject* o);      // scipy.sparse.issparse
bool csr_matrix(PyObject* o);    // scipy.sparse.csr_matrix
bool coo_matrix(PyObject* o);    // scipy.sparse.coo_matrix
// A Python int, float or complex (bool and other subclasses too) or a NumPy number or bool:
// an object whose comparison with a number compares values and builds nothing.
bool number(PyObject* o);
bool anything(PyObject* o);  // every object: the last row, for what no row before took
// An operand that its exact type alone shows to be no numpy.matrix, told without a lookup: a
// Python int, float or bool, None, an object of one of NumPy's own types (an exact ndarray, a
// NumPy scalar), an instance of the module's classes or of the scalar modeling classes.
bool plain_by_type(PyObject* o);
// What unrepresentable passes on its type alone, told without a call: the interpreter's ints and
// floats and their subclasses (bool among them), an exact ndarray of booleans, integers, reals
// or objects, a NumPy scalar of a boolean, integer or real type that unrepresentable has passed
// before, None and an instance of the module's classes or of the scalar modeling classes.
bool representable_by_type(PyObject* o);
// Both at once, for the operands that every operator meets: the interpreter's numbers, an
// exact ndarray of booleans, integers, reals or objects, a NumPy scalar of a type that
// representable_by_type passes, None and the modeling objects.
bool plain_and_representable_by_type(PyObject* o);
// A masked array (numpy.ma.MaskedArray, subclasses too). Nothing is one while numpy.ma is not
// loaded, so the test imports nothing; an exact ndarray and the interpreter's numbers are told
// by their type alone.
bool masked_array(PyObject* o);
// A masked array that masks at least one element, as numpy.ma.is_masked tells.
bool masked(PyObject* o);
// Values that are no real numbers: a complex number, or a NumPy array, NumPy scalar or sparse
// matrix whose dtype holds complex numbers (imaginary parts of zero too), dates, durations,
// texts, records or values of a kind of its own, none of which NumPy's safe casting takes to
// float64. Arrays of objects are not: their cells answer for themselves. An exact ndarray tells
// by its dtype as NumPy lays it out, the interpreter's numbers by their type, without a lookup;
// a sparse matrix is an instance of scipy.sparse.spmatrix or sparray, and nothing is one while
// scipy.sparse is not loaded.
bool unrepresentable(PyObject* o);
// A NumPy array or sparse matrix of complex numbers.
bool complex_values(PyObject* o);
// A NumPy array or sparse matrix of values that are no real numbers but that NumPy's finiteness
// test reads (complex numbers, dates, durations), one of which is infinite or NaN (NaT).
bool non_finite_values(PyObject* o);
// Exactly numpy.ndarray, no subclass, of dtype object: what the classes keep as their cells.
bool object_ndarray(PyObject* o);
// Of exactly `type`, no subclass: told without a lookup, for a fast path before a kind test.
bool exactly(PyObject* o, const PyTypeObject* type);

// Named groups.
bool numeric_matrix(PyObject* o);       // ndarray or sparse matrix
bool var_or_linexpr(PyObject* o);       // Var or LinExpr
bool linear(PyObject* o);               // Var, LinExpr, MVar or MLinExpr
bool linear_or_quadratic(PyObject* o);  // linear, QuadExpr or MQuadExpr
bool scalar_expression(PyObject* o);    // Var, LinExpr, QuadExpr or NLExpr

// A scalar expression, MVar, MLinExpr or MQuadExpr: every expression but an MNLExpr.
bool expression(PyObject* o);
// Var, LinExpr, QuadExpr, ndarray, MVar, MLinExpr or MQuadExpr, tested in that order.
bool linear_quadratic_or_ndarray(PyObject* o);
}  // namespace qx::kind

namespace arrayform {

namespace kind = qx::kind;

// ---- operands the layer cannot represent, refused before any of their values is read, so that
// every route refuses them alike and before anything changes

// ValueError for a masked array that masks any element (kind::masked): NumPy's arithmetic and
// its conversions read the data under the mask.
void require_unmasked(PyObject* operand);
// The same, and NumPy's TypeError of the safe cast to float64 for values that are no real
// numbers (kind::unrepresentable), so that no route drops an imaginary part, reads a date as a
// count or parses a text: what every operator asks of its operand first (on_plain_array), and
// every conversion of an operand to numbers.
void require_representable(PyObject* operand);
// The same for the multiplier of a product of MVar, MLinExpr and MQuadExpr, but for an array
// whose values hold an infinity or a NaN (kind::non_finite_values): the compact form's test of
// finiteness comes first there, and the conversions refuse it elsewhere.
void require_representable_multiplier(PyObject* operand);
// The same for the divisor of their quotients, but for an array of complex numbers
// (kind::complex_values): the quotient multiplies by the divisor's reciprocal, which the
// product asks in turn, so that a reciprocal that is not finite meets the finiteness test first.
void require_representable_divisor(PyObject* operand);

// ---- attributes of array-like objects

qx::Ref shape_of(PyObject* obj);
// obj.shape as NumPy's shape conversion takes it from Python code: a list as the tuple of its
// items (qx::frozen), since the conversion reads a list past its end when an item's __index__
// empties it.
qx::Ref numpy_shape_of(PyObject* obj);
Py_ssize_t size_of(PyObject* obj);
Py_ssize_t ndim_of(PyObject* obj);
// An int-like value as Py_ssize_t (OverflowError beyond its range).
Py_ssize_t ssize_of(PyObject* number);
// shape[index], the entry as it is, and the length at dimension `d` (from the end when
// negative) as Py_ssize_t.
qx::Ref entry(PyObject* shape, Py_ssize_t index);
Py_ssize_t length_at(PyObject* shape, Py_ssize_t d);
// Whether a shape has a dimension of length 0.
bool has_zero_entry(PyObject* shape);
// Whether array.dtype.kind is one letter of `kinds` ("biuf": booleans, integers and reals).
bool has_dtype_kind(PyObject* array, const char* kinds);
// numpy.issubdtype(array.dtype, numpy.integer).
bool has_integer_dtype(PyObject* array);
// Rows, columns and elements are counted in 32 bits: a larger count raises OverflowError
// instead of wrapping around.
void check_int32_count(Py_ssize_t count);

// ---- the state of the matrix classes (see each class's header for what the fields hold)

// expr._is_compact as a truth value, for MLinExpr and MQuadExpr; whether `cls` (or an object
// of it) keeps compact forms: its `_keep_compact` equals 1.
bool is_compact(PyObject* expr);
bool keeps_compact(PyObject* cls);
qx::Ref vararr_of(PyObject* mvar);
qx::Ref learr_of(PyObject* mlinexpr);
qx::Ref matmulparts_of(PyObject* mlinexpr);
Py_ssize_t part_count(PyObject* mlinexpr);
qx::Ref qearr_of(PyObject* mquadexpr);
qx::Ref quadparts_of(PyObject* mquadexpr);
qx::Ref ndle_of(PyObject* mquadexpr);
qx::Ref nlearr_of(PyObject* mnlexpr);

// The fields of a native cell that `of_kind` takes (LinExpr or QuadExpr, subclasses too);
// TypeError, naming the native `type`, for anything else.
template <class Fields>
Fields* native_fields(PyObject* cell, bool (*of_kind)(PyObject*), PyTypeObject* type) {
    if (!of_kind(cell)) {
        qx::raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(cell)->tp_name,
                   type->tp_name);
    }
    return reinterpret_cast<Fields*>(cell);
}

// ---- values

// Python's `assert` without a message: the test runs only while assertions are enabled.
template <class Test>
void check_invariant(Test&& test) {
    if (qx::assertions_enabled() && !test()) qx::raise(PyExc_AssertionError, Py_None);
}

// A matrix product with an empty inner dimension (the left operand's last length, the right
// one's first) or a result without elements: it has no terms.
bool has_no_terms(PyObject* left_shape, PyObject* right_shape, PyObject* res_shape);

// The interpreter's float conversion of a number, refused first for a number that is no real
// number (require_representable: a NumPy complex scalar converts with a mere warning), and a
// sparse matrix as its dense array.
qx::Ref as_float(PyObject* number);
qx::Ref dense(PyObject* spmatrix);
// The reciprocals that division multiplies by: 1.0 / divisor for an array, elementwise and in
// float64 at least (as NumPy divides float64 values by it: a float32 or float16 divisor does
// not take the precision down); over the dense array of a sparse matrix; 1.0 / float(number),
// with the interpreter's ZeroDivisionError for zero.
qx::Ref array_reciprocal(PyObject* divisor);
qx::Ref dense_reciprocal(PyObject* spmatrix);
qx::Ref number_reciprocal(PyObject* number);
// A branch of division by a number or numeric array: self multiplied by the divisor's
// reciprocal, into a new object (qx::multiply) or in place (qx::in_place_multiply).
template <qx::Ref (*reciprocal_of)(PyObject*), qx::Ref (*multiply)(PyObject*, PyObject*)>
qx::Ref by_reciprocal(PyObject* self, PyObject* divisor) {
    return multiply(self, reciprocal_of(divisor).get());
}
// numpy.asarray(values) as float64 under NumPy's safe casting (no copy where none is needed):
// what is no array, such as a sparse matrix handed to a worker, is refused by the cast rather
// than met as an array of objects, and a masked array that masks elements by
// require_representable.
qx::Ref safe_float64(PyObject* values);
// The same as int64: the index arrays of a sparse matrix, which Python code may have set to
// arrays of any integer type.
qx::Ref safe_int64(PyObject* values);
// _broadcast_shapes(left, right), the global looked up now; a list it gives comes as the tuple
// of its items (qx::frozen), ready for NumPy's shape conversion.
qx::Ref broadcast_shapes(PyObject* left, PyObject* right);
// _matmul_shape(left, right, do_raise=True), the global looked up now: the shape of
// left @ right, ValueError where the shapes form no product.
qx::Ref product_shape(PyObject* left, PyObject* right);
// cls._allows_compact(shape): the class's method, looked up and called through the class, so
// that a subclass's override is obeyed (MLinExpr's own rule is mlinexpr::native_allows_compact).
bool allows_compact_form(PyObject* cls, PyObject* shape);

// `a == b` as a truth value, with the interpreter's shortcut for one object on both sides.
bool equal(PyObject* a, PyObject* b);
bool equals_int(PyObject* value, long number);
// The operand itself, for the rows of a dispatch table whose variant takes it unchanged.
inline qx::Ref as_is(PyObject* operand) {
    return qx::Ref::borrow(operand);
}

// ---- NumPy matrices

// A numpy.matrix or a masked array as the plain array it views, anything else as it is: a
// matrix's `*`, reshape and indexing keep two dimensions and multiply as matrices, which none of
// these classes does with an array, and NumPy's arithmetic on a masked array works out masks
// (one that masks elements is refused before: require_unmasked). Every operator asks it, so the
// common operands pass on their exact type (kind::plain_by_type) before anything is looked up.
qx::Ref plain_array(PyObject* operand);

// An operator whose operand, argument `at`, is refused first where the layer cannot represent
// it (`require`), then read through plain_array, so that every branch behind it meets a plain
// array of numbers it can take. Every `require` passes what representable_by_type passes, so
// the common operands, plain and representable by their type alone, go straight to `op`.
template <qx::Impl op, size_t at = 1, void (*require)(PyObject*) = require_representable>
qx::Ref on_plain_array(const qx::Args& a) {
    if (kind::plain_and_representable_by_type(a[at])) return op(a);
    require(a[at]);
    if (kind::plain_by_type(a[at])) return op(a);
    qx::Ref operand = plain_array(a[at]);
    PyObject* slots[at + 1];
    for (size_t i = 0; i < at; ++i) slots[i] = a[i];
    slots[at] = operand.get();
    return op(qx::Args(slots));
}
// The same for the products of MVar, MLinExpr and MQuadExpr, whose operand is a multiplier
// (require_representable_multiplier), and for their quotients (require_representable_divisor).
template <qx::Impl op>
qx::Ref on_plain_multiplier(const qx::Args& a) {
    return on_plain_array<op, 1, require_representable_multiplier>(a);
}
template <qx::Impl op>
qx::Ref on_plain_divisor(const qx::Args& a) {
    return on_plain_array<op, 1, require_representable_divisor>(a);
}

// ---- the entries of the operators: what an operator imports, then its table (qx::dispatch)

// Rows that take self as it is, whatever its form (qx::BranchCase).
template <const auto& cases, void (*import)()>
qx::Ref dispatched(const qx::Args& a) {
    import();
    return qx::dispatch(cases, a[0], a[1]);
}

// Rows that depend on self's form (qx::FormCase), the form settled first.
template <qx::SettleForm settle_form, const auto& cases, void (*import)()>
qx::Ref dispatched_by_form(const qx::Args& a) {
    import();
    return qx::dispatch(settle_form, cases, a[0], a[1]);
}

// The rows of `before` with self as it is; failing them, self's form settled and the rows of
// `after` in that form.
template <const auto& before, qx::SettleForm settle_form, const auto& after, void (*import)()>
qx::Ref dispatched_by_kind_then_form(const qx::Args& a) {
    import();
    return qx::dispatch(before, settle_form, after, a[0], a[1]);
}

// ---- variants, called through the object so that a subclass's override is obeyed

// A branch of a dispatch table: self.<variant>(prepare(operand)).
template <PyObject* Names::* variant, qx::Ref (*prepare)(PyObject*) = as_is>
qx::Ref call_variant(PyObject* self, PyObject* operand) {
    return qx::call_method(self, names.*variant, prepare(operand).get());
}

// ---- object arrays

// `value`'s cells as Python objects, as NumPy hands them to the functions it vectorizes: an
// object array itself, anything else numpy.asanyarray(value, dtype=object). Numbers of an
// array of another dtype then fail a typed access like any other cell of the wrong kind.
qx::Ref as_objects(PyObject* value);

// A fresh object array of `shape` whose cells are filled in row-major order by make(i). With
// `source`, the cells match the elements of that view one to one (make(i) reads element i
// there): a shape of another size raises ValueError before any cell is made. A list shape goes
// to NumPy as the tuple of its items (qx::frozen).
template <class Make>
qx::Ref object_array(PyObject* shape, Make&& make, const qx::StridedBuffer* source = nullptr) {
    qx::Ref dims = qx::frozen(shape);
    qx::Ref out = qx::call(np_attr(names.empty).get(), dims.get(), np_attr(names.object_).get());
    qx::ObjectView cells(out.get(), qx::Writable::shape(dims.get()));
    if (source) cells.require_size(source->size());
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) cells.set(i, make(i).get());
    return out;
}

// A zero-dimensional object array holding `element` itself.
qx::Ref zero_dim_holding(PyObject* element);

// NumPy's result of arithmetic on cells arrays, as a cells array (kind::object_ndarray). The bare
// element NumPy gives for zero-dimensional operands goes into a zero-dimensional array; what an
// operand's class made of the result (a MaskedArray, an instance of the caller's ndarray
// subclass, whose indexing and ufuncs would run that class's code at every later use, an array
// of another dtype) is read as numpy.asarray(result, dtype=object).
qx::Ref plain_cells(qx::Ref result);
// TypeError, as typed access words it, unless every cell of `cells` is one `is_cell` takes.
void require_cells(PyObject* cells, bool (*is_cell)(PyObject*), PyTypeObject* cell_type);

}  // namespace arrayform
