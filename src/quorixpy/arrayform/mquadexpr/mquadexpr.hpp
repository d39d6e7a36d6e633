// MQuadExpr: an array of quadratic expressions over the variables of a model, in one of two
// forms; the linear terms and constants always live in an MLinExpr of the same shape.
//
// State (instance attributes):
//   _ndle       both forms: an MLinExpr of the expression's shape, the linear terms and the
//               constant of every element; the expression's shape is _ndle.shape.
//   _qearr      full form: an object array of QuadExpr of that shape, each holding only the
//               quadratic terms of its element (its linear part empty); None when compact.
//   _quadparts  compact form: a list of triples (x, Q, y), x an MVar of shape (m,), Q a
//               float64 COO matrix of shape (m, n), y an MVar of shape (n,), standing for
//               x' Q y (every stored entry a term of its own); None when full. The compact
//               form holds at most one element (every dimension at most 1, fewer than three).
// Words of the code: `xQy` is one triple; a `triple`'s terms are the entries of its Q.
//
// This header holds what the sources share: the member implementations the member table
// names and the helpers of the two forms. Files
// follow the map in ../arrayform.hpp.
//
#pragma once

#include "../mlinexpr/mlinexpr.hpp"
#include "params.hpp"

namespace arrayform::mquadexpr {

using qx::Args;
using qx::call_kw;
using qx::Ref;
// A name of the module's table, such as `&Names::to_full`: what a dispatcher's row looks up on
// self.
using Name = PyObject* Names::*;

// Typed access to the fields of QuadExpr and the sums of QuadExpr cells, which the products of
// linear objects make as well (mlinexpr.hpp).
using mlinexpr::add_quadexpr;
using mlinexpr::extend_terms;
using mlinexpr::new_quadexpr;
using mlinexpr::quadexpr_fields;
using mlinexpr::quadexpr_sums;
// A cell of an object array that must hold a QuadExpr: None passes, so that calling a method
// on it fails as the interpreter makes it fail; any other object is refused as
// quadexpr_fields refuses it.
void check_cell(PyObject* cell);
// QuadExpr(qe): a copy sharing no list with qe.
Ref quadexpr_copy(PyObject* qe);
// The quadratic term lists of dst become new lists holding the terms of src's lists.
void copy_terms(PyObject* dst, PyObject* src);

// MQuadExpr(qearr=..., ndle=...) and MQuadExpr(quadparts=..., ndle=...) on the module's class.
Ref new_full(PyObject* qearr, PyObject* ndle);
Ref new_compact(PyObject* quadparts, PyObject* ndle);
// The class's own constructor, for the class methods that build on `cls`.
Ref new_full_of(PyObject* cls, PyObject* qearr, PyObject* ndle);
Ref new_compact_of(PyObject* cls, PyObject* quadparts, PyObject* ndle);

// The operators' compact branch: self compact and the class keeping compact forms.
bool compact_branch(PyObject* self);
// The step that settles the operators' form: the compact one as above; otherwise self is turned
// into the full form first (its `_convert_to_full`), in place, whatever the operand turns out
// to be.
bool settle_form(PyObject* self);
// self._ndle = self._ndle `op`= other, the in-place operator of MLinExpr.
void update_ndle(PyObject* self, Ref (*op)(PyObject*, PyObject*), PyObject* other);
// NumPy's object arithmetic on `_qearr` as a plain array of QuadExpr (plain_cells), TypeError
// for a cell of another kind.
Ref as_cell_array(Ref result);
// A new object array of `shape` whose every cell holds a fresh object from make().
template <class Make>
Ref filled_cells(PyObject* shape, Make&& make) {
    return object_array(shape, [&](Py_ssize_t) { return make(); });
}
// A new triple of copies of the items of a triple (x, Q, y), made in that order: x.copy() and
// y.copy(), new handles over the same variables, and copy_matrix(Q).
Ref triple_copy(PyObject* triple, Ref (*copy_matrix)(PyObject*));
// Q.copy(), the matrix's own copy.
Ref matrix_copy(PyObject* Q);
// coo_matrix(Q, copy=True): a coordinate matrix with data, row and col arrays of its own.
Ref independent_coo(PyObject* Q);

// Members (state.cpp).
#define MQUADEXPR_INIT_PARAMS(X) X(self) X(qearr, "None") X(quadparts, "None") X(ndle, "None")
QX_PARAMS_STRUCT(InitArguments, MQUADEXPR_INIT_PARAMS);
Ref init(const Args& a);
Ref shape(const Args& a);
Ref ndim(const Args& a);
Ref size(const Args& a);
Ref is_compact_member(const Args& a);
Ref allows_compact_member(const Args& a);
#define ADD_QUADPART_PARAMS(X) X(self) X(x) X(Q) X(y)
QX_PARAMS_STRUCT(AddQuadpartArguments, ADD_QUADPART_PARAMS);
Ref add_quadpart(const Args& a);
Ref concat_quadparts(const Args& a);
Ref extract_xQy(const Args& a);
Ref extract_quadexpr(const Args& a);
Ref to_full(const Args& a);
Ref convert_to_full(const Args& a);
Ref copy_quadparts(const Args& a);

// Members (construction.cpp).
Ref zeros(const Args& a);
Ref zeros_full(const Args& a);
#define FROM_MVAR_TIMES_MVAR_PARAMS(X) X(cls) X(mvar_left) X(mvar_right) X(force_full, "False")
QX_PARAMS_STRUCT(FromMvarTimesMvarArguments, FROM_MVAR_TIMES_MVAR_PARAMS);
Ref from_mvar_times_mvar(const Args& a);
Ref from_quad_expr(const Args& a);
#define FROM_QUADFUN_PARAMS(X) X(cls) X(x) X(Q) X(y) X(c, "None") X(z, "None") X(d, "None")
QX_PARAMS_STRUCT(FromQuadfunArguments, FROM_QUADFUN_PARAMS);
Ref from_quadfun(const Args& a);
// The two forms _from_quadfun builds: x' Q y beside the linear part ndle.
#define FROM_QUADFUN_FORM_PARAMS(X) X(cls) X(x) X(Q) X(y) X(ndle)
QX_PARAMS_STRUCT(FromQuadfunFormArguments, FROM_QUADFUN_FORM_PARAMS);
Ref from_quadfun_compact(const Args& a);
Ref from_quadfun_full(const Args& a);
#define FROM_MLINEXPR_PARAMS(X) X(cls) X(ndle) X(force_full, "False")
QX_PARAMS_STRUCT(FromMlinexprArguments, FROM_MLINEXPR_PARAMS);
Ref from_mlinexpr(const Args& a);

// Members (access.cpp).
Ref repr(const Args& a);
Ref item(const Args& a);
Ref getitem(const Args& a);
Ref setitem(const Args& a);
Ref setitem_linear(const Args& a);
Ref setitem_mquadexpr(const Args& a);
Ref copy(const Args& a);
Ref copy_compact(const Args& a);
Ref copy_full(const Args& a);
Ref normalize(const Args& a);
Ref flatten(const Args& a);

// Members (values.cpp).
Ref sum(const Args& a);
Ref get_value(const Args& a);
Ref get_constant(const Args& a);
Ref clear(const Args& a);
Ref clear_quad_array(const Args& a);

// Members (addition.cpp).
Ref op_iadd(const Args& a);
Ref iadd_compact_mquadexpr(const Args& a);
Ref iadd_full_mquadexpr(const Args& a);
Ref op_add(const Args& a);
Ref add_full_mlinexpr(const Args& a);
Ref add_compact_mquadexpr(const Args& a);
Ref add_full_mquadexpr(const Args& a);
Ref add_compact_mlinexpr(const Args& a);

// Members (multiplication.cpp).
Ref op_itruediv(const Args& a);
Ref op_truediv(const Args& a);
Ref op_imul(const Args& a);
Ref imul_compact_scalar(const Args& a);
Ref imul_compact_ndarray(const Args& a);
Ref imul_full_scalar(const Args& a);
Ref imul_full_ndarray(const Args& a);
Ref op_mul(const Args& a);
Ref op_rmul(const Args& a);
Ref mul_compact_ndarray(const Args& a);
Ref mul_full_ndarray(const Args& a);
Ref op_matmul(const Args& a);
Ref matmul_compact(const Args& a);
Ref matmul_full(const Args& a);
Ref op_rmatmul(const Args& a);
Ref rmatmul_compact(const Args& a);
Ref rmatmul_full(const Args& a);

// Members (powers.cpp).
Ref op_pow(const Args& a);

}  // namespace arrayform::mquadexpr
