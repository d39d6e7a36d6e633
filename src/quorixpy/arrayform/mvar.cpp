// MVar: a handle on an object array of the variables of one model.
#include "workers.hpp"

#include "buffer.hpp"
#include "dispatch.hpp"
#include "package.hpp"
#include "params.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace arrayform::mvar {
namespace {

using qx::Args;
using qx::Ref;

using qx::is_instance;
using qx::is_true;

// The array that `vararr_of` returns is a temporary that lives to the end of the full expression,
// so it stays alive during the NumPy call. The result comes back as NumPy gives it;
// `of_vararr_call` is the variant for results that are again arrays of variables.
Ref vararr_call(PyObject* self, PyObject* method, auto... args) {
    return qx::call_method(vararr_of(self).get(), method, args...);
}

// Transpose, squeeze and diagonal go through here: NumPy rearranges the references to the
// variables and the outcome becomes a handle of its own, so no shape or axis logic is needed in
// this class.
Ref of_vararr_call(PyObject* self, PyObject* method, auto... args) {
    return new_mvar(vararr_call(self, method, args...).get());
}

// The variables of a handle, one pass in row-major order. `_vararr` is an object array by
// construction; anything else that was bound to it is read through NumPy's conversion.
template <class F>
void for_each_var(PyObject* vararr, F&& visit) {
    // For an array that is already of object type, `asarray` returns it without copying, so the
    // usual case costs no second array.
    Ref objects = np_call(names.asarray, vararr, qx::text("O").get());
    qx::ObjectView vars(objects.get());
    vars.for_each([&](Py_ssize_t, const Ref& var) { visit(var.get()); });
}

// Reads the variable's current column number from its attribute at each call. Nothing is cached,
// so a number that the model has since assigned or withdrawn is seen.
int colno_of(PyObject* var) {
    Ref colno = qx::getattr(var, names.colno);
    // `PyLong_AsLong` returns -1 on failure, but -1 is also a real column number here, the one
    // `repr` marks as awaiting update. The pending Python error therefore decides, not the value.
    long value = PyLong_AsLong(colno.get());
    qx::check_no_error();
    // Where `long` has 64 bits, the cast below would silently change a number outside the int32
    // range: 2147483648 would become -2147483648 and look like a removed variable. Where `long`
    // has 32 bits, the conversion above has already failed for such a number.
    if (value < INT32_MIN || value > INT32_MAX) {
        qx::raisef(PyExc_OverflowError, "Python integer %ld out of bounds for int32", value);
    }
    return static_cast<int>(value);
}

// Works on a handle and on a single variable alike, since both carry the same model attribute. The
// pointer serves in `check_in_model` as an identity to compare and holds no reference to the
// model.
void* model_of(PyObject* owner) {
    return qx::handle_of(ptr, qx::getattr(owner, names.cmodel).get());
}

// The numbers come in row-major order, the order in which `int32_array_like` fills its cells, so
// the k-th number ends up in the cell of the k-th variable.
std::vector<int> colnos_of(PyObject* vararr) {
    std::vector<int> colnos;
    for_each_var(vararr, [&](PyObject* var) { colnos.push_back(colno_of(var)); });
    return colnos;
}

// The variables of a handle whose column numbers are about to go to its model must all belong
// to that model, or the numbers would address other variables of it.
void check_in_model(PyObject* self) {
    // The handle's model is read once and each variable is compared with it. `init` takes the
    // model from the first variable alone, so this loop is where a mix of models is noticed. An
    // empty array has nothing to compare.
    void* model = model_of(self);
    for_each_var(vararr_of(self).get(), [&](PyObject* var) {
        if (model_of(var) != model) {
            Ref code = qx::getattr(global(names.QRX).get(), names.ERROR_INVALID_ARGUMENT);
            raise_quorix_error(code.get(), "Not all variables of the MVar belong to its model");
        }
    });
}

// The column numbers of one list call: self's `_idxarr()`, its variables all in its model.
Ref call_colnos(PyObject* self) {
    // The check comes first, so a foreign variable raises before a number has been gathered. The
    // numbers are then fetched by a Python method call, which means a subclass that overrides
    // `_idxarr()` is respected.
    check_in_model(self);
    return qx::call_method(self, names.idxarr);
}

// An int32 array shaped like `vararr`, filled in row-major order.
Ref int32_array_like(PyObject* vararr, const std::vector<int>& values) {
    // `empty_like` takes over the shape but leaves the cells uninitialised, so each one has to be
    // written before the array is returned.
    Ref array = np_call(names.empty_like, vararr, qx::getattr(np().get(), names.int32).get());
    qx::Int32View cells(array.get(), qx::writable);
    // The fill reads `values[k]` without a bounds test, so the counts must agree first. A 2 by 3
    // array has 6 cells and needs exactly 6 values; with 5, the last cell would read past the end
    // of the vector.
    if (cells.size() != Py_ssize_t(values.size())) {
        qx::raise(PyExc_SystemError, "unexpected layout of an int32 array");
    }
    cells.fill([&](Py_ssize_t k) { return values[k]; });
    return array;
}

// Sets up the two attributes the other functions rely on: the object array and the model.
// `require` with "O" and "W" yields a writable object array and makes a copy only if the argument
// does not already satisfy both.
Ref init(const Args& a) {
    PyObject* self = a[0];
    Ref vararr = np_call(names.require, a[1], qx::text("O").get(), qx::text("W").get());
    Ref cmodel = qx::none();
    // An empty array has no element 0, and indexing it would raise an IndexError. Such a handle
    // keeps None as its model, the state that `is_empty_without_model` and `prefetch_attr` test
    // for.
    if (size_of(vararr.get()) > 0) {
        // Indexing through `flat` reaches the first variable whatever the number of dimensions; on
        // a 2 by 2 array, plain index 0 would give a row instead of a variable.
        Ref first = Ref::own(
            PyObject_GetItem(qx::getattr(vararr.get(), names.flat).get(), qx::integer(0).get()));
        cmodel = qx::getattr(first.get(), names.cmodel);
    }
    qx::setattr(self, names.vararr, vararr.get());
    qx::setattr(self, names.cmodel, cmodel.get());
    return qx::none();
}

// The attribute names depend on the model and on the type number of this class, so both are passed
// to `attrlist`. They are then listed along with the object itself, which makes names served by
// `__getattr__` show up in completion.
Ref dir(const Args& a) {
    PyObject* self = a[0];
    Ref attrs = qx::call(global(names.attrlist).get(), qx::getattr(self, names.cmodel).get(),
                         qx::getattr(self, names.typeenum).get());
    return qx::dir_listing(self, attrs.get());
}

// NumPy compares each number with `value` and yields an array of booleans, which `any` reduces to
// one answer. For an empty array that answer is false, so an empty handle gets no status marks in
// `repr`.
bool any_of(PyObject* idxarr, int op, int value) {
    Ref test = Ref::own(PyObject_RichCompare(idxarr, qx::integer(value).get(), op));
    return is_true(np_call(names.any, test.get()).get());
}

Ref repr(const Args& a) {
    PyObject* self = a[0];
    Ref shape = Ref::own(PyObject_Str(qx::getattr(self, names.shape).get()));
    Ref idxarr = qx::call_method(self, names.idxarr);
    // A column number of -1 means that the variable has not reached the model yet, and -2 or less
    // that it was removed. The two tests are independent: numbers 0, -1 and -2 in one handle
    // produce both marks.
    const char* updateinfo = any_of(idxarr.get(), Py_EQ, -1) ? " *awaiting update*" : "";
    const char* removeinfo = any_of(idxarr.get(), Py_LE, -2) ? " (some removed)" : "";
    Ref varinfo = Ref::own(PyObject_Repr(vararr_of(self).get()));
    // Searches backwards for the last comma, which in the text of an object array precedes the
    // dtype. From "array([a, b], dtype=object)" the slice keeps "array([a, b]", and the format
    // string below adds the closing parenthesis again.
    Py_ssize_t lastidx =
        PyUnicode_FindChar(varinfo.get(), ',', 0, PyUnicode_GET_LENGTH(varinfo.get()), -1);
    // The search returns -1 for no comma and -2 for an error, so the error has to be ruled out
    // before the slice. With -1 the slice ends one character before the end, dropping just the
    // closing parenthesis that the format string restores.
    qx::check_no_error();
    Ref head = Ref::own(PySequence_GetSlice(varinfo.get(), 0, lastidx));
    return Ref::own(PyUnicode_FromFormat("<MVar %U%s%s>\n%U)", shape.get(), updateinfo, removeinfo,
                                         head.get()));
}

Ref copy(const Args& a) {
    return new_mvar(vararr_of(a[0]).get());
}

Ref tolist(const Args& a) {
    return vararr_call(a[0], names.tolist);
}

// NumPy fills an object array from an iterator with a known count from version 1.23.0 on.
bool numpy_fills_objects_from_iterators() {
    // `NumpyVersion` compares the parts of a version as numbers. As plain text, "1.9.0" would sort
    // after "1.23.0" and an old NumPy would be taken for a new one.
    Ref version = qx::call_method(qx::getattr(np().get(), names.lib).get(), names.NumpyVersion,
                                  qx::getattr(np().get(), names.version).get());
    return qx::check(PyObject_RichCompareBool(version.get(), qx::text("1.23.0").get(), Py_GE));
}

// Tests what `fromiter` will read: the list's iteration, which a subclass may change.
bool is_flat_list_of_vars(PyObject* varlist, PyObject* var_class) {
    // Other sequences, such as tuples, fail here and take the route through `vars_of_nested_list`,
    // which accepts nesting. An empty list passes, since no item contradicts the test, and becomes
    // a 1-D array of length 0.
    if (!PyList_Check(varlist)) return false;
    Ref items = Ref::own(PyObject_GetIter(varlist));
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (!is_instance(item.get(), var_class)) return false;
    }
    // `PyIter_Next` returns null both at the end of the iteration and on an error, so the error
    // indicator must be consulted before the list may count as fully tested.
    qx::check_no_error();
    return true;
}

