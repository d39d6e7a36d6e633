// In-place addition into the LinExpr cells of full expressions.
#include "mlinexpr.hpp"

namespace arrayform::mlinexpr {
namespace {

// Resets a cell to constant 0.0 without terms, through its own `clear`.
void clear_cell(PyObject* cell) {
    // Called only for its type check: anything but a LinExpr is refused with TypeError before
    // `clear` is looked up on it by name.
    linexpr_fields(cell);
    qx::call_method(cell, names.clear);
}

// Integers pass the safe cast while complex values raise TypeError. With copy=False an array that
// is already float64 may come back as itself, so callers must only read the result.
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
    // The list grows in place, so every holder of it sees the new terms. A list extended by itself
    // skips the append branch and goes to the slice assignment, which copies its source first.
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
    // Both lists are checked before either grows, because coeffs[i] belongs to vars[i] and a
    // failed check must not leave one list longer.
    check_list(le->coeffs);
    check_list(le->vars);
    qx::check(PyList_Append(le->coeffs, coeff));
    qx::check(PyList_Append(le->vars, var));
}

void add_linexpr(PyObject* dst, PyObject* src) {
    QuorixLinExprObject* lhs = linexpr_fields(dst);
    QuorixLinExprObject* rhs = linexpr_fields(src);
    // With something pending, the constant and lists of src are not taken as its whole value, so
    // the sum is left to the `add` method of dst.
    if (rhs->pending != Py_None) {
        qx::call_method(dst, names.add, src);
        return;
    }
    // Terms are appended, not merged: adding 2x + 3 to itself gives the constant 6, the
    // coefficients [2, 2] and the variables [x, x].
    lhs->constant += rhs->constant;
    extend_field(lhs->coeffs, rhs->coeffs);
    extend_field(lhs->vars, rhs->vars);
}

Addend Addend::number(PyObject* value) {
    double number = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 both for that number and on failure, so only this value needs
    // the look at the error state.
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
        targets.for_each([&](Py_ssize_t i, PyObject* borrowed) {
            Ref cell = Ref::borrow(borrowed);
            // Both sides count in row-major order over the same shape: for a row of 3 values
            // broadcast to (2, 3), cell 4 reads value 1 of the row.
            start(cell.get())->constant += values[i];
        });
    } else {
        qx::ObjectView values(as_objects(values_.get()).get());
        targets.for_each([&](Py_ssize_t i, PyObject* borrowed) {
            Ref cell = Ref::borrow(borrowed), addend = Ref::borrow(values[i]);
            start(cell.get());
            add_linexpr(cell.get(), addend.get());
        });
    }
}

}  // namespace arrayform::mlinexpr
