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
// The number of a result's rows or columns, which the builders count in 32 bits.
Py_ssize_t int32_count(PyObject* number);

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

}  // namespace arrayform::mlinexpr