Ref vars_of_nested_list(PyObject* varlist, PyObject* var_class) {
    // NumPy derives the shape from the nesting: [[a, b], [c, d]] gives a 2 by 2 array. Uneven rows
    // such as [[a, b], [c]] give a 1-D array of two lists, and the loop below then rejects the
    // first list as not being a variable.
    Ref vararr = np_call(names.array, varlist, qx::text("O").get());
    Ref items = Ref::own(PyObject_GetIter(qx::getattr(vararr.get(), names.flat).get()));
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (is_instance(item.get(), var_class)) continue;
        // Formatting with a null specification is the same as `format(item)`, so the message shows
        // the offending item itself rather than its position.
        Ref shown = Ref::own(PyObject_Format(item.get(), nullptr));
        qx::raisef(PyExc_ValueError,
                   "MVar.fromlist expects a list of Vars, '%U' is not valid input", shown.get());
    }
    qx::check_no_error();
    return vararr;
}

// A flat list of variables takes the direct route through `fromiter`, which stores each item as
// one element without looking for nested sequences. Everything else goes through NumPy's general
// conversion, followed by a test of each element.
Ref fromlist(const Args& a) {
    PyObject* varlist = a[0];
    Ref var_class = global(names.Var);
    Ref vararr;
    if (numpy_fills_objects_from_iterators() && is_flat_list_of_vars(varlist, var_class.get())) {
        // The count tells `fromiter` how many items to read. If the iteration ends earlier, NumPy
        // raises an error instead of returning a partly filled array.
        Py_ssize_t length = PyObject_Length(varlist);
        if (length < 0) qx::fail();
        Ref count = qx::integer(length);
        vararr = np_call(names.fromiter, varlist, qx::text("O").get(), count.get());
    } else {
        vararr = vars_of_nested_list(varlist, var_class.get());
    }
    return new_mvar(vararr.get());
}

// Converting a single object with dtype "O" gives an array of shape (), so the new handle has no
// dimensions but a size of 1.
Ref fromvar(const Args& a) {
    return new_mvar(np_call(names.array, a[0], qx::text("O").get()).get());
}

Ref nl(const Args& a) {
    return qx::call_method(global(names.MNLExpr).get(), names.from_mvar, a[0]);
}

Ref transpose(const Args& a) {
    return of_vararr_call(a[0], names.transpose);
}

// Calls `transpose` as a Python method and not the function above, so a subclass that overrides
// `transpose()` changes `T` along with it.
Ref mvar_T(const Args& a) {
    return qx::call_method(a[0], names.transpose);
}

// The positional arguments arrive packed in `a[1]` and are unpacked again for NumPy, so
// `reshape(2, 3)` and `reshape((2, 3))` both work. NumPy accepts `order` by keyword only, hence
// the dictionary. A shape that does not fit the number of variables is refused by NumPy.
Ref reshape(const Args& a) {
    Ref reshape = qx::getattr(vararr_of(a[0]).get(), names.reshape);
    Ref keywords = Ref::own(PyDict_New());
    qx::check(PyDict_SetItem(keywords.get(), names.order, a[2]));
    Ref shape = qx::frozen_items(a[1]);
    return new_mvar(Ref::own(PyObject_Call(reshape.get(), shape.get(), keywords.get())).get());
}

// Indexing follows NumPy's rules for slices, masks and index arrays. An index that selects one
// element of an object array returns the element itself, so on a 2 by 2 handle `x[0]` yields an
// array of 2 variables but `x[0, 1]` a bare variable, which is put back into a 0-D array.
Ref getitem(const Args& a) {
    Ref varsubarr = Ref::own(PyObject_GetItem(vararr_of(a[0]).get(), a[1]));
    if (is_instance(varsubarr.get(), global(names.Var).get())) {
        varsubarr = np_call(names.array, varsubarr.get());
    }
    return new_mvar(varsubarr.get());
}

Ref item(const Args& a) {
    return vararr_call(a[0], names.item);
}

Ref typename_(const Args&) {
    return qx::text("MVar");
}

// `dir` reads this number through the property and passes it to `attrlist` to pick the attribute
// names that fit.
Ref typeenum(const Args&) {
    return qx::integer(1);
}

// Python calls `__getattr__` only after the normal lookup has failed. A private name ends here
// with an AttributeError and never reaches the model; any other name is passed to `getAttr`, so
// `x.LB` reads the attribute LB.
Ref getattr(const Args& a) {
    PyObject *self = a[0], *name = a[1];
    if (qx::is_private_name(name)) {
        Ref cls = qx::getattr(self, names.class_);
        qx::raisef(PyExc_AttributeError, "'quorixpy.%S' object has no attribute '%U'",
                   qx::getattr(cls.get(), names.name).get(), name);
    }
    return qx::call_method(self, names.getAttr, name);
}

Ref toexpr(const Args& a) {
    return qx::call_method(global(names.MLinExpr).get(), names.from_mvar, a[0]);
}

// Raises instead of returning NotImplemented, so `@` with a scalar ends here and the interpreter
// does not go on to try the other operand.
Ref refuse_scalar(PyObject*, PyObject*) {
    qx::raise(PyExc_ValueError, "Input operand does not have enough dimensions");
}

// MLinExpr.<factory>(x=self, A=other).
template <PyObject* Names::* factory>
Ref matrix_product(PyObject* self, PyObject* other) {
    // Passes both operands by keyword: the positional count is 0, and the values in `argv` are
    // matched to the names in `kwnames` by position. The order of the names and the order of
    // `argv` must therefore be changed together.
    Ref kwnames = Ref::own(PyTuple_Pack(2, names.x, names.A));
    PyObject* argv[] = {self, other};
    Ref method = qx::getattr(global(names.MLinExpr).get(), names.*factory);
    return Ref::own(PyObject_Vectorcall(method.get(), argv, 0, kwnames.get()));
}

// Only the left handle is turned into an expression. The interpreter's `@` then pairs it with the
// other handle, so the product itself is left to the operators of the expression.
Ref expression_product(PyObject* self, PyObject* other) {
    Ref expr = qx::call_method(self, names.toexpr);
    return Ref::own(PyNumber_MatrixMultiply(expr.get(), other));
}

const qx::FormCase matmul_cases[] = {
    qx::either_form(kind::numeric_matrix, matrix_product<&Names::from_matmul_left>),
    qx::either_form(kind::mvar, expression_product),
    qx::either_form(kind::scalar, refuse_scalar),
};

// There is no case for a second handle: in a product of two handles Python starts with the left
// one's `__matmul__`, and `matmul_cases` covers that combination.
const qx::FormCase rmatmul_cases[] = {
    qx::either_form(kind::numeric_matrix, matrix_product<&Names::from_matmul_right>),
    qx::either_form(kind::scalar, refuse_scalar),
};

// Both products import NumPy and SciPy before any operand test.
Ref dispatch_product(std::span<const qx::FormCase> cases, const Args& a) {
    import_numeric();
    return qx::dispatch(cases, a[0], a[1]);
}

Ref op_matmul(const Args& a) {
    return dispatch_product(matmul_cases, a);
}

Ref op_rmatmul(const Args& a) {
    return dispatch_product(rmatmul_cases, a);
}

// The linear operators hand the handle's expression to the interpreter's operator, in the
// operand order written, so that the other operand's reflected operator takes part.
template <PyObject* (*operation)(PyObject*, PyObject*), bool reflected>
Ref through_expression(const Args& a) {
    // With `reflected`, the other operand stays on the left: for `5 - x`, `__rsub__` receives x as
    // `a[0]` and 5 as `a[1]`, and computes 5 minus the expression. Swapping the two would flip the
    // sign of a difference.
    Ref expr = qx::call_method(a[0], names.toexpr);
    return Ref::own(reflected ? operation(a[1], expr.get()) : operation(expr.get(), a[1]));
}

// Goes through the `*` operator with the scalar -1, which `mul_cases` routes to
// `scaled_expression`. The result is thus a linear expression, not another handle.
Ref op_neg(const Args& a) {
    return Ref::own(PyNumber_Multiply(a[0], qx::integer(-1).get()));
}

// Returns the very same handle with a new reference, so unlike negation the result is still a
// handle over variables.
Ref op_pos(const Args& a) {
    return Ref::borrow(a[0]);
}

// Elementwise products; `left` when the handle is the left factor.

Ref ordered_product(PyObject* mine, PyObject* other, bool left) {
    // The order is kept because Python asks the left factor's operator first, and for arrays of
    // objects each cell is multiplied in the order given here.
    return Ref::own(left ? PyNumber_Multiply(mine, other) : PyNumber_Multiply(other, mine));
}

template <bool left>
Ref expression_factor(PyObject* self, PyObject* other) {
    return ordered_product(qx::call_method(self, names.toexpr).get(), other, left);
}

// Shapes the compact form holds go through the expression; the others multiply the variables
// by NumPy's object loop. Its cells are LinExpr only for numbers: NumPy's test of numbers
// refuses other arrays (objects, texts) with the TypeError that the compact route gives.
template <bool left>
Ref array_factor(PyObject* self, PyObject* other) {
    // The common shape is worked out before anything is multiplied, because it decides the route.
    // A handle of shape (3, 1) and an array of shape (4,) broadcast to (3, 4), and it is that
    // result shape, not the handle's own, that `allows_compact` judges.
    Ref mine = shape_of(self), theirs = shape_of(other);
    Ref shape = left ? broadcast_shapes(mine.get(), theirs.get())
                     : broadcast_shapes(theirs.get(), mine.get());
    Ref mlinexpr = mlinexpr_class();
    if (is_true(qx::call_method(mlinexpr.get(), names.allows_compact, shape.get()).get())) {
        return expression_factor<left>(self, other);
    }
    // Called for its TypeError alone; the result is dropped. Infinite and NaN entries are numbers
    // too and pass this line.
    np_call(names.isfinite, other);
    return qx::call(mlinexpr.get(), ordered_product(vararr_of(self).get(), other, left).get());
}

// Multiplies in place, which spares a second expression. This relies on `_toexpr()` handing out an
// expression that nobody else holds. A scalar factor commutes, so one function serves both
// `__mul__` and `__rmul__`.
Ref scaled_expression(PyObject* self, PyObject* other) {
    Ref ret = qx::call_method(self, names.toexpr);
    return Ref::own(PyNumber_InPlaceMultiply(ret.get(), other));
}

// The elementwise product of two handles, the left factor of `*` first.
template <bool left>
Ref variable_factor(PyObject* self, PyObject* other) {
    Ref mquadexpr = mquadexpr_class();
    return left ? qx::call_method(mquadexpr.get(), names.from_mvar_times_mvar, self, other)
                : qx::call_method(mquadexpr.get(), names.from_mvar_times_mvar, other, self);
}

// Accepts whatever it is given, so its case has to stay last in `mul_cases`; placed earlier, it
// would take operands meant for the more specific forms.
bool any_operand(PyObject*) {
    return true;
}

// Any other operand multiplies the handle's expression.
template <bool left>
constexpr qx::FormCase mul_cases[] = {
    qx::either_form(kind::mvar, variable_factor<left>),
    qx::either_form(kind::ndarray, array_factor<left>),
    qx::either_form(kind::scalar, scaled_expression),
    qx::either_form(any_operand, expression_factor<left>),
};

// Imports NumPy alone, since the cases test for handles, arrays and scalars but not for sparse
// matrices. A sparse operand falls through to the last case and meets the handle's expression
// there.
template <bool left>
Ref elementwise_product(const Args& a) {
    import_numpy();
    return qx::dispatch(mul_cases<left>, a[0], a[1]);
}

Ref op_mul(const Args& a) {
    return elementwise_product<true>(a);
}

Ref op_rmul(const Args& a) {
    return elementwise_product<false>(a);
}

// ---- hand-offs to the nonlinear expression

Ref nonlinear_of(PyObject* self) {
    return qx::call_method(global(names.MNLExpr).get(), names.from_mvar, self);
}

// The third argument of `PyNumber_Power` is the modulus of Python's three-argument `pow`; None
// means a plain power.
Ref power(PyObject* base, PyObject* exponent) {
    return Ref::own(PyNumber_Power(base, exponent, Py_None));
}

// Squares stay quadratic (the exponent array's extra dimensions in front); every other power
// is nonlinear.
Ref op_pow(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numpy();
    // Arrays are handled before scalars because an array exponent can also change the shape of the
    // result, which a scalar never does.
    if (kind::ndarray(other)) {
        if (!holds_one_two(other)) return power(nonlinear_of(self).get(), other);
        // A handle of shape (3,) raised to an exponent of shape (1, 1) broadcasts to (1, 3), so
        // the variables are reshaped to (1, 3) and then squared. The reshape works because a
        // one-element exponent adds axes of length 1 and leaves the number of variables as it was.
        Ref shape =
            qx::call(global(names.broadcast_shapes).get(), qx::getattr(self, names.shape).get(),
                     qx::getattr(other, names.shape).get());
        return square(qx::call_method(self, names.reshape, shape.get()).get());
    }
    if (kind::scalar(other)) {
        return equals_two(other) ? square(self) : power(nonlinear_of(self).get(), other);
    }
    if (kind::scalar_expression(other) || kind::linear_or_quadratic_matrix(other)) {
        return power(nonlinear_of(self).get(), other);
    }
    // NotImplemented is not an error: it lets the interpreter try the other operand's reflected
    // power, and a TypeError follows only if that declines as well.
    return qx::not_implemented();
}

Ref op_rpow(const Args& a) {
    return reflected_power(a[0], a[1], names.from_mvar);
}

// Dividing by variables is never linear.
Ref op_rtruediv(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    bool takes = kind::scalar(other) || kind::ndarray(other) || kind::scalar_expression(other);
    // The operand stays on the left, so `1 / x` becomes 1 divided by the nonlinear expression of
    // x.
    if (takes) return Ref::own(PyNumber_TrueDivide(other, nonlinear_of(self).get()));
    if (!kind::spmatrix(other)) {
        return qx::not_implemented();
    }
    // The quotient is formed cell by cell, so a sparse numerator is first expanded to a dense
    // array in which its zeros are present as entries too.
    Ref dense = qx::call_method(other, names.toarray);
    return Ref::own(PyNumber_TrueDivide(dense.get(), nonlinear_of(self).get()));
}

// With an axis of None, NumPy drops every axis of length 1, so shape (1, 3, 1) becomes (3,).
// Naming an axis of another length raises NumPy's ValueError.
Ref squeeze(const Args& a) {
    return of_vararr_call(a[0], names.squeeze, a[1]);
}

// Fetches the object array once, so the shape and the numbers are taken from the same array. The
// result is built anew on each call and follows later changes of the column numbers.
Ref idxarr(const Args& a) {
    Ref vararr = vararr_of(a[0]);
    return int32_array_like(vararr.get(), colnos_of(vararr.get()));
}

// One list yields both the struct that reads the arguments and the signature text used in
// `members`, so names, order and defaults cannot drift apart. A parameter is added or changed
// here.
#define DIAGONAL_PARAMS(X) X(self) X(offset, "0") X(axis1, "0") X(axis2, "1")
QX_PARAMS_STRUCT(DiagonalArguments, DIAGONAL_PARAMS);

Ref diagonal(const Args& a) {
    const DiagonalArguments p(a);
    return of_vararr_call(p.self, names.diagonal, p.offset, p.axis1, p.axis2);
}

// Expects a negative number: -1 stands for a variable still waiting for an update, and each other
// negative value for a removed one.
[[noreturn]] void raise_column_not_in_model(int colno) {
    const char* message =
        colno == -1 ? "Var has not yet been added to the model" : "Var was removed from the model";
    raise_quorix_error(qx::integer(0).get(), message);
}

// A negative column number would pick data from the end; the numbers of `_idxarr()` that
// cannot be read as ints go to NumPy's indexing as they are.
Ref indexed_data(const Args& a) {
    // `data` holds one entry per column of the model, and each variable picks the entry at its own
    // column number. With data 10, 11, 12, 13, 14 and a handle of shape (1, 2) with columns 4 and
    // 0, the result is [[14, 10]].
    PyObject *self = a[0], *data = a[1], *dtype = a[2];
    Ref tmp = np_call(names.array, data, dtype);
    Ref result = np_call(names.empty_like, vararr_of(self).get(), dtype);
    Ref index = qx::call_method(self, names.idxarr);
    if (std::optional<std::vector<int>> colnos = index_values(index.get())) {
        for (int colno : *colnos) {
            // Without this test a variable with number -1 would quietly receive the last entry of
            // the data, since Python indexing counts negative positions from the end.
            if (colno < 0) raise_column_not_in_model(colno);
        }
    }
    Ref picked = Ref::own(PyObject_GetItem(tmp.get(), qx::getattr(index.get(), names.flat).get()));
    // Reading through `flat` and writing through `flat` both run in row-major order, so each
    // picked entry lands in the cell of its own variable, whatever the memory layout of the
    // arrays.
    qx::setattr(result.get(), names.flat, picked.get());
    return result;
}

// An empty handle has no model to ask; any other handle goes to the library, which also
// answers for a handle without a model.
bool is_empty_without_model(PyObject* self) {
    return qx::getattr(self, names.cmodel).get() == Py_None && size_of(vararr_of(self).get()) == 0;
}

// The type code selects the dtype in `result_dtype` and is passed on to the typed list calls. The
// size must be 1 for a variable attribute, and a `settable` of 0 makes `set_attr` refuse.
struct AttrInfo {
    Ref type, size, settable;
};

// The library's description of a variable attribute; attributes of other elements are
// absent for a matrix variable.
AttrInfo variable_attribute(PyObject* self, PyObject* attrname) {
    std::vector<Ref> info =
        qx::unpack(qx::call(global(names.getattrinfo).get(), self, attrname).get(), 3);
    if (qx::check(PyObject_RichCompareBool(info[1].get(), qx::integer(1).get(), Py_NE))) {
        qx::raisef(PyExc_AttributeError, "'quorixpy.Var' object has no attribute '%S'", attrname);
    }
    return {info[0], info[1], info[2]};
}

// Maps the type code to a NumPy dtype: 0 gives one-character text, 1 int32, 2 float64 and 3 Python
// objects. For another code the result is None, which leaves the choice of dtype to NumPy.
Ref result_dtype(PyObject* attrtype) {
    auto is = [&](int code) {
        return qx::check(PyObject_RichCompareBool(attrtype, qx::integer(code).get(), Py_EQ));
    };
    if (is(0)) return qx::text("U1");
    if (is(1)) return qx::getattr(np().get(), names.int32);
    if (is(2)) return qx::getattr(np().get(), names.float64);
    if (is(3)) return qx::text("object");
    return qx::none();
}

// The shape is read last: a failing `shape` property falls back to `__getattr__`, that is to
// getAttr("shape"), which must meet the attribute-name check before it reads the shape again.
Ref shaped_like(PyObject* self, PyObject* values) {
    return qx::call_method(values, names.reshape, qx::getattr(self, names.shape).get());
}

// Looks up the attribute, gathers the column numbers, reads the values as a flat sequence and
// gives them the shape of the handle. The attribute name is checked before the variables are, so
// an unknown name is reported first.
Ref get_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    if (is_empty_without_model(self)) {
        // The answer for an empty handle is an empty float64 array of the handle's shape, for
        // instance (0, 3). The attribute name is not examined on this path.
        return shaped_like(self, np_call(names.array, Ref::own(PyList_New(0)).get()).get());
    }
    AttrInfo info = variable_attribute(self, attrname);
    Ref idxarr = call_colnos(self);
    std::optional<std::vector<int>> colnos = index_values(idxarr.get());
    // The direct read needs plain int column numbers. If an overriding `_idxarr()` returned
    // something that cannot be read as such, the values are fetched through `gettypedattrlist`
    // instead.
    if (colnos && reads_own_list()) {
        Ref dtype = result_dtype(info.type.get());
        return shaped_like(
            self, read_own_list(self, attrname, info.type.get(), *colnos, dtype.get()).get());
    }
    // The values arrive in the order of the listed numbers, which is row-major, so the reshape at
    // the end puts each one at the place of its variable.
    Ref flatresult = qx::call(global(names.gettypedattrlist).get(), self, attrname, info.type.get(),
                              listed(idxarr.get()).get());
    Ref values = np_call(names.array, flatresult.get(), result_dtype(info.type.get()).get());
    return shaped_like(self, values.get());
}

// A one-item iterable gives its item to every variable; a text goes to each of them.
constexpr ValueForms variable_values = {.repeat_iterable = false, .repeat_text_by_size = false};

// The checks run before the write: attribute name, whether it can be set, the conversion of the
// values, and the model of each variable. A failure in one of them therefore leaves the model's
// attributes as they were.
Ref set_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1], *value = a[2];
    // An empty handle has nothing to set, so the call succeeds without looking at the attribute
    // name or the value.
    if (is_empty_without_model(self)) return qx::none();
    AttrInfo info = variable_attribute(self, attrname);
    if (qx::check(PyObject_RichCompareBool(info.settable.get(), qx::integer(0).get(), Py_EQ))) {
        qx::raisef(PyExc_AttributeError, "Attribute '%S' cannot be set", attrname);
    }
    Ref flatvalue = values_to_set(self, value, variable_values);
    Ref idxarr = call_colnos(self);
    std::optional<std::vector<int>> colnos = index_values(idxarr.get());
    if (colnos && writes_own_list()) {
        write_own_list(self, attrname, info.type.get(), *colnos, flatvalue.get());
        return qx::none();
    }
    // Numbers and values are matched by position: both lists are flat and must follow the same
    // row-major order of the variables.
    qx::call(global(names.settypedattrlist).get(), self, attrname, info.type.get(),
             listed(idxarr.get()).get(), listed(flatvalue.get()).get());
    return qx::none();
}

// Announces the attribute to the library and returns no values. Without a model there is nothing
// to ask, so the call does nothing and the attribute name goes unchecked.
Ref prefetch_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    if (qx::getattr(self, names.cmodel).get() != Py_None) {
        qx::call(global(names.prefetchattr).get(), self, attrname);
    }
    return qx::none();
}

// Shape, dimension count and size are read from the object array on each access and not stored in
// the handle, so they cannot disagree with the variables it holds.
Ref shape(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), names.shape);
}

Ref ndim(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), names.ndim);
}

Ref size(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), names.size);
}

// Documentation texts of the public members.

const qx::DocSections copy_doc = {
    .routine = "copy()",
    .purpose = "Create a copy of this MVar.",
    .arguments = "None.",
    .returns = "An MVar over the same Var objects.",
    .example =
        "x = model.addMVar(3)\n"
        "x_copy = x.copy()",
};

const qx::DocSections tolist_doc = {
    .routine = "tolist()",
    .purpose = "Convert this matrix variable into a list of individual Var objects.",
    .arguments = "None.",
    .returns =
        "A list of Var objects, nested as deep as the MVar has dimensions\n"
        "(the Var itself for a 0-dimensional MVar).",
    .example =
        "x = model.addMVar((2, 2))\n"
        "varlist = x.tolist()  # [[x00, x01], [x10, x11]]",
};

const qx::DocSections fromlist_doc = {
    .routine = "fromlist(varlist)",
    .purpose =
        "Convert a list of variables into an MVar object.  The shape is\n"
        "inferred from the contents of the list - a list of Var objects\n"
        "produces a 1-D MVar object, a list of lists of Var objects produces\n"
        "a 2-D MVar object, etc.",
    .arguments =
        "varlist (list of Var): The variables of the new MVar, nested as\n"
        "      deep as its dimensions.",
    .returns = "An MVar object holding the variables of varlist.",
    .example =
        "varlist = [model.addVar() for i in range(3)]\n"
        "x = qx.MVar.fromlist(varlist)  # A 1-D MVar of shape (3,)",
};

const qx::DocSections fromvar_doc = {
    .routine = "fromvar(var)",
    .purpose = "Convert a Var object into a 0-dimensional MVar object.",
    .arguments = "var (Var): The variable of the new MVar.",
    .returns = "A 0-dimensional MVar object holding var.",
    .example =
        "v = model.addVar()\n"
        "x = qx.MVar.fromvar(v)  # An MVar of shape ()",
};

// Members registered as properties fill in `.property`, the ones that are called `.routine`; the
// choice has to match the `Kind` of the entry in `members`.
const qx::DocSections nl_doc = {
    .property = "nl",
    .purpose =
        "Return an MNLExpr object representing this matrix variable, for\n"
        "building nonlinear expressions through operator overloading of\n"
        "expression trees.",
    .returns = "An MNLExpr object of the shape of this MVar.",
    .example =
        "x = model.addMVar(3)\n"
        "y = model.addMVar(3)\n"
        "z = model.addMVar(3)\n"
        "model.addGenConstrNL(z, (x.nl - y.nl) ** 2)",
};

const qx::DocSections transpose_doc = {
    .routine = "transpose()",
    .purpose =
        "Transpose this MVar; create a new MVar object by reversing the\n"
        "order of the original MVar's axes.",
    .arguments = "None.",
    .returns = "An MVar object representing the transposed matrix variable.",
    .example =
        "x = model.addMVar((4, 1))  # A column vector\n"
        "x_t = x.transpose()  # A row vector of shape (1, 4)\n"
        "y = model.addMVar((3, 2))\n"
        "y_t = y.transpose()  # An MVar of shape (2, 3)",
    .notes =
        "For 1-D MVars, this routine simply returns a copy of the original\n"
        "MVar.",
};

const qx::DocSections T_doc = {
    .property = "T",
    .purpose = "Same as transpose().",
    .arguments = "None.",
    .returns = "An MVar object representing the transposed matrix variable.",
    .example =
        "x = model.addMVar((4, 1))  # A column vector\n"
        "x_t = x.T  # A row vector of shape (1, 4)\n"
        "y = model.addMVar((3, 2))\n"
        "y_t = y.T  # An MVar of shape (2, 3)",
    .notes =
        "For 1-D MVars, this property simply gives a copy of the original\n"
        "MVar.",
};

const qx::DocSections reshape_doc = {
    .routine = "reshape(shape, order='C')",
    .purpose =
        "Return a copy of this MVar with the same variables, but in a new\n"
        "shape.",
    .arguments =
        "shape (int or tuple of ints): The new shape, compatible with the\n"
        "      shape of this MVar.  At one position -1 may be passed; that\n"
        "      length is then inferred from the number of variables and\n"
        "      the other lengths.\n"
        "order (optional, 'C' or 'F'): The order in which the elements are\n"
        "      read and written: row-major ('C', the default) or\n"
        "      column-major ('F').",
    .returns = "An MVar object of the new shape.",
    .example =
        "x = model.addMVar((2, 2))\n"
        "y = x.reshape(-1)  # The rows of x, one after the other\n"
        "z = x.reshape(-1, order='F')  # The columns of x, one after the other",
};

const qx::DocSections item_doc = {
    .routine = "item()",
    .purpose = "For a size-1 MVar, returns a copy its sole element as a Var object.",
    .arguments = "None.",
    .returns = "The Var object of this MVar.",
    .example =
        "x = model.addMVar((2, 2))\n"
        "x_sub = x[0, 1]  # A 0-D MVar encapsulating one Var object\n"
        "v = x[0, 1].item()  # The resident Var object itself",
    .notes =
        "This method only works for MVars of size 1.  Calling this method\n"
        "on an MVar of a different size will raise a ValueError.",
};

const qx::DocSections sum_doc = {
    .routine = "sum(axis=None)",
    .purpose = "Sum the elements of the MVar.",
    .arguments =
        "axis (int, optional):\n"
        "      Sum along the specified axis.  If set to None, summation takes\n"
        "      place along all axes of this MVar.",
    .returns = "An MLinExpr representing the sum.",
    .example =
        "x = model.addMVar((2, 2))\n"
        "sum_row = x.sum(axis=0)  # Sum along the rows\n"
        "sum_col = x.sum(axis=1)  # Sum along the columns\n"
        "sum_all = x.sum()  # Sum all variables, result is 0-D",
};

const qx::DocSections diagonal_doc = {
    .routine = "diagonal(offset=0, axis1=0, axis2=1)",
    .purpose =
        "Create an MVar object of the variables on the specified diagonal\n"
        "of this MVar.",
    .arguments =
        "offset (int, optional): Offset of the diagonal from the main\n"
        "      diagonal; values above 0 lie above it, values below 0\n"
        "      below it.\n"
        "axis1 (int, optional): The first axis of the 2-D sub-arrays from\n"
        "      which the diagonal is taken; relevant only for MVars of\n"
        "      more than two dimensions.\n"
        "axis2 (int, optional): The second axis of the 2-D sub-arrays from\n"
        "      which the diagonal is taken; relevant only for MVars of\n"
        "      more than two dimensions.",
    .returns = "An MVar object of the variables on the diagonal.",
    .example =
        "x = model.addMVar((8, 8))\n"
        "d = x.diagonal()  # The main diagonal\n"
        "d1 = x.diagonal(1)  # The first superdiagonal\n"
        "dm2 = x.diagonal(-2)  # The second subdiagonal\n"
        "ad = x[:, ::-1].diagonal()  # The main anti-diagonal",
};

const qx::DocSections getattr_doc = {
    .routine = "getAttr(attrname)",
    .purpose = "Request the values of a variable attribute.",
    .arguments = "attrname (string): The name of the requested attribute.",
    .returns = "NumPy ndarray of values.",
    .example =
        "x = model.addMVar(3)\n"
        "model.update()\n"
        "print(x.getAttr(\"LB\"))",
    .notes = "For a list of all available attributes, see help(QRX.attr).",
};

const qx::DocSections setattr_doc = {
    .routine = "setAttr(attrname, value)",
    .purpose = "Change the values of a variable attribute.",
    .arguments =
        "attrname (string): The name of the attribute.\n"
        "value (ndarray): NumPy ndarray of the new values, of a dtype that\n"
        "      suits the attribute type.  A scalar is promoted to the\n"
        "      appropriate shape.",
    .returns = "None.",
    .example =
        "x = model.addMVar(3)\n"
        "model.update()\n"
        "x.setAttr(\"UB\", 1.0)",
    .notes =
        "Attribute changes are handled lazily: they become visible after\n"
        "the next Model.update() or Model.optimize().  For a list of all\n"
        "available attributes, see help(QRX.attr).",
};

using qx::Kind;

// Binds the Python names to the functions above. Arguments reach a function in the order of its
// signature text, with defaults filled in: `a[0]` is self for methods and properties but the first
// real argument for the static methods. Changing a signature therefore means changing the indices
// in the function too. The two-operand operators are wrapped in `on_plain_array`, except `__ne__`,
// which is refused.
const qx::Member members[] = {
    {"__init__", Kind::method, "(self, arr)", init},
    {"__dir__", Kind::method, "(self)", dir},
    {"__repr__", Kind::method, "(self)", repr},
    {"copy", Kind::method, "(self)", copy, copy_doc},
    {"tolist", Kind::method, "(self)", tolist, tolist_doc},
    {"fromlist", Kind::staticmethod, "(varlist)", fromlist, fromlist_doc},
    {"fromvar", Kind::staticmethod, "(var)", fromvar, fromvar_doc},
    {"nl", Kind::property, "(self)", nl, nl_doc},
    {"transpose", Kind::method, "(self)", transpose, transpose_doc},
    {"T", Kind::property, "(self)", mvar_T, T_doc},
    {"reshape", Kind::method, "(self, *shape, order='C')", reshape, reshape_doc},
    {"__getitem__", Kind::method, "(self, obj)", getitem},
    {"item", Kind::method, "(self)", item, item_doc},
    {"_typename", Kind::property, "(self)", typename_},
    {"_typeenum", Kind::property, "(self)", typeenum},
    {"__getattr__", Kind::method, "(self, name)", getattr},
    {"__setattr__", Kind::method, "(self, name, value)", routed_setattr},
    {"__mul__", Kind::method, "(self, other)", on_plain_array<op_mul>},
    {"__pow__", Kind::method, "(self, other)", on_plain_array<op_pow>},
    {"__rpow__", Kind::method, "(self, other)", on_plain_array<op_rpow>},
    {"__matmul__", Kind::method, "(self, other)", on_plain_array<op_matmul>},
    {"__add__", Kind::method, "(self, other)",
     on_plain_array<through_expression<PyNumber_Add, false>>},
    {"__radd__", Kind::method, "(self, other)",
     on_plain_array<through_expression<PyNumber_Add, true>>},
    {"__sub__", Kind::method, "(self, other)",
     on_plain_array<through_expression<PyNumber_Subtract, false>>},
    {"__rsub__", Kind::method, "(self, other)",
     on_plain_array<through_expression<PyNumber_Subtract, true>>},
    {"__rmul__", Kind::method, "(self, other)", on_plain_array<op_rmul>},
    {"__rmatmul__", Kind::method, "(self, other)", on_plain_array<op_rmatmul>},
    {"__neg__", Kind::method, "(self)", op_neg},
    {"__pos__", Kind::method, "(self)", op_pos},
    {"__truediv__", Kind::method, "(self, other)",
     on_plain_array<through_expression<PyNumber_TrueDivide, false>>},
    {"__rtruediv__", Kind::method, "(self, other)", on_plain_array<op_rtruediv>},
    {"_squeeze", Kind::method, "(self, axis=None)", squeeze},
    {"_toexpr", Kind::method, "(self)", toexpr},
    {"_idxarr", Kind::method, "(self)", idxarr},
    {"sum", Kind::method, "(self, axis=None)", mvar_sum, sum_doc},
    {"diagonal", Kind::method, DiagonalArguments::signature, diagonal, diagonal_doc},
    {"_indexed_data", Kind::method, "(self, a, dtype)", indexed_data},
    {"getAttr", Kind::method, "(self, attrname)", get_attr, getattr_doc},
    {"setAttr", Kind::method, "(self, attrname, value)", set_attr, setattr_doc},
    {"prefetchAttr", Kind::method, "(self, attrname)", prefetch_attr},
    {"shape", Kind::property, "(self)", shape,
     "The shape of the matrix variable, as a tuple of ints"},
    {"ndim", Kind::property, "(self)", ndim, "The number of dimensions of this matrix variable"},
    {"size", Kind::property, "(self)", size, "The number of elements in this matrix variable"},
    {"__le__", Kind::method, "(self, rhs)", on_plain_array<compared<Sense::less_equal>>},
    {"__ge__", Kind::method, "(self, rhs)", on_plain_array<compared<Sense::greater_equal>>},
    {"__eq__", Kind::method, "(self, rhs)", on_plain_array<compared<Sense::equal>>},
    {"__ne__", Kind::method, "(self, rhs)", inequality_refused<-1>},
};

}  // namespace
}  // namespace arrayform::mvar

namespace arrayform {

// The span refers to the table without copying it. The table has static storage, so the span stays
// valid as long as the program runs, and entries added to `members` are included without a change
// here.
const std::span<const qx::Member> mvar_members = mvar::members;

}  // namespace arrayform
